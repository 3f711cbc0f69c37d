"""A stand-in for the application, built from real widgets, for the modules that plug into it (drafts,
note templates): the note pane, a header of three fields, a status line and a Note menu."""
import datetime
import tkinter
from tkinter import ttk

from Scrivlo.notepane import NotePane

HEADER_KEYS = ("client", "date", "session_type")


class Header:
    """The note's header as fields: get() -> dict; set(dict) with missing keys empty, the date today."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent)
        self.entries = {}
        for column, key in enumerate(HEADER_KEYS):
            self.entries[key] = ttk.Entry(self.frame, width=16)
            self.entries[key].grid(row=0, column=column)

    def get(self):
        return {key: entry.get() for key, entry in self.entries.items()}

    def set(self, header):
        for key, entry in self.entries.items():
            entry.delete(0, "end")
            entry.insert(0, header.get(key) or (datetime.date.today().isoformat() if key == "date" else ""))


class StandInApp:
    def __init__(self, root):
        self.root = root
        self.frame = ttk.Frame(root)
        self.frame.pack(fill="both", expand=True)
        self.header = Header(self.frame)
        self.header.frame.pack(fill="x")
        self.note = NotePane(self.frame)
        self.note.frame.pack(fill="both", expand=True)
        self.status = ttk.Label(self.frame)
        self.status.pack(fill="x")
        self.menus = {"Note": tkinter.Menu(self.frame, tearoff=False)}
        for label in ("New", "Open...", "Save..."):
            self.menus["Note"].add_command(label=label)
        self.statuses = []

    def show_status(self, text):
        self.statuses.append(text)
        self.status.configure(text=text)

    def type(self, text):
        """Type text at the note's cursor, as keys would: the insert and a key release."""
        self.note.text.insert("insert", text)
        self.note.text.event_generate("<KeyRelease>", keysym="a")
