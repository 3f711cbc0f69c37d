"""The status line at the foot of the main window: what the last action did, and where dictation runs.

Success is said here rather than in a dialog, so that a finished save or export costs no click.
"""
from tkinter import ttk

from Scrivlo import dialogs

OFFLINE = "Dictation runs offline on this computer."


class StatusLine:
    """The last action's message on the left of a frame of parent, the fixed dictation notice on the right."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent, padding=(10, 2))
        self.frame.columnconfigure(0, weight=1)
        self.message = ttk.Label(self.frame, anchor="w")
        self.message.grid(row=0, column=0, sticky="ew")
        self.offline = ttk.Label(self.frame, text=OFFLINE, anchor="e")
        self.offline.grid(row=0, column=1, sticky="e", padx=(10, 0))

    def show(self, text):
        self.message.configure(text=dialogs.shown(text))

    def text(self):
        return str(self.message.cget("text"))
