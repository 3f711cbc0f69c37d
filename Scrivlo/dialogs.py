"""The application's dialogs, each titled, and the one place where handler errors reach the user.

The rest of the application calls these through the module, so that tests can answer them.
"""
import sys
import tkinter
import traceback
from tkinter import dialog, filedialog, messagebox, simpledialog, ttk

APP = "Scrivlo"
MOVE_ASIDE = "Move it aside and start empty"
QUIT = "Quit"


def title(what):
    return "{}: {}".format(APP, what)


def one_line(error):
    """Return the error's type and message on one line."""
    message = " ".join(str(error).split())
    return "{}: {}".format(type(error).__name__, message) if message else type(error).__name__


def report_errors(root):
    """Show every exception that a Tk callback raises in a dialog over root; the traceback goes to stderr.

    The panel asks its delete confirmation in a main window of its own, so the report is every main
    window's, not root's alone: a failing YES there is shown too.
    """
    def report(window, kind, error, trace):
        traceback.print_exception(kind, error, trace, file=sys.stderr)
        sys.stderr.flush()
        messagebox.showerror(title("something went wrong"), "The action could not be completed.",
                             detail=one_line(error), parent=root)
    tkinter.Tk.report_callback_exception = report


def error(parent, what, message, detail=None):
    messagebox.showerror(title(what), message, detail=detail, parent=parent)


def info(parent, what, message):
    messagebox.showinfo(title(what), message, parent=parent)


def ask_yes_no(parent, what, message, default_yes=True):
    return messagebox.askyesno(title(what), message, default=messagebox.YES if default_yes else messagebox.NO,
                               parent=parent)


def ask_title(parent, initial):
    """Return the title the user gives for the note, or None when the dialog is cancelled."""
    return simpledialog.askstring(title("save note"), "Title of the note:", initialvalue=initial, parent=parent)


def ask_save_path(parent, what, initial, extension, kind):
    return filedialog.asksaveasfilename(parent=parent, title=title(what), initialfile=initial,
                                        defaultextension=extension, filetypes=[(kind, "*" + extension)]) or None


def ask_open_path(parent, what, extension, kind):
    return filedialog.askopenfilename(parent=parent, title=title(what),
                                      filetypes=[(kind, "*" + extension), ("All files", "*")]) or None


class ChooseNote(simpledialog.Dialog):
    """A list of note titles; result is the chosen one, or None."""

    def __init__(self, parent, titles):
        self.titles = titles
        super().__init__(parent, title("open note"))

    def body(self, master):
        ttk.Label(master, text="Saved notes:").pack(anchor="w")
        self.choices = tkinter.Listbox(master, height=min(max(len(self.titles), 3), 15), width=40,
                                       exportselection=False)
        self.choices.insert("end", *self.titles)
        self.choices.selection_set(0)
        self.choices.activate(0)
        self.choices.bind("<Double-Button-1>", self.ok)
        # More notes than rows: the scroll bar shows that there are more.
        self.scrollbar = ttk.Scrollbar(master, orient="vertical", command=self.choices.yview)
        self.choices.configure(yscrollcommand=self.scrollbar.set)
        self.scrollbar.pack(side="right", fill="y")
        self.choices.pack(side="left", fill="both", expand=True)
        return self.choices

    def apply(self):
        picked = self.choices.curselection()
        self.result = self.titles[picked[0]] if picked else None


def choose_note(parent, titles):
    return ChooseNote(parent, titles).result


def damaged_library(root, path, reason):
    """Ask what to do with the damaged library at path; return True to move it aside, False to quit."""
    answer = dialog.Dialog(root, {"title": title("damaged library"), "bitmap": "warning", "default": 0,
                                  "text": "The phrase library\n{}\ncannot be read: {}".format(path, reason),
                                  "strings": (MOVE_ASIDE, QUIT)})
    return answer.num == 0
