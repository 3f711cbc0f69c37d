"""Helpers of tests/test_panel_reliability.py, and the child processes that its tests start.

    python panel_support.py build ROOTDIR          build one panel on the store at ROOTDIR, print the outcome
    python panel_support.py add ROOTDIR TAG ADDS   one application instance pressing ADD in a loop

Run them from tests/, so that the installed package is imported, not the source tree.
"""
import json
import os
import subprocess
import sys
import tkinter

from Scrivlo import ledgerbox
from tk_support import destroy_main_window, make_panel

HERE = os.path.dirname(os.path.abspath(__file__))


def tk_refusal(tk, text):
    """Return the error this runtime's Tk raises for text (3.6's for characters above U+FFFF), or None."""
    try:
        tk.call("string", "length", text)
    except tkinter.TclError as error:
        return error
    return None


def instance_text(tag, number):
    return "{} {}".format(tag, number)


def start_child(*args):
    """Start this module as a child process with args; its standard streams are text pipes."""
    return subprocess.Popen([sys.executable, os.path.abspath(__file__)] + [str(arg) for arg in args], cwd=HERE,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)


def new_panel(root):
    """Return a panel in a new frame of root, with the callback errors of root collected in a list."""
    errors = []
    root.report_callback_exception = lambda kind, error, traceback: errors.append(repr(error))
    return make_panel(root), errors


def build(rootdir):
    """Print what building a panel on the library at rootdir gave: the error, or the choice lists."""
    ledgerbox.ROOTDIR = rootdir
    root = tkinter.Tk()
    try:
        panel, _ = new_panel(root)
        outcome = {"error": None, "values": [list(box.cget("values")) for box in panel.saved_descriptors]}
    except Exception as error:
        outcome = {"error": type(error).__name__, "message": str(error)}
    print(json.dumps(outcome), flush=True)
    destroy_main_window(root)


def add_in_loop(rootdir, tag, adds):
    """Say "ready", wait for a line on stdin, then ADD the texts tag 0 ... one per press, cycling the
    categories; print the callback errors as JSON."""
    ledgerbox.ROOTDIR = rootdir
    root = tkinter.Tk()
    panel, errors = new_panel(root)
    print("ready", flush=True)
    sys.stdin.readline()
    for number in range(int(adds)):
        entry = panel.descriptor_entries[number % len(panel.descriptor_entries)]
        entry.insert(0, instance_text(tag, number))
        panel.submit.invoke()
        root.update()
    print(json.dumps(errors), flush=True)
    destroy_main_window(root)


if __name__ == "__main__":
    {"build": build, "add": add_in_loop}[sys.argv[1]](*sys.argv[2:])
