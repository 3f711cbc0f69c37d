"""The host's records: notes, the library's checks, export and import, the data folder, the lock and
the remembered window settings."""
import datetime
import errno
import json
import os
import pickle
from unittest import mock

import pytest

from Scrivlo import app, datafolder, ledgerbox, library, lock, notes
from tk_support import LABELS, new_library

MORNING = datetime.datetime(2026, 3, 1, 9, 30, 5)
EVENING = datetime.datetime(2026, 3, 1, 18, 0, 0)


def library_file_bytes():
    with open(library.path(), "rb") as file:
        return file.read()


def write_library_bytes(data):
    with open(library.path(), "wb") as file:
        file.write(data)


@pytest.fixture
def stored(store):
    """The store with a library of two phrases in the first category and one in the last."""
    store.save("Descriptors", new_library({0: ["", "Reviewed goals", "Set agenda"], 6: ["", "Ünïcode ✓"]}), True, 1)
    return store


# Notes.

def test_note_round_trip_keeps_created_and_moves_modified(store):
    assert notes.save("Intake", "first text", MORNING)
    assert notes.save("Intake", "second text", EVENING, replace=True)
    assert notes.load("Intake") == {"title": "Intake", "text": "second text", "created": "2026-03-01T09:30:05",
                                    "modified": "2026-03-01T18:00:00", "format": notes.FORMAT}


def test_note_of_an_existing_title_needs_replace(store):
    notes.save("Intake", "kept", MORNING)
    assert notes.save("Intake", "lost", EVENING) is False
    assert notes.load("Intake")["text"] == "kept"


@pytest.mark.parametrize("title", ["", "   ", "a/b", "a\\b", "a\0b", "lone \ud800", None, "long " * 60])
def test_refused_titles_write_nothing(store, title):
    with pytest.raises(notes.NoteError):
        notes.save(title, "text", MORNING)
    assert store.saved_templates() == []


def test_a_folder_that_may_not_be_written_is_no_refused_title(store, monkeypatch):
    monkeypatch.setattr(ledgerbox, "save", mock.Mock(side_effect=OSError(errno.EROFS, "Read-only file system")))
    with pytest.raises(OSError) as caught:
        notes.save("Intake", "text", MORNING)
    assert caught.value.errno == errno.EROFS


def test_titles_sorted_and_delete(store):
    for title in ("b note", "A note", "c note"):
        notes.save(title, title, MORNING)
    assert notes.titles() == ["A note", "b note", "c note"]
    notes.delete("b note")
    assert (notes.titles(), notes.load("b note")) == (["A note", "c note"], None)


@pytest.mark.parametrize("record", [["a list"], {"title": "no text"}, {"text": 3}])
def test_record_that_is_no_note_is_refused(store, record):
    store.save("Odd", record, True, 0)
    with pytest.raises(notes.NoteError, match="Odd"):
        notes.load("Odd")


# The stored library.

DAMAGE = [
    (b"not a pickle", "UnpicklingError"),
    (b"", "EOFError"),
    (pickle.dumps(["a list"]), "not a mapping"),
    (pickle.dumps({LABELS[0]: [""]}), repr(LABELS[1])),
    (pickle.dumps(new_library({2: "a string"})), "not a list"),
    (pickle.dumps(new_library({3: ["", 7]})), "phrase 2 of 'Risk Assessment' is int"),
    (pickle.dumps(new_library({4: ["a\0b"]})), "NUL"),
    (pickle.dumps(new_library({5: ["\udc80"]})), "lone surrogate"),
]


@pytest.mark.parametrize("data, reason", DAMAGE)
def test_damaged_library_is_named(store, data, reason):
    write_library_bytes(data)
    assert reason in library.problem()
    assert library_file_bytes() == data


@pytest.mark.parametrize("takes", [True, False])
def test_a_character_beyond_u_ffff_is_refused_where_tcl_cannot_take_it(stored, tmp_path, monkeypatch, takes):
    monkeypatch.setattr(library, "tcl_takes_astral", lambda: takes)
    incoming = tmp_path / "incoming.json"
    incoming.write_text('{"Plan": ["Wave \\ud83d\\udc4b"]}', encoding="utf-8")
    if takes:
        assert library.import_from(str(incoming)) == 1
    else:
        before = library_file_bytes()
        with pytest.raises(library.LibraryError, match="phrase 1 of 'Plan' holds .* beyond U\\+FFFF"):
            library.import_from(str(incoming))
        assert library_file_bytes() == before
    write_library_bytes(pickle.dumps(new_library({6: ["", "Smile \U0001F600"]})))
    assert (library.problem() is None) == takes


def test_sound_or_missing_library_is_no_problem(stored):
    assert library.problem() is None
    os.remove(library.path())
    assert library.problem() is None


