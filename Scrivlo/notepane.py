"""The session note: its title, its header, and a text area with a scroll bar."""
import tkinter
from tkinter import ttk

from Scrivlo.header import NoteHeader


class Unshowable(ValueError):
    """A note that this Tk cannot show (Python 3.6's Tcl and a character beyond U+FFFF, say)."""


class NotePane:
    """The note editor in a frame of parent; title is "" until the note is saved or opened."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent)
        self.frame.columnconfigure(0, weight=1)
        self.frame.rowconfigure(2, weight=1)
        self.heading = ttk.Label(self.frame)
        self.heading.grid(row=0, column=0, columnspan=2, sticky="w")
        self.header = NoteHeader(self.frame)
        self.header.frame.grid(row=1, column=0, columnspan=2, sticky="ew", pady=(2, 4))
        self.text = tkinter.Text(self.frame, width=60, height=10, wrap="word", undo=True)
        self.text.grid(row=2, column=0, sticky="nsew")
        scrollbar = ttk.Scrollbar(self.frame, orient="vertical", command=self.text.yview)
        scrollbar.grid(row=2, column=1, sticky="ns")
        self.text.configure(yscrollcommand=scrollbar.set)
        self.show("", "")

    def content(self):
        return self.text.get("1.0", "end-1c")

    def show(self, title, content, header=None):
        """Show content with header (None: a new note's) as the note title, unchanged since it was saved.

        The title, the header and the text change together or not at all: a note that Tk cannot hold
        raises Unshowable and leaves the pane as it was, so that a later save cannot put an empty text
        under the old title.
        """
        header = {} if header is None else header
        try:
            for value in (title,) + tuple(header.values()):
                self.text.tk.call("string", "length", value)
            # The new text goes in before the old, which goes only once the insert has succeeded.
            self.text.mark_set("old", "1.0")
            self.text.mark_gravity("old", "right")
            try:
                self.text.insert("1.0", content)
            except tkinter.TclError:
                self.text.mark_unset("old")
                raise
        except tkinter.TclError as error:
            raise Unshowable("this window cannot show the note {!r}: {}".format(title, error)) from None
        self.text.delete("old", "end")
        self.text.mark_unset("old")
        self.text.mark_set("insert", "end-1c")
        self.text.edit_reset()
        self.header.set(header)
        self.mark_saved(title)

    def mark_saved(self, title):
        """Take the content and the header as saved under title."""
        self.title = title
        self.heading.configure(text="Note: " + (title or "(not saved yet)"))
        self.text.edit_modified(False)
        self.saved_header = self.header.get()

    def changed(self):
        return bool(self.text.edit_modified()) or self.header.get() != self.saved_header

    def append_lines(self, lines):
        """Append lines at the end of the note, starting on a new line, and put the cursor after them."""
        if not lines:
            return
        content = self.content()
        lead = "\n" if content and not content.endswith("\n") else ""
        self.text.insert("end-1c", lead + "\n".join(lines) + "\n")
        self.text.mark_set("insert", "end-1c")
        self.text.see("insert")
        self.text.focus_set()
