"""Session notes: one record per note in the templates folder, named by the note's title.

    titles()                  the titles of the saved notes, sorted
    save(title, text, now)    store a note; False when one of that title exists and replace is not given
    load(title)               the note record (a dict), or None when there is none
    delete(title)             remove the note

A note record is a dict, so that later versions can add to it:
    {"title": str, "text": str, "created": ISO time, "modified": ISO time, "format": FORMAT}
"""
import errno

from Scrivlo import ledgerbox

FOLDER = 0
FORMAT = 1
# The file system's refusals of a name: too long anywhere, characters such as "?" on Windows.
REFUSED_NAME = (errno.ENAMETOOLONG, errno.EINVAL)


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
    old = named_call(title, ledgerbox.load, title, FOLDER)
    if old is not False and not replace:
        return False
    created = old.get("created", stamp) if isinstance(old, dict) else stamp
    note = {"title": title, "text": text, "created": created, "modified": stamp, "format": FORMAT}
    named_call(title, ledgerbox.save, title, note, True, FOLDER)
    return True


def named_call(title, function, *args):
    """Return function(*args), a store call on the record title; raise NoteError when the store or the
    file system refuses the name."""
    try:
        return function(*args)
    except (TypeError, ValueError) as error:
        reason = str(error)
    except OSError as error:
        if error.errno not in REFUSED_NAME:
            raise
        reason = error.strerror
    raise NoteError("the title {!r} cannot be stored: {}".format(title, reason))


def delete(title):
    ledgerbox.delete(title, FOLDER)