def test_move_aside_keeps_every_damaged_file(store):
    for data in (b"first", b"second"):
        write_library_bytes(data)
        library.move_aside(MORNING)
    folder = os.path.dirname(library.path())
    moved = sorted(name for name in os.listdir(folder))
    assert moved == ["Descriptors.damaged-20260301-093005-1.pkl", "Descriptors.damaged-20260301-093005.pkl"]
    assert [open(os.path.join(folder, name), "rb").read() for name in moved] == [b"second", b"first"]


def test_phrases_flatten_in_category_order_without_placeholders(stored):
    assert library.phrases() == ["Reviewed goals", "Set agenda", "Ünïcode ✓"]


# Export and import.

# Notepad on Windows writes UTF-8 with a byte order mark.
@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig"])
def test_export_then_import_merges_in_order(stored, tmp_path, encoding):
    exported = tmp_path / "library.json"
    library.export(str(exported))
    assert json.loads(exported.read_text(encoding="utf-8")) == dict(
        {label: [] for label in LABELS}, **{LABELS[0]: ["Reviewed goals", "Set agenda"], LABELS[6]: ["Ünïcode ✓"]})
    incoming = tmp_path / "incoming.json"
    incoming.write_text(json.dumps({LABELS[0]: ["New one", "Reviewed goals", "New one"], LABELS[1]: ["CBT"]}),
                        encoding=encoding)
    assert library.import_from(str(incoming)) == 2
    assert stored.load("Descriptors", 1) == new_library(
        {0: ["", "Reviewed goals", "Set agenda", "New one"], 1: ["", "CBT"], 6: ["", "Ünïcode ✓"]})
    # Importing the same file again adds nothing.
    assert library.import_from(str(incoming)) == 0


REFUSED_IMPORTS = [
    ('{"Plan": ["ok", 3]}', "phrase 2 of 'Plan' is int"),
    ('{"Plan": ["\\ud800"]}', "lone surrogate"),
    ('{"Plan": ["a\\u0000b"]}', "NUL"),
    ('{"Plan": ["ok"], "Mood": ["x"], "Diet": []}', "'Mood', 'Diet'"),
    ('["Plan"]', "list, not an object"),
    ('{"Plan": "one"}', "not a list"),
    ('{"Plan": ["kept"], "General": [], "Plan": ["lost"]}', "'Plan' appears more than once"),
    ('{"Plan": ["ok"]', "not JSON"),
    (b'{"Plan": ["\xff"]}', "not UTF-8"),
]


@pytest.mark.parametrize("content, reason", REFUSED_IMPORTS)
def test_refused_import_writes_nothing(stored, tmp_path, content, reason):
    incoming = tmp_path / "incoming.json"
    if isinstance(content, bytes):
        incoming.write_bytes(content)
    else:
        incoming.write_text(content, encoding="utf-8")
    before = library_file_bytes()
    with pytest.raises(library.LibraryError) as raised:
        library.import_from(str(incoming))
    assert reason in str(raised.value)
    assert library_file_bytes() == before


# The data folder and the lock.

def test_data_folder_holds_the_records(store, tmp_path, monkeypatch):
    folder = tmp_path / "elsewhere" / "records"
    datafolder.create(str(folder))
    datafolder.point_store(str(folder))
    datafolder.create_record_folders()
    assert sorted(os.listdir(str(folder))) == ["cache", "saved_descriptors", "templates"]
    store.save("Intake", "x", True, 0)
    assert os.path.isfile(datafolder.record_path("Intake", 0))
    assert datafolder.record_path("Intake", 0).startswith(str(folder))


@pytest.mark.parametrize("option, variable, chosen", [
    ("/from/option", "/from/variable", "/from/option"),
    (None, "/from/variable", "/from/variable"),
    (None, "", None),
    (None, None, None),
])
def test_data_folder_choice(monkeypatch, option, variable, chosen):
    if variable is None:
        monkeypatch.delenv(datafolder.ENVIRONMENT_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(datafolder.ENVIRONMENT_VARIABLE, variable)
    assert datafolder.folder_from(option) == chosen


def test_lock_is_exclusive_until_released(tmp_path):
    first = lock.FolderLock(str(tmp_path))
    with pytest.raises(lock.AlreadyLocked):
        lock.FolderLock(str(tmp_path))
    first.release()
    lock.FolderLock(str(tmp_path)).release()


# Window settings in the cache.

def test_settings_round_trip(store):
    app.remember({"geometry": "900x700", "note": "Intake"})
    app.remember({"note": "Review"})
    assert app.remembered() == {"geometry": "900x700", "note": "Review"}


@pytest.mark.parametrize("cache", [b"garbage", pickle.dumps({"window": "a string"}),
                                   pickle.dumps({"window": {"geometry": 900, "note": ["x"]}})])
def test_damaged_settings_are_ignored_and_replaced(store, cache):
    with open(datafolder.record_path("cache", 2), "wb") as file:
        file.write(cache)
    assert app.remembered() == {}
    app.remember({"note": "Intake"})
    assert app.remembered() == {"note": "Intake"}
