"""The descriptor library: its shape, its phrases, JSON export and import, and a damaged one set aside.

    ensure()            create an empty library when there is none
    problem()           why the stored library cannot be used, or None
    move_aside(now)     rename the library file to a dated name beside it; return the new path
    stamp()             a cheap token that changes whenever the stored library is written; None when there is none
    entries()           (category, phrase) for every saved phrase, in the order of LABELS
    phrases()           every saved phrase, in the order of LABELS
    export(path)        write the library as JSON
    import_from(path)   merge a JSON library into the stored one; return how many phrases were new

The JSON file is one UTF-8 object that maps category names (those of LABELS) to lists of phrases:

    {"Focus of Session": ["Reviewed treatment goals"], "Plan": ["Continue weekly sessions"]}

Categories may be left out; the empty placeholder that each stored list starts with is not exported.
An import reads only a regular file: a FIFO, a device or a folder is refused before anything waits on it.

stamp() is the record file's (st_size, st_mtime_ns, st_ino). The store writes a record to a new file
and renames it over the old one, so a save gives a new stamp; only two saves of the same size within
one tick of the file system's clock (a few milliseconds) may leave it as it was. A reader that keeps
the stamp it took before reading (the finder, the recogniser's phrase list) rereads only when the
stamp has changed: a save between the two makes the next stamp differ.
"""
import collections
import json
import os
import stat

from Scrivlo import datafolder, ledgerbox, safewrite, texts
from Scrivlo.categories import LABELS

NAME = "Descriptors"
FOLDER = 1


class LibraryError(ValueError):
    """A library, stored or to be imported, that would not keep its texts as they are."""


def new_library():
    return {label: [""] for label in LABELS}


def path():
    return datafolder.record_path(NAME, FOLDER)


def ensure():
    """Create the library, each category holding the empty placeholder, if there is none."""
    if ledgerbox.load(NAME, FOLDER) is False:
        ledgerbox.save(NAME, new_library(), True, FOLDER)


def check_lists(library, categories):
    """Raise LibraryError unless library is a mapping whose entries under categories are lists of texts."""
    if not isinstance(library, dict):
        raise LibraryError("the library is {}, not a mapping of categories".format(type(library).__name__))
    for category in categories:
        phrases = library[category]
        if not isinstance(phrases, list):
            raise LibraryError("{!r} is {}, not a list".format(category, type(phrases).__name__))
        for position, text in enumerate(phrases):
            try:
                texts.check_text(text, "phrase {} of {!r}".format(position + 1, category))
            except texts.TextError as error:
                raise LibraryError(str(error)) from None


def load():
    """Return the stored library, raising LibraryError when it has the wrong shape."""
    library = ledgerbox.load(NAME, FOLDER)
    if library is False:
        raise LibraryError("there is no library")
    return checked(library)


def checked(library):
    """Return library, as read from the store, raising LibraryError when it has the wrong shape."""
    missing = [label for label in LABELS if isinstance(library, dict) and label not in library]
    if missing:
        raise LibraryError("the library has no list for {}".format(", ".join(map(repr, missing))))
    check_lists(library, LABELS)
    return library


def problem():
    """Return why the stored library cannot be opened, in one line, or None when it can (or is missing).

    An unreadable file is no damage: its OSError reaches the caller.
    """
    try:
        library = ledgerbox.load(NAME, FOLDER)
        if library is not False:
            checked(library)
    except OSError:
        raise
    except Exception as error:  # unpickling raises whatever the damaged bytes lead it to
        return "{}: {}".format(type(error).__name__, error)
    return None


def move_aside(now):
    """Rename the library file to a dated name in its folder, never over another file; return that name."""
    original = path()
    stem = original[:-len(".pkl")] + ".damaged-" + now.strftime("%Y%m%d-%H%M%S")
    for attempt in range(1000):
        target = stem + ("-{}".format(attempt) if attempt else "") + ".pkl"
        if not os.path.lexists(target):
            os.rename(original, target)
            return target
    raise FileExistsError("no free name beside {}".format(original))


