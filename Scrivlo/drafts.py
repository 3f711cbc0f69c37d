"""The note being written, kept as a draft record, so that a crash, a kill or a power cut costs at
most the last few seconds of typing.

    install(app)          keep app's note as a draft while the window runs
    keep_now(app)         write the draft at once; False when it could not be written (said in the status line)
    discard(app)          remove the draft: the user chose to drop the note's changes
    offer_recovery(app)   at start, offer the draft a crash left behind; True when it was recovered
    load()                the draft record on disk, or None

The draft is the record "draft" in the cache folder, written whole by the store (a temporary file,
fsync, rename, folder fsync), so the record on disk is always one complete draft:
    {"format": FORMAT, "title": str, "header": dict, "text": str, "time": "YYYY-MM-DDTHH:MM:SS"}

When it is written: QUIET_MS after a change (a key or button released anywhere in the window, the
note's modified flag set), but never later than LONGEST_MS after the first change not yet kept, so
that steady typing is kept too; at once when a widget of the window loses the focus (the window
losing it included) and from the close hook; and at every SWEEP_MS, which catches the changes that
no event announces (a menu command, text put in by the program). A note without unsaved changes
needs no draft: the draft this keeper wrote is removed then, so saving, opening or starting a note
removes it. A blank note (no title, text, client or session type) is never written; one emptied by
hand leaves the draft before it in place.
"""
import datetime
import sys
import time
import traceback
import weakref
from tkinter import dialog, messagebox

from Scrivlo import ledgerbox

NAME = "draft"
FOLDER = 2
FORMAT = 1
QUIET_MS = 2000
LONGEST_MS = 5000
SWEEP_MS = 5000
RECOVER, DISCARD = "Recover", "Discard"
MONTHS = ("January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December")
PREVIEW_LENGTH = 80

_keepers = weakref.WeakKeyDictionary()


def now():
    return datetime.datetime.now()


def load():
    """Return the draft record on disk, or None when there is none or it is no draft (said on stderr)."""
    try:
        record = ledgerbox.load(NAME, FOLDER)
    except Exception as error:  # a damaged record holds nothing that could be shown; start-up goes on
        say("the draft record cannot be read ({}: {})".format(type(error).__name__, error))
        return None
    if record is False:
        return None
    if not is_draft(record):
        # Its type only: stderr may end up in a log that others read, and a record may hold a note.
        say("the draft record holds a {}, not a draft".format(type(record).__name__))
        return None
    return record


def is_draft(record):
    if not (isinstance(record, dict) and isinstance(record.get("title"), str)
            and isinstance(record.get("text"), str) and isinstance(record.get("header"), dict)):
        return False
    try:
        datetime.datetime.strptime(record.get("time"), "%Y-%m-%dT%H:%M:%S")
    except (TypeError, ValueError):
        return False
    return True


def say(message):
    print("Scrivlo: " + message, file=sys.stderr, flush=True)


def blank(title, header, text):
    """A note with nothing of the user's in it: no title, no text, no client or session type (the
    date alone is the default, today)."""
    return not (title or text.strip() or any(str(value).strip() for key, value in header.items() if key != "date"))


class Keeper:
    """Keeps one application's note as the draft record."""

    def __init__(self, app):
        self.app = app
        # What this keeper last wrote, or None while the record holds nothing of its own: a draft left
        # by an earlier run is never removed by the keeper, only by recovering or discarding it.
        self.kept = None
        self.first_unkept = None
        self.timer = None
        self.failing = False

    def install(self):
        root = self.app.root
        self.app.note.text.bind("<<Modified>>", self.modified, add="+")
        # On the main window, so that a key in any of its widgets counts (the header's fields too).
        for sequence in ("<KeyRelease>", "<ButtonRelease>"):
            root.bind(sequence, self.changed, add="+")
        root.bind("<FocusOut>", self.focus_out, add="+")
        self.arm(SWEEP_MS)

    def changed(self, event=None):
        moment = time.monotonic()
        if self.first_unkept is None:
            self.first_unkept = moment
        longest_left = self.first_unkept + LONGEST_MS / 1000 - moment
        self.arm(max(0, min(QUIET_MS, int(longest_left * 1000))))

    def modified(self, event=None):
        # The flag cleared is a save, an open or a new note: its draft goes at once, not after a pause.
        if self.app.note.changed():
            self.changed()
        else:
            self.keep()

    def focus_out(self, event=None):
        self.keep()

    def arm(self, milliseconds):
        if self.timer is not None:
            self.app.root.after_cancel(self.timer)
        self.timer = self.app.root.after(milliseconds, self.tick)

    def tick(self):
        self.timer = None
        self.keep()
        self.arm(SWEEP_MS)

    def keep(self):
        """Bring the draft record up to date with the note; return False when the store failed."""
        self.first_unkept = None
        note = self.app.note
        if note.changed():
            state = (note.title, dict(self.app.header.get()), note.content())
            if blank(*state):
                # Emptied by hand: the draft before stays, should the emptying have been a slip.
                return True
        else:
            state = None
        if state == self.kept:
            return True
        try:
            if state is None:
                ledgerbox.delete(NAME, FOLDER)
            else:
                title, header, text = state
                ledgerbox.save(NAME, {"format": FORMAT, "title": title, "header": header, "text": text,
                                      "time": now().isoformat(timespec="seconds")}, True, FOLDER)
        except OSError as error:
            # A full disk must not stop the typing with a dialog at every tick: the status line says
            # it, and the next change or sweep tries again; the record keeps the draft before.
            if not self.failing:
                traceback.print_exc()
            self.failing = True
            self.app.show_status("The draft of the note could not be kept: {}".format(error.strerror or error))
            return False
        if self.failing:
            self.failing = False
            self.app.show_status("The draft of the note is kept again")
        self.kept = state
        return True

    def forget(self):
        """Remove the draft record, whoever wrote it."""
        ledgerbox.delete(NAME, FOLDER)
        self.kept = None


