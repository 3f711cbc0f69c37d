"""The session note: a text area with a scroll bar, and the title of the note it shows."""
import tkinter
from tkinter import ttk


class NotePane:
    """The note editor in a frame of parent; title is "" until the note is saved or opened."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent)
        self.frame.columnconfigure(0, weight=1)
        self.frame.rowconfigure(1, weight=1)
        self.heading = ttk.Label(self.frame)
        self.heading.grid(row=0, column=0, columnspan=2, sticky="w")
        self.text = tkinter.Text(self.frame, width=60, height=14, wrap="word", undo=True)
        self.text.grid(row=1, column=0, sticky="nsew")
        scrollbar = ttk.Scrollbar(self.frame, orient="vertical", command=self.text.yview)
        scrollbar.grid(row=1, column=1, sticky="ns")
        self.text.configure(yscrollcommand=scrollbar.set)
        self.show("", "")

    def content(self):
        return self.text.get("1.0", "end-1c")

    def show(self, title, content):
        """Show content as the note title, unchanged since it was saved."""
        self.text.delete("1.0", "end")
        self.text.insert("1.0", content)
        self.text.edit_reset()
        self.mark_saved(title)

    def mark_saved(self, title):
        """Take the content as saved under title."""
        self.title = title
        self.heading.configure(text="Note: " + (title or "(not saved yet)"))
        self.text.edit_modified(False)

    def changed(self):
        return bool(self.text.edit_modified())

    def insert(self, phrase):
        """Insert phrase at the cursor and give the note the focus."""
        self.text.insert("insert", phrase)
        self.text.see("insert")
        self.text.focus_set()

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
