"""The note's header: the client, the session date and the session type, above the note.

    NoteHeader(parent)      the fields in .frame
    header.get()            {"client": str, "date": str, "session_type": str}
    header.set(fields)      show fields; a missing key leaves its field empty, a missing date is today
    header.problem()        why the header cannot be saved, or None
    header.keep_type()      offer the shown session type first from now on, in this run and the next
"""
import datetime
import re
import tkinter
from tkinter import ttk

from Scrivlo import ledgerbox

TYPES_KEY = "session_types"
KEPT_TYPES = 12
DATE_SHAPE = re.compile(r"\d{4}-\d{2}-\d{2}")


def today():
    return datetime.date.today().isoformat()


def date_problem(date):
    """Return why date is no session date, or None; an empty date is one not given."""
    if not date:
        return None
    try:
        if DATE_SHAPE.fullmatch(date):
            datetime.datetime.strptime(date, "%Y-%m-%d")
            return None
    except ValueError:
        pass
    return "The session date {!r} is not a date written as YYYY-MM-DD, such as {}.".format(date, today())


def kept_types():
    """Return the session types used last, newest first; a damaged cache only costs the offer."""
    try:
        types = ledgerbox.load_data_cache(TYPES_KEY)
    except Exception:  # a damaged cache is set right at the next keep_type
        return []
    return [kind for kind in types if isinstance(kind, str)] if isinstance(types, list) else []


class NoteHeader:
    """The header fields in a frame of parent."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent)
        self.client = tkinter.StringVar(self.frame)
        self.date = tkinter.StringVar(self.frame)
        self.session_type = tkinter.StringVar(self.frame)
        # Two rows, so that the header fits the note's column when the panel beside it takes the most.
        ttk.Label(self.frame, text="Client:").grid(row=0, column=0, sticky="w")
        self.client_entry = ttk.Entry(self.frame, textvariable=self.client)
        self.client_entry.grid(row=0, column=1, columnspan=3, sticky="ew", padx=(4, 0), pady=(0, 2))
        ttk.Label(self.frame, text="Session date:").grid(row=1, column=0, sticky="w")
        self.date_entry = ttk.Entry(self.frame, textvariable=self.date, width=11)
        self.date_entry.grid(row=1, column=1, sticky="w", padx=(4, 10))
        ttk.Label(self.frame, text="Session type:").grid(row=1, column=2, sticky="w")
        self.type_box = ttk.Combobox(self.frame, textvariable=self.session_type, width=16, values=kept_types())
        self.type_box.grid(row=1, column=3, sticky="ew", padx=(4, 0))
        self.frame.columnconfigure(3, weight=1)
        self.set({})

    def get(self):
        return {"client": self.client.get(), "date": self.date.get().strip(), "session_type": self.session_type.get()}

    def set(self, fields):
        self.client.set(fields.get("client", ""))
        self.date.set(fields.get("date", today()))
        self.session_type.set(fields.get("session_type", ""))

    def problem(self):
        return date_problem(self.get()["date"])

    def keep_type(self):
        kind = self.session_type.get().strip()
        if not kind:
            return
        types = [kind] + [other for other in kept_types() if other != kind][:KEPT_TYPES - 1]
        try:
            ledgerbox.save_cache(types, TYPES_KEY)
        except Exception:  # a damaged cache: start it again rather than lose the offer
            ledgerbox.save("cache", {TYPES_KEY: types}, True, 2)
        self.type_box.configure(values=types)