def keeper_of(app):
    if app not in _keepers:
        _keepers[app] = Keeper(app)
    return _keepers[app]


def install(app):
    """Keep app's note as a draft from now on; return the keeper. Call offer_recovery first."""
    keeper = keeper_of(app)
    keeper.install()
    return keeper


def keep_now(app):
    return keeper_of(app).keep()


def discard(app):
    keeper_of(app).forget()


def when(stamp, today):
    """The time of the draft as the question gives it: "14:05", or "14:05 on 24 December 2026"."""
    moment = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S")
    clock = moment.strftime("%H:%M")
    if moment.date() == today:
        return clock
    return "{} on {} {} {}".format(clock, moment.day, MONTHS[moment.month - 1], moment.year)


def shown_safely(text):
    """text with what no Tk can show (surrogates, and above U+FFFF for the Tk of CPython 3.6) replaced."""
    return "".join(character if ord(character) <= 0xFFFF and not 0xD800 <= ord(character) <= 0xDFFF
                   else "\N{REPLACEMENT CHARACTER}" for character in text)


def question(record, today):
    """The recovery question for record, with what the note was, so that the user knows what to keep."""
    first_line = record["text"].strip().split("\n", 1)[0] if record["text"].strip() else ""
    if len(first_line) > PREVIEW_LENGTH:
        first_line = first_line[:PREVIEW_LENGTH] + "..."
    what = "The note {!r}".format(record["title"]) if record["title"] else "A note not saved yet"
    client = str(record["header"].get("client", "")).strip()
    lines = ["Recover the unsaved note from {}?".format(when(record["time"], today)), "",
             what + (" (client: {})".format(client) if client else "") + " was not saved before Scrivlo stopped."]
    if first_line:
        lines.append("It begins: " + first_line)
    return shown_safely("\n".join(lines))


def ask_recover(parent, text):
    """Return RECOVER, DISCARD, or None when the dialog went without an answer (the window closing)."""
    # The question comes before the main window shows, and without a window manager (or with one
    # that gives new windows no focus) Tk's own focus request never takes effect: the dialog takes
    # the focus itself, so that Enter answers it.
    name = "recover_note"
    default_button = "{}.{}.button0".format("" if str(parent) == "." else parent, name)
    pending = []

    def take_focus():
        if parent.tk.call("winfo", "exists", default_button) and parent.tk.call("winfo", "viewable", default_button):
            parent.tk.call("focus", "-force", default_button)
        else:
            pending[:] = [parent.after(20, take_focus)]
    pending.append(parent.after(20, take_focus))
    try:
        answer = dialog.Dialog(parent, {"name": name, "title": "Scrivlo: recover note", "bitmap": "question",
                                        "default": 0, "text": text, "strings": (RECOVER, DISCARD)})
    finally:
        parent.after_cancel(pending[0])
    return {0: RECOVER, 1: DISCARD}.get(answer.num)


def show_error(parent, message):
    messagebox.showerror("Scrivlo: recover note", message, parent=parent)


def offer_recovery(app):
    """Offer the draft that an earlier run left behind; return True when the note now shows it.

    Recovered, the note shows the draft's text under its title as unsaved changes, and the draft
    record becomes this note's draft (rewritten at once, so that the text is never only in the
    window); discarded, the record is removed. Call before the last note is restored and before
    install(app).
    """
    record = load()
    if record is None:
        return False
    answer = ask_recover(app.root, question(record, now().date()))
    if answer is None:
        return False
    keeper = keeper_of(app)
    if answer == DISCARD:
        keeper.forget()
        return False
    try:
        app.note.show(record["title"], record["text"])
        app.header.set(record["header"])
    except Exception as error:  # a text this Tk cannot hold (CPython 3.6 and an emoji)
        aside = set_aside(record)
        app.note.show("", "")
        show_error(app.root, "The unsaved note cannot be shown here ({}: {}). It is kept in the record {!r} "
                             "of the cache folder.".format(type(error).__name__, error, aside))
        return False
    app.note.text.edit_modified(True)
    keeper.keep()
    app.show_status("Recovered the unsaved note from {}".format(when(record["time"], now().date())))
    return True


def set_aside(record):
    """Keep record under a name of its own, which no later draft replaces; return the name."""
    name = "{}-not-shown-{}".format(NAME, record["time"].replace(":", "").replace("-", ""))
    ledgerbox.save(name, record, True, FOLDER)
    ledgerbox.delete(NAME, FOLDER)
    return name
