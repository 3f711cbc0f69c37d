"""Session notes: one record per note in the templates folder, named by the note's title.

    titles()                          the titles of the saved notes, sorted
    listing()                         (title, record or None when damaged) for every saved note
    save(title, text, now, header)    store a note; False when one of that title exists and replace is not given
    load(title)                       the note record (a dict), or None when there is none
    delete(title)                     remove the note, damaged or not
    as_text(header, text)             the note as exported: its header lines, a blank line, the text

A note record is a dict, so that later versions can add to it:
    {"title": str, "text": str, "client": str, "date": "YYYY-MM-DD" or "", "session_type": str,
     "created": ISO time, "modified": ISO time, "format": FORMAT}
Records of format 1 have no header; they are read with an empty one.
"""
import errno
import os

from Scrivlo import datafolder, ledgerbox

FOLDER = 0
FORMAT = 2
HEADER_FIELDS = ("client", "date", "session_type")
HEADER_LABELS = {"client": "Client", "date": "Session date", "session_type": "Session type"}
# The file system's refusals of a name: too long anywhere, characters such as "?" on Windows.
REFUSED_NAME = (errno.ENAMETOOLONG, errno.EINVAL)


class NoteError(ValueError):
    """A title the store cannot keep, or a record that is no note."""


class DamagedNote(NoteError):
    """A record that cannot be read back as a note."""


def is_record(title):
    # The store lists every file below the folder by its stem; only a record file of its own is a note.
    return os.path.isfile(datafolder.record_path(title, FOLDER))


def titles():
    return sorted({title for title in ledgerbox.saved_templates() if is_record(title)}, key=str.casefold)


def listing():
    """Return (title, record) for every saved note, record None for one that is damaged."""
    found = []
    for title in titles():
        try:
            found.append((title, load(title)))
        except NoteError:
            found.append((title, None))
    return found


def header_of(record):
    return {field: record.get(field, "") if isinstance(record.get(field, ""), str) else ""
            for field in HEADER_FIELDS}


def load(title):
    """Return the note record called title, or None; raise DamagedNote for a record that is no note."""
    try:
        note = ledgerbox.load(title, FOLDER)
    except OSError:
        raise
    except Exception as error:  # unpickling raises whatever the damaged bytes lead it to
        raise DamagedNote("the note {!r} is damaged ({}: {})".format(title, type(error).__name__, error)) from None
    if note is False:
        return None
    if not (isinstance(note, dict) and isinstance(note.get("text"), str)):
        raise DamagedNote("the record {!r} is not a note".format(title))
    return dict(note, **header_of(note))


def check_title(title):
    if not isinstance(title, str) or not title.strip():
        raise NoteError("a note needs a title")
    if not title.strip().strip("."):
        # The file system reads such names as folders: the note would save but never list or open.
        raise NoteError("the title {!r} cannot be stored: a title needs more than dots".format(title))


def save(title, text, now, replace=False, header=None):
    """Store text, with header (a dict of HEADER_FIELDS), as the note title at the time now (a datetime);
    return False when a note of that title exists and replace is false. Raise NoteError for a title
    that the store refuses. A damaged record of that title counts as a note that exists."""
    check_title(title)
    stamp = now.isoformat(timespec="seconds")
    try:
        old = load(title) if named_call(title, is_record, title) else None
    except DamagedNote:
        old = {}
    if old is not None and not replace:
        return False
    note = dict(header_of(header or {}), title=title, text=text, created=(old or {}).get("created", stamp),
                modified=stamp, format=FORMAT)
    named_call(title, ledgerbox.save, title, note, True, FOLDER)
    return True


def named_call(title, function, *args):
    """Return function(*args), a store call on the record title; raise NoteError when the store or the
    file system refuses the name."""
    try:
        return function(*args)
    except (TypeError, ValueError) as error:
        if isinstance(error, NoteError):
            raise
        reason = str(error)
    except OSError as error:
        if error.errno not in REFUSED_NAME:
            raise
        reason = error.strerror
    raise NoteError("the title {!r} cannot be stored: {}".format(title, reason))


def delete(title):
    ledgerbox.delete(title, FOLDER)


def as_text(header, text):
    """Return the note as a text file holds it: the header lines, a blank line, the text, and a line feed
    at the end."""
    lines = ["{}: {}".format(HEADER_LABELS[field], header.get(field, "")) for field in HEADER_FIELDS]
    return "\n".join(lines) + "\n\n" + text + ("" if text.endswith("\n") else "\n")
