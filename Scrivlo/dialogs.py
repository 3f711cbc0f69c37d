"""The application's dialogs, each titled, and the one place where handler errors reach the user.

The rest of the application calls these through the module, so that tests can answer them.
"""
import sys
import tkinter
import traceback
from tkinter import dialog, filedialog, messagebox, simpledialog, ttk

from Scrivlo import texts

APP = "Scrivlo"
MOVE_ASIDE = "Move it aside and start empty"
QUIT = "Quit"


def title(what):
    return "{}: {}".format(APP, what)


def one_line(error):
    """Return the error's type and message on one line."""
    message = " ".join(str(error).split())
    return "{}: {}".format(type(error).__name__, message) if message else type(error).__name__


def shown(text):
    """Return text as this Tk can show it: where Tcl takes no character beyond U+FFFF (Python 3.6), each
    such character is shown as U+FFFD, so that one emoji cannot stop a list or a message from showing."""
    if texts.tcl_takes_astral():
        return text
    return "".join(char if char <= "\uffff" else "\ufffd" for char in text)


def window_exists(window):
    try:
        return bool(window.winfo_exists())
    except tkinter.TclError:  # the application behind it has been destroyed
        return False


def report_errors(root):
    """Show every exception that a Tk callback raises in a dialog over root; the traceback goes to stderr.

    The panel asks its delete confirmation in a main window of its own, so the report is every main
    window's, not root's alone: a failing YES there is shown too. Once root is gone there is nothing to
    show the dialog over, and stderr is the whole report.
    """
    def report(window, kind, error, trace):
        traceback.print_exception(kind, error, trace, file=sys.stderr)
        sys.stderr.flush()
        if window_exists(root):
            messagebox.showerror(title("something went wrong"), "The action could not be completed.",
                                 detail=shown(one_line(error)), parent=root)
    tkinter.Tk.report_callback_exception = report


def error(parent, what, message, detail=None):
    messagebox.showerror(title(what), shown(message), detail=None if detail is None else shown(detail), parent=parent)


def info(parent, what, message):
    messagebox.showinfo(title(what), shown(message), parent=parent)


def ask_yes_no(parent, what, message, default_yes=True):
    return messagebox.askyesno(title(what), shown(message), default=messagebox.YES if default_yes else messagebox.NO,
                               parent=parent)


def ask_title(parent, initial):
    """Return the title the user gives for the note, or None when the dialog is cancelled."""
    return simpledialog.askstring(title("save note"), "Title of the note:", initialvalue=shown(initial), parent=parent)


def ask_save_path(parent, what, initial, extension, kind):
    return filedialog.asksaveasfilename(parent=parent, title=title(what), initialfile=initial,
                                        defaultextension=extension, filetypes=[(kind, "*" + extension)]) or None


def ask_open_path(parent, what, extension, kind):
    return filedialog.askopenfilename(parent=parent, title=title(what),
                                      filetypes=[(kind, "*" + extension), ("All files", "*")]) or None


def changed_at(record):
    """Return the note's last change as "YYYY-MM-DD HH:MM", or "" when the record has none."""
    modified = record.get("modified")
    return modified[:16].replace("T", " ") if isinstance(modified, str) else ""


class OpenNote(simpledialog.Dialog):
    """The saved notes, newest first, and a search field that keeps the rows whose title, client or
    text holds what it says; result is the title of the chosen note, or None.

    notes is (title, record) for every note, record None for one that is damaged. Everything the
    search reads is folded once, here, so that a keystroke costs one pass over strings in memory and
    one call to Tk.
    """

    COLUMNS = (("title", "Title", 260), ("client", "Client", 160), ("date", "Session date", 110),
               ("changed", "Last change", 150))

    def __init__(self, parent, notes):
        readable = sorted((note for note in notes if note[1] is not None), key=lambda note: changed_at(note[1]),
                          reverse=True)
        self.notes = readable + [note for note in notes if note[1] is None]
        self.folded = ["\n".join((title, record["client"], record["text"])).casefold() if record else title.casefold()
                       for title, record in self.notes]
        super().__init__(parent, title("open note"))

    def body(self, master):
        master.columnconfigure(1, weight=1)
        master.rowconfigure(1, weight=1)
        ttk.Label(master, text="Search:").grid(row=0, column=0, sticky="w")
        self.query = tkinter.StringVar(master)
        self.search = ttk.Entry(master, textvariable=self.query)
        self.search.grid(row=0, column=1, columnspan=2, sticky="ew", pady=(0, 4))
        self.rows = ttk.Treeview(master, columns=[name for name, _, _ in self.COLUMNS], show="headings", height=12,
                                 selectmode="browse")
        for name, heading, width in self.COLUMNS:
            self.rows.heading(name, text=heading, anchor="w")
            self.rows.column(name, width=width, stretch=name == "title")
        for position, (note_title, record) in enumerate(self.notes):
            values = (note_title, record["client"], record["date"], changed_at(record)) if record else (
                note_title, "(damaged)", "", "")
            self.rows.insert("", "end", iid=str(position), values=[shown(value) for value in values])
        self.scrollbar = ttk.Scrollbar(master, orient="vertical", command=self.rows.yview)
        self.rows.configure(yscrollcommand=self.scrollbar.set)
        self.rows.grid(row=1, column=0, columnspan=2, sticky="nsew")
        self.scrollbar.grid(row=1, column=2, sticky="ns")
        self.count = ttk.Label(master)
        self.count.grid(row=2, column=0, columnspan=3, sticky="w")
        self.rows.bind("<Double-Button-1>", self.ok)
        self.search.bind("<Down>", lambda event: self.step(1))
        self.search.bind("<Up>", lambda event: self.step(-1))
        self.query.trace_add("write", lambda *args: self.refilter())
        self.refilter()
        return self.search

    def refilter(self):
        """Show the notes whose title, client or text holds the query, ignoring case; select the first."""
        query = self.query.get().casefold()
        self.shown = [str(position) for position, folded in enumerate(self.folded) if query in folded]
        self.rows.set_children("", *self.shown)
        if self.shown:
            self.rows.selection_set(self.shown[0])
            self.rows.see(self.shown[0])
        self.count.configure(text="{} of {} notes".format(len(self.shown), len(self.notes)))

    def step(self, rows):
        if self.shown:
            picked = self.rows.selection()
            row = self.shown.index(picked[0]) + rows if picked else 0
            item = self.shown[min(max(row, 0), len(self.shown) - 1)]
            self.rows.selection_set(item)
            self.rows.see(item)
        return "break"

    def apply(self):
        picked = self.rows.selection()
        self.result = self.notes[int(picked[0])][0] if picked else None


def choose_note(parent, notes):
    return OpenNote(parent, notes).result


def damaged_library(root, path, reason):
    """Ask what to do with the damaged library at path; return True to move it aside, False to quit."""
    answer = dialog.Dialog(root, {"title": title("damaged library"), "bitmap": "warning", "default": 0,
                                  "text": "The phrase library\n{}\ncannot be read: {}".format(path, reason),
                                  "strings": (MOVE_ASIDE, QUIT)})
    return answer.num == 0
