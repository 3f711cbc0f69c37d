"""The descriptor library: its shape, its phrases, JSON export and import, and a damaged one set aside.

    ensure()            create an empty library when there is none
    problem()           why the stored library cannot be used, or None
    move_aside(now)     rename the library file to a dated name beside it; return the new path
    entries()           (category, phrase) for every saved phrase, in the order of LABELS
    phrases()           every saved phrase, in the order of LABELS
    export(path)        write the library as JSON
    import_from(path)   merge a JSON library into the stored one; return how many phrases were new

The JSON file is one UTF-8 object that maps category names (those of LABELS) to lists of phrases:

    {"Focus of Session": ["Reviewed treatment goals"], "Plan": ["Continue weekly sessions"]}

Categories may be left out; the empty placeholder that each stored list starts with is not exported.
"""
import collections
import functools
import json
import os
import tkinter

from Scrivlo import datafolder, ledgerbox, safewrite
from Scrivlo.phrasedesk import ChartDescriptor

LABELS = list(ChartDescriptor.LABELS)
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


def check_text(text, where):
    """Raise LibraryError unless text is a string that Tk and the store keep unchanged."""
    if not isinstance(text, str):
        raise LibraryError("{} is {}, not text".format(where, type(text).__name__))
    if "\0" in text:
        raise LibraryError("{} holds a NUL character".format(where))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise LibraryError("{} holds a lone surrogate".format(where)) from None
    if text and max(text) > "\uffff" and not tcl_takes_astral():
        raise LibraryError("{} holds {!r}, a character beyond U+FFFF (such as an emoji) that Tk cannot show "
                           "with this Python".format(where, max(text)))


@functools.lru_cache(maxsize=None)
def tcl_takes_astral():
    """Return whether this runtime's Tcl takes characters beyond U+FFFF; Python 3.6's refuses every
    string that holds one, so such a phrase would stop the panel from showing its list."""
    try:
        tkinter.Tcl().call("string", "length", "\U0001F600")
    except tkinter.TclError:
        return False
    return True


def check_lists(library, categories):
    """Raise LibraryError unless library is a mapping whose entries under categories are lists of texts."""
    if not isinstance(library, dict):
        raise LibraryError("the library is {}, not a mapping of categories".format(type(library).__name__))
    for category in categories:
        phrases = library[category]
        if not isinstance(phrases, list):
            raise LibraryError("{!r} is {}, not a list".format(category, type(phrases).__name__))
        for position, text in enumerate(phrases):
            check_text(text, "phrase {} of {!r}".format(position + 1, category))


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


def read_import(source):
    """Return the library in the JSON file source, raising LibraryError for anything it would alter."""
    try:
        # utf-8-sig: a byte order mark, as Notepad writes, is no part of the text.
        with open(source, encoding="utf-8-sig") as file:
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
    for category, texts in incoming.items():
        for text in texts:
            if text not in library[category]:
                library[category].append(text)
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
