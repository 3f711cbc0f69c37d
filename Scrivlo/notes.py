"""Session notes: one record per note in the templates folder, named by the note's title.

    titles()                  the titles of the saved notes, sorted
    save(title, text, now)    store a note; False when one of that title exists and replace is not given
    load(title)               the note record (a dict), or None when there is none
    delete(title)             remove the note

A note record is a dict, so that later versions can add to it:
    {"title": str, "text": str, "created": ISO time, "modified": ISO time, "format": FORMAT}
"""
from Scrivlo import ledgerbox

FOLDER = 0
FORMAT = 1


class NoteError(ValueError):
    """A title the store cannot keep, or a record that is no note."""


def titles():
    return sorted(set(ledgerbox.saved_templates()), key=str.casefold)


def load(title):
    """Return the note record called title, or None; raise NoteError for a record that is no note."""
    note = ledgerbox.load(title, FOLDER)
    if note is False:
        return None
    if not (isinstance(note, dict) and isinstance(note.get("text"), str)):
        raise NoteError("the record {!r} is not a note".format(title))
    return note


def save(title, text, now, replace=False):
    """Store text as the note title at the time now (a datetime); return False when a note of that
    title exists and replace is false. Raise NoteError for a title that the store refuses."""
    if not isinstance(title, str) or not title.strip():
        raise NoteError("a note needs a title")
    stamp = now.isoformat(timespec="seconds")
    try:
        old = ledgerbox.load(title, FOLDER)
    except (TypeError, ValueError) as error:
        raise NoteError("the title {!r} cannot be stored: {}".format(title, error)) from None
    if old is not False and not replace:
        return False
    created = old.get("created", stamp) if isinstance(old, dict) else stamp
    note = {"title": title, "text": text, "created": created, "modified": stamp, "format": FORMAT}
    try:
        ledgerbox.save(title, note, True, FOLDER)
    except (TypeError, ValueError) as error:
        raise NoteError("the title {!r} cannot be stored: {}".format(title, error)) from None
    return True


def delete(title):
    ledgerbox.delete(title, FOLDER)