def stamp():
    """Return a token that differs after every write of the stored library, or None when there is none."""
    try:
        status = os.stat(path())
    except FileNotFoundError:
        return None
    return status.st_size, status.st_mtime_ns, status.st_ino


def entries(library=None):
    """Return (category, phrase) for every non-empty phrase of library (default: the stored one)."""
    library = load() if library is None else library
    return [(label, text) for label in LABELS for text in library[label] if text]


def phrases():
    """Return every non-empty saved phrase, category after category in the order of LABELS."""
    return [text for _, text in entries()]


def export(target):
    """Write the stored library to the file target as UTF-8 JSON, without the empty placeholders, through
    a temporary file beside it, so that a failed export leaves the target as it was."""
    library = load()
    exported = {label: [text for text in library[label] if text] for label in LABELS}
    safewrite.write_text(target, json.dumps(exported, ensure_ascii=False, indent=2) + "\n")


def unique_keys(pairs):
    """Return the JSON object pairs as a dict, raising LibraryError for a key given twice, whose first
    list a dict would drop."""
    counts = collections.Counter(key for key, _ in pairs)
    repeated = [key for key, count in counts.items() if count > 1]
    if repeated:
        raise LibraryError("{} appears more than once".format(", ".join(map(repr, repeated))))
    return dict(pairs)


NOT_REGULAR = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISCHR, "a device"),
               (stat.S_ISBLK, "a device"), (stat.S_ISSOCK, "a socket"))


def refuse_unless_regular(source, mode):
    if not stat.S_ISREG(mode):
        kind = next((name for test, name in NOT_REGULAR if test(mode)), "something other than a file")
        raise LibraryError("{} is {}: only a regular file can be imported".format(source, kind))


def open_regular(source, encoding):
    """Return source opened for reading text, raising LibraryError unless it is a regular file.

    A FIFO would block the window until something writes to it, and a device or a folder is no library.
    The check is made on the name and again on what was opened, which a rename in between could change;
    opening without blocking makes the second check safe with a FIFO too.
    """
    refuse_unless_regular(source, os.stat(source).st_mode)
    descriptor = os.open(source, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    try:
        refuse_unless_regular(source, os.fstat(descriptor).st_mode)
        return open(descriptor, encoding=encoding)
    except BaseException:
        os.close(descriptor)
        raise


def read_import(source):
    """Return the library in the JSON file source, raising LibraryError for anything it would alter."""
    try:
        # utf-8-sig: a byte order mark, as Notepad writes, is no part of the text.
        with open_regular(source, encoding="utf-8-sig") as file:
            incoming = json.load(file, object_pairs_hook=unique_keys)
    except UnicodeDecodeError as error:
        raise LibraryError("the file is not UTF-8 text ({})".format(error.reason)) from None
    except LibraryError:
        raise
    except ValueError as error:
        raise LibraryError("the file is not JSON ({})".format(error)) from None
    if not isinstance(incoming, dict):
        raise LibraryError("the file holds {}, not an object of categories".format(type(incoming).__name__))
    unknown = [category for category in incoming if category not in LABELS]
    if unknown:
        raise LibraryError("unknown categories: {}".format(", ".join(map(repr, unknown))))
    check_lists(incoming, list(incoming))
    return incoming


def merge(library, incoming):
    """Append to library's lists the phrases of incoming they lack, in incoming's order; return how many."""
    added = 0
    for category, phrases in incoming.items():
        kept = library[category]
        known = set(kept)
        for text in phrases:
            if text not in known:
                known.add(text)
                kept.append(text)
                added += 1
    return added


def import_from(source):
    """Merge the JSON library in source into the stored one; return the number of new phrases.

    A file with anything that would not come back as written leaves the library untouched.
    """
    incoming = read_import(source)
    library = load()
    added = merge(library, incoming)
    if added:
        ledgerbox.save(NAME, library, True, FOLDER)
    return added
