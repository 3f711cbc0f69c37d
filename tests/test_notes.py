"""The host's records: notes, the library's checks, export and import, the data folder, the lock and
the remembered window settings."""
import datetime
import errno
import json
import os
import pickle
import stat
from unittest import mock

import pytest

from Scrivlo import app, datafolder, header, ledgerbox, library, lock, notes, safewrite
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

HEADER = {"client": "Client B", "date": "2026-03-01", "session_type": "Review"}
EMPTY_HEADER = {"client": "", "date": "", "session_type": ""}


def test_note_round_trip_keeps_created_and_moves_modified(store):
    assert notes.save("Intake", "first text", MORNING)
    assert notes.save("Intake", "second text", EVENING, replace=True, header=HEADER)
    assert notes.load("Intake") == dict(HEADER, title="Intake", text="second text", created="2026-03-01T09:30:05",
                                        modified="2026-03-01T18:00:00", format=2)


def test_a_note_of_the_first_format_reads_with_an_empty_header(store):
    store.save("Old", {"title": "Old", "text": "old text", "created": "2025-01-01T10:00:00",
                       "modified": "2025-01-01T10:00:00", "format": 1}, True, notes.FOLDER)
    assert notes.load("Old") == dict(EMPTY_HEADER, title="Old", text="old text", created="2025-01-01T10:00:00",
                                     modified="2025-01-01T10:00:00", format=1)


@pytest.mark.parametrize("header, text, exported", [
    (HEADER, "Seen today.", "Client: Client B\nSession date: 2026-03-01\nSession type: Review\n\nSeen today.\n"),
    (EMPTY_HEADER, "Ends in a line feed\n", "Client: \nSession date: \nSession type: \n\nEnds in a line feed\n"),
    (HEADER, "", "Client: Client B\nSession date: 2026-03-01\nSession type: Review\n\n\n"),
])
def test_exported_text_starts_with_the_header_and_ends_with_a_line_feed(header, text, exported):
    assert notes.as_text(header, text) == exported


@pytest.mark.parametrize("date, refused", [("2026-03-01", False), ("", False), ("2026-02-30", True),
                                           ("2026-3-1", True), ("01/03/2026", True), ("2026-03-01x", True)])
def test_session_date_is_a_date_written_as_yyyy_mm_dd(date, refused):
    assert (header.date_problem(date) is not None) == refused


def test_note_of_an_existing_title_needs_replace(store):
    notes.save("Intake", "kept", MORNING)
    assert notes.save("Intake", "lost", EVENING) is False
    assert notes.load("Intake")["text"] == "kept"


@pytest.mark.parametrize("title", ["", "   ", "a/b", "a\\b", "a\0b", "lone \ud800", None, "long " * 60, ".", "..",
                                   "...", " .. "])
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


@pytest.mark.parametrize("record", [["a list"], {"title": "no text"}, {"text": 3}, b"not a pickle", b""])
def test_a_damaged_note_is_named_and_may_be_replaced_or_deleted(store, record):
    if isinstance(record, bytes):
        with open(datafolder.record_path("Odd", notes.FOLDER), "wb") as file:
            file.write(record)
    else:
        store.save("Odd", record, True, 0)
    with pytest.raises(notes.DamagedNote, match="Odd"):
        notes.load("Odd")
    assert notes.listing() == [("Odd", None)]
    assert notes.save("Odd", "new text", MORNING) is False
    assert notes.save("Odd", "new text", MORNING, replace=True)
    assert notes.load("Odd")["text"] == "new text"
    notes.delete("Odd")
    assert notes.listing() == []


def test_stray_files_in_the_notes_folder_are_no_notes(store):
    notes.save("Intake", "text", MORNING)
    folder = os.path.dirname(datafolder.record_path("Intake", notes.FOLDER))
    for name in ("readme.txt", ".ledgerbox-123-0123456789abcdef.tmp", "Intake.txt"):
        open(os.path.join(folder, name), "w").close()
    os.mkdir(os.path.join(folder, "sub"))
    open(os.path.join(folder, "sub", "Nested.pkl"), "w").close()
    assert notes.titles() == ["Intake"]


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


# Writing exports.

def test_an_export_replaces_the_old_file_and_keeps_its_mode(tmp_path):
    target = tmp_path / "note.txt"
    safewrite.write_text(str(target), "new ✓\n")
    assert (target.read_text(encoding="utf-8"), stat.S_IMODE(target.stat().st_mode)) == ("new ✓\n", 0o600)
    target.chmod(0o644)
    safewrite.write_text(str(target), "newer")
    assert (target.read_text(), stat.S_IMODE(target.stat().st_mode)) == ("newer", 0o644)
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    safewrite.write_text(str(link), "through the link")
    assert link.is_symlink() and target.read_text() == "through the link"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["link.txt", "note.txt"]


@pytest.mark.parametrize("failure", [
    ("os.fsync", OSError(errno.ENOSPC, "No space left on device")),
    ("os.replace", OSError(errno.EACCES, "Permission denied")),
])
def test_a_failed_export_leaves_the_old_file_and_no_temporary_one(tmp_path, failure):
    target = tmp_path / "library.json"
    target.write_text("old")
    with mock.patch(failure[0], side_effect=failure[1]), pytest.raises(OSError):
        safewrite.write_text(str(target), "new")
    with pytest.raises(UnicodeEncodeError):
        safewrite.write_text(str(target), "lone \udc80")
    assert [(path.name, path.read_text()) for path in tmp_path.iterdir()] == [("library.json", "old")]


@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_a_target_that_is_no_regular_file_is_refused_before_it_is_opened(tmp_path, kind):
    target = {"fifo": str(tmp_path / "fifo"), "folder": str(tmp_path), "device": "/dev/null"}[kind]
    if kind == "fifo":
        os.mkfifo(target)
    with mock.patch("os.open", side_effect=AssertionError("opened")), pytest.raises(safewrite.UnsafeTarget):
        safewrite.write_text(target, "text")
