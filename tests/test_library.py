"""The library's house rules: the text rule, the categories without the panel, the change stamp, import
sources that are no files, and a merge that scales with the phrases merged."""
import os
import pickle
import subprocess
import sys
import threading
import time

import pytest

from Scrivlo import categories, ledgerbox, library, texts
from store_support import LABELS, new_library


def library_file_bytes():
    with open(library.path(), "rb") as file:
        return file.read()


@pytest.fixture
def stored(store):
    store.save("Descriptors", new_library({0: ["", "Reviewed goals"]}), True, 1)
    return store


# The text rule.

TEXTS = [
    # text, refused with (None: kept), where Tcl takes characters beyond U+FFFF or not
    ("Reviewed goals, ünïcode ✓", None),
    ("", None),
    (b"bytes", "is bytes, not text"),
    (None, "is NoneType, not text"),
    ("a\0b", "holds a NUL character"),
    ("lone \udc80", "holds a lone surrogate"),
    ("Smile \U0001F600", "holds '\U0001F600', a character beyond U+FFFF"),
]


@pytest.mark.parametrize("takes", [True, False])
@pytest.mark.parametrize("text, refused", TEXTS)
def test_text_rule(monkeypatch, takes, text, refused):
    monkeypatch.setattr(texts, "tcl_takes_astral", lambda: takes)
    if refused is None or (takes and "U+FFFF" in refused):
        texts.check_text(text, "the title")
        return
    with pytest.raises(texts.TextError) as raised:
        texts.check_text(text, "the title")
    assert str(raised.value).startswith("the title " + refused)
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize("takes", [True, False])
def test_a_character_beyond_u_ffff_is_refused_where_tcl_cannot_take_it(stored, tmp_path, monkeypatch, takes):
    monkeypatch.setattr(texts, "tcl_takes_astral", lambda: takes)
    assert texts.tk_can_show("Wave \U0001F44B") == takes
    incoming = tmp_path / "incoming.json"
    incoming.write_text('{"Plan": ["Wave \\ud83d\\udc4b"]}', encoding="utf-8")
    if takes:
        assert library.import_from(str(incoming)) == 1
    else:
        before = library_file_bytes()
        with pytest.raises(library.LibraryError, match="phrase 1 of 'Plan' holds .* beyond U\\+FFFF"):
            library.import_from(str(incoming))
        assert library_file_bytes() == before
    with open(library.path(), "wb") as file:
        pickle.dump(new_library({6: ["", "Smile \U0001F600"]}), file)
    assert (library.problem() is None) == takes


# The categories.

def test_the_host_categories_are_the_panels_and_the_library_needs_no_panel():
    from Scrivlo.phrasedesk import ChartDescriptor
    assert list(categories.LABELS) == list(ChartDescriptor.LABELS) == LABELS
    imported = subprocess.run(
        [sys.executable, "-c", "import sys, Scrivlo.library; print(sorted(m for m in sys.modules if 'phrasedesk' in m))"],
        stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    assert imported.strip() == "[]"


# The change stamp.

def test_stamp_changes_with_every_write_and_only_then(store):
    assert library.stamp() is None
    library.ensure()
    stamps = [library.stamp()]
    # The same size twice, and back to the first text: each a tick of the file system's clock apart.
    for phrases in (["", "one"], ["", "two"], ["", "one"]):
        time.sleep(0.05)
        ledgerbox.save("Descriptors", new_library({2: phrases}), True, 1)
        stamps.append(library.stamp())
        assert library.stamp() == stamps[-1]
    assert len(set(stamps)) == len(stamps), stamps
    os.remove(library.path())
    assert library.stamp() is None


# Import sources.

def not_files(tmp_path):
    fifo = tmp_path / "library.json"
    os.mkfifo(str(fifo))
    return [(str(fifo), "a FIFO (named pipe)"), (str(tmp_path), "a folder"), (os.devnull, "a device")]


def test_an_import_source_that_is_no_file_is_refused_at_once(stored, tmp_path):
    before = library_file_bytes()
    for source, kind in not_files(tmp_path):
        outcome = []
        # A FIFO with no writer would block the reader for good: a thread keeps the test from hanging.
        reader = threading.Thread(target=lambda: outcome.append(attempt_import(source)), daemon=True)
        reader.start()
        reader.join(10)
        assert outcome and isinstance(outcome[0], library.LibraryError), (source, outcome)
        assert str(outcome[0]) == "{} is {}: only a regular file can be imported".format(source, kind)
    assert library_file_bytes() == before


def attempt_import(source):
    try:
        return library.import_from(source)
    except Exception as error:
        return error


# The merge.

def merge_seconds(count):
    """The shortest of a few merges of count new phrases into a library of as many."""
    times = []
    for _ in range(3):
        stored = new_library({0: [""] + ["kept {}".format(n) for n in range(count)]})
        incoming = {LABELS[0]: ["new {}".format(n) for n in range(count)] + ["kept 0"]}
        start = time.perf_counter()
        assert library.merge(stored, incoming) == count
        times.append(time.perf_counter() - start)
    return min(times)


def test_merge_grows_with_the_phrases_not_their_square():
    # Measured here: about 14 times; a look-up in the growing list made it 150 times.
    assert merge_seconds(10000) < 40 * merge_seconds(1000)
