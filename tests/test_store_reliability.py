"""Reliability of the record store: killed saves, failing system calls, bad input, leaks."""
import ctypes.util
import errno
import hashlib
import io
import json
import os
import pathlib
import pickle
import random
import shutil
import subprocess
import sys
import threading

import pytest

import reliability_support as support
from store_support import TemporaryStore, dead_pid, make_record_folders

LIBRARY = support.library(100)


def tree(root):
    """Everything below root: relative path -> SHA-256 of a file's bytes, or "folder"."""
    found = {}
    for top, folders, files in os.walk(str(root)):
        for name in folders:
            found[os.path.relpath(os.path.join(top, name), str(root))] = "folder"
        for name in files:
            with open(os.path.join(top, name), "rb") as file:
                found[os.path.relpath(os.path.join(top, name), str(root))] = hashlib.sha256(file.read()).hexdigest()
    return found


def record_file(store, name="Intake", folder=0):
    return support.record_path(store.ROOTDIR, name, folder)


def is_temp_file(path, store):
    """Whether path names a temporary file of a save in the templates folder."""
    name = os.path.basename(path)
    return (os.path.dirname(path) == os.path.join(store.ROOTDIR, "templates")
            and name.startswith(support.TEMP_PREFIX) and name.endswith(support.TEMP_SUFFIX))


# --- SIGKILL at random moments -------------------------------------------------------------

def test_killed_saves_leave_every_record_old_or_new_and_no_stray_file():
    tally = support.run_lanes(240, "store")
    assert (tally.kills, tally.survived, tally.corrupt, tally.strays) == (240, 240, 0, 0), str(tally)
    # Only kills that land while a temporary file exists test its clean-up; make sure some did.
    assert tally.temps_left > 0, str(tally)


def test_kill_harness_finds_the_damage_of_an_in_place_writer():
    tally = support.run_lanes(16, "in-place")
    assert tally.corrupt > 0, str(tally)


# --- failing system calls (libfiu) ---------------------------------------------------------

FIU_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"
needs_libfiu = pytest.mark.skipif(
    not (os.path.exists(FIU_PRELOAD) and ctypes.util.find_library("fiu")),
    reason="needs libfiu and its POSIX preload library (Debian: libfiu0, fiu-utils)")
RECORD = "the record"

# operation, failure points with the errno each fails with, the errno expected, the paths that the
# OSError names (the runtime names none for a call on a file descriptor; the store names the record,
# never its temporary file), whether a temporary file outlives the failure
FAULTS = [
    pytest.param("save", [("posix/io/rw/write", errno.ENOSPC)], errno.ENOSPC, None, None, False,
                 id="ENOSPC on write"),
    pytest.param("save", [("posix/io/sync/fsync", errno.EIO)], errno.EIO, None, None, False, id="EIO on fsync"),
    pytest.param("save", [("posix/io/dir/rename", errno.EACCES)], errno.EACCES, RECORD, None, False,
                 id="EACCES on rename"),
    pytest.param("save", [("posix/io/oc/open", errno.EMFILE)], errno.EMFILE, RECORD, None, False, id="EMFILE on open"),
    pytest.param("save", [("posix/io/oc/close", errno.EIO)], errno.EIO, None, None, False, id="EIO on close"),
    pytest.param("save", [("posix/io/dir/rename", errno.EXDEV), ("posix/io/dir/unlink", errno.EBUSY)],
                 errno.EXDEV, RECORD, None, True, id="rename and the clean-up fail"),
    pytest.param("load", [("posix/io/rw/read", errno.EIO)], errno.EIO, None, None, False, id="EIO on read"),
]


def run_with_faults(store, operation, faults):
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), FIU_PRELOAD]))
    out = subprocess.check_output(
        [sys.executable, support.__file__, "fault", store.ROOTDIR, operation, json.dumps(faults)],
        env=dict(os.environ, LD_PRELOAD=preload), universal_newlines=True)
    return json.loads(out.splitlines()[-1])


def names(path, what, store):
    """Whether path, an OSError's filename, is what it should be: RECORD or None."""
    if what is None:
        return path is None
    return path == record_file(store)


@needs_libfiu
@pytest.mark.parametrize("operation, faults, error, filename, filename2, leaves_temp", FAULTS)
def test_system_call_fault_reaches_the_caller_and_keeps_the_record(store, monkeypatch, operation, faults, error,
                                                                  filename, filename2, leaves_temp):
    store.save("Intake", LIBRARY)
    before = tree(store.ROOTDIR)
    kind, number, named, named2 = run_with_faults(store, operation, faults)["error"]
    assert (kind, number) == (type(OSError(error, "")).__name__, error)
    assert names(named, filename, store) and names(named2, filename2, store), (named, named2)
    after = tree(store.ROOTDIR)
    assert {path: after[path] for path in before} == before
    if leaves_temp:
        left = [os.path.join(store.ROOTDIR, path) for path in set(after) - set(before)]
        assert len(left) == 1 and is_temp_file(left[0], store)
        # The failed clean-up leaves it to the next start of the store.
        monkeypatch.setattr(store, "__file__", os.path.join(store.ROOTDIR, "ledgerbox.so"))
        store.init()
    assert tree(store.ROOTDIR) == before


@needs_libfiu
def test_short_writes_still_save_the_whole_record(store):
    store.save("Intake", LIBRARY)
    before = tree(store.ROOTDIR)
    assert run_with_faults(store, "save", [("posix/io/rw/write/reduce", 0)]) == {"result": True}
    assert store.load("Intake") == support.library(1000)
    assert sorted(tree(store.ROOTDIR)) == sorted(before)


# --- full and read-only file systems -------------------------------------------------------

@pytest.fixture
def store_on_tmpfs(store, tmp_path):
    """The store on a fresh 64 KiB tmpfs; skips where mounting is refused."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if mounted.returncode != 0:
        pytest.skip("mounting a tmpfs was refused: " + mounted.stdout.strip())
    try:
        make_record_folders(mount_point)
        store.ROOTDIR = str(mount_point)
        yield store
    finally:
        subprocess.check_call(["umount", "--lazy", str(mount_point)])


def fill(root):
    descriptor = os.open(os.path.join(root, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(descriptor, b"\0" * 1024)
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(descriptor)


def remount_read_only(root):
    subprocess.check_call(["mount", "-o", "remount,ro", root])


@pytest.mark.parametrize("make_unwritable, error, filename", [
    pytest.param(fill, errno.ENOSPC, None, id="full"),
    pytest.param(remount_read_only, errno.EROFS, RECORD, id="read-only"),
])
def test_save_on_an_unwritable_file_system_keeps_the_record(store_on_tmpfs, make_unwritable, error, filename):
    store = store_on_tmpfs
    store.save("Intake", ["old"])
    make_unwritable(store.ROOTDIR)
    before = tree(store.ROOTDIR)
    with pytest.raises(OSError) as raised:
        store.save("Intake", support.library(200), True)
    assert raised.value.errno == error and names(raised.value.filename, filename, store)
    assert tree(store.ROOTDIR) == before
    assert store.load("Intake") == ["old"]


def test_delete_on_a_read_only_file_system_keeps_the_record(store_on_tmpfs):
    store = store_on_tmpfs
    store.save("Intake", ["old"])
    remount_read_only(store.ROOTDIR)
    with pytest.raises(OSError) as raised:
        store.delete("Intake")
    assert (raised.value.errno, raised.value.filename) == (errno.EROFS, record_file(store))
    assert store.load("Intake") == ["old"]


def test_full_file_system_accepts_saves_again_once_space_is_freed(store_on_tmpfs):
    store = store_on_tmpfs
    fill(store.ROOTDIR)
    with pytest.raises(OSError):
        store.save("Intake", LIBRARY)
    os.remove(os.path.join(store.ROOTDIR, "filler"))
    assert store.save("Intake", LIBRARY) is True
    assert store.load("Intake") == LIBRARY


# --- bad input -----------------------------------------------------------------------------

class ReduceRaises:
    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        raise self.error


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def every_operation(what, error, name="Intake", folder=0):
    """Rows for save (over an existing record), load and delete of one record."""
    calls = [("save", lambda s: s.save(name, ["new"], True, folder)),
             ("load", lambda s: s.load(name, folder)),
             ("delete", lambda s: s.delete(name, folder))]
    return [pytest.param(None, call, error, id="%s %s" % (operation, what)) for operation, call in calls]


def write_cache(contents):
    return lambda store: store.save("cache", contents, True, 2)


def save_cache(*arguments):
    return lambda store: store.save_cache(*arguments)


def load_data_cache(key):
    return lambda store: store.load_data_cache(key)


WRONG_TYPE_NAMES = [("float", 3.5), ("bytearray", bytearray(b"Intake")), ("list", ["Intake"]),
                    ("tuple", ("Intake",)), ("dict", {"Intake": 1}), ("set", {"Intake"}),
                    ("object", object()), ("path", pathlib.PurePosixPath("Intake"))]
UNSAFE_NAMES = ["/", "\\", "\0", "Intake/", "/Intake", "Intake\0.pkl", "../saved_descriptors/Descriptors",
                "..\\cache\\cache", "sub/../Intake"]
BAD_FOLDERS = [(TypeError, [("float", 3.5), ("None", None), ("slice", slice(None)), ("name", "templates"),
                            ("list", [0])]),
               (IndexError, [("2**63", 2 ** 63), ("-2**63-1", -2 ** 63 - 1), ("2**100", 2 ** 100)])]
ENAMETOOLONG = (OSError, errno.ENAMETOOLONG)

BAD_INPUTS = (
    [row for label, name in WRONG_TYPE_NAMES for row in every_operation("name: " + label, TypeError, name=name)]
    + [row for name in UNSAFE_NAMES for row in every_operation("name: %r" % name, ValueError, name=name)]
    + [row for error, folders in BAD_FOLDERS
       for label, folder in folders for row in every_operation("folder: " + label, error, folder=folder)]
    + [row for label, name in [("252 characters", "x" * 252), ("126 two-byte characters", "\u00e9" * 126),
                               ("5000 characters", "x" * 5000)]
       for row in every_operation("name: " + label, ENAMETOOLONG, name=name)]
    # From 3.8 on, pathlib answers for a name it cannot encode as for a missing file, so load and
    # delete see no record; only a save fails alike everywhere.
    + [pytest.param(None, lambda s: s.save("\ud800", 1), UnicodeEncodeError, id="save name: lone surrogate")]
    + [pytest.param(None, lambda s, make=make: s.save("Intake", make(), True), error, id="save contents: " + label)
       for label, make, error in [
           ("generator", lambda: (x for x in "ab"), TypeError),
           ("lock", threading.Lock, TypeError),
           ("file object", lambda: io.BufferedReader(io.BytesIO()), TypeError),
           ("nested 100000 deep", lambda: nested(100000), RecursionError),
           ("lambda after 100000 strings", lambda: {"Plan": ["x"] * 100000 + [lambda: 0]},
            (pickle.PicklingError, AttributeError)),
           ("__reduce__ raises KeyboardInterrupt", lambda: ReduceRaises(KeyboardInterrupt()), KeyboardInterrupt),
           ("__reduce__ raises MemoryError", lambda: ReduceRaises(MemoryError()), MemoryError)]]
    + [pytest.param(write_cache(cache), call, error, id="cache %s: %s" % (label, what))
       for label, cache, what, call, error in [
           ("a list", [1, 2], "load_data_cache", load_data_cache("x"), TypeError),
           ("a list", [1, 2], "save_cache", save_cache({"c": 3}), TypeError),
           ("a string", "text", "load_data_cache", load_data_cache("x"), TypeError),
           ("a string", "text", "save_cache", save_cache({"c": 3}), TypeError),
           ("None", None, "load_data_cache", load_data_cache("x"), TypeError),
           ("None", None, "save_cache", save_cache({"c": 3}), TypeError),
           ("0", 0, "load_data_cache", load_data_cache("x"), TypeError),
           ("0", 0, "save_cache under a name", save_cache({"c": 3}, "x"), TypeError),
           ("entry an int", {"x": 5}, "save_cache under it", save_cache({"c": 3}, "x"), AttributeError),
           ("entry a list", {"x": [1]}, "save_cache under it", save_cache({"c": 3}, "x"), AttributeError),
           ("entry None", {"x": None}, "save_cache under it", save_cache({"c": 3}, "x"), AttributeError),
           ("a dict", {"x": 1}, "load_data_cache of an unhashable key", load_data_cache(["x"]), TypeError),
           ("a dict", {"x": 1}, "save_cache of None", save_cache(None), TypeError),
           ("a dict", {"x": 1}, "save_cache of a string", save_cache("ab"), ValueError),
           ("a dict", {"x": 1}, "save_cache of a list of ints", save_cache([1, 2]), TypeError)]]
)


def outcome(call, *arguments):
    """What call(*arguments) gives: ("value", the value) or ("error", the exception's type, its message)."""
    try:
        return "value", call(*arguments)
    except Exception as error:
        return "error", type(error), str(error)


def unpickle_file(path):
    with open(path, "rb") as file:
        return pickle.load(file)


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


PICKLED = pickle.dumps(LIBRARY)
rng = random.Random(20240601)
DAMAGED_RECORDS = (
    [("truncated to %d/8" % eighth, PICKLED[:len(PICKLED) * eighth // 8]) for eighth in range(1, 8)]
    + [("byte %d flipped" % at, flip(PICKLED, at)) for at in [0, 1, 2, 11, 12] + rng.sample(range(len(PICKLED)), 6)]
    + [("%d random bytes" % size, bytes(rng.getrandbits(8) for _ in range(size))) for size in (1, 8, 64, 4096)]
    + [("missing module", b"\x80\x04cno_such_module_here\nthing\n.")]
)


@pytest.fixture
def populated(store):
    store.save("Intake", LIBRARY)
    store.save("Descriptors", support.library(50), True, 1)
    store.save("cache", {"x": {"a": 1}}, True, 2)
    return store


def assert_store_still_works(store):
    assert store.save("Probe", [1], True, 1) is True
    assert store.load("Probe", 1) == [1]
    store.delete("Probe", 1)


@pytest.mark.parametrize("prepare, call, error", BAD_INPUTS)
def test_bad_input_raises_writes_nothing_and_loses_nothing(populated, prepare, call, error):
    store = populated
    if prepare:
        prepare(store)
    before = tree(store.ROOTDIR)
    expected, number = error if error is ENAMETOOLONG else (error, None)
    with pytest.raises(expected) as raised:
        call(store)
    assert number is None or raised.value.errno == number
    assert tree(store.ROOTDIR) == before
    assert_store_still_works(store)


@pytest.mark.parametrize("data", [data for _, data in DAMAGED_RECORDS], ids=[label for label, _ in DAMAGED_RECORDS])
@pytest.mark.parametrize("name, folder", [("Intake", 0), ("cache", 2)])
def test_damaged_record_loads_as_unpickling_does_and_is_kept(populated, name, folder, data):
    store = populated
    path = record_file(store, name, folder)
    with open(path, "wb") as file:
        file.write(data)
    before = tree(store.ROOTDIR)
    expected = outcome(unpickle_file, path)
    assert outcome(store.load, name, folder) == expected
    if name == "cache" and expected[0] == "error":
        # A cache that does not load must fail every cache call and never be replaced by an empty one.
        for call in (store.load_cache, lambda: store.save_cache({"c": 3}), lambda: store.load_data_cache("x")):
            assert outcome(call) == expected
    assert tree(store.ROOTDIR) == before
    assert_store_still_works(store)


def test_longest_name_the_file_system_allows_round_trips(store):
    name = "x" * (255 - len(".pkl"))
    assert store.save(name, LIBRARY) is True
    assert store.load(name) == LIBRARY
    assert store.saved_templates() == [name]


# --- init and the entries it finds ---------------------------------------------------------

@pytest.fixture
def app_templates(module_in):
    """The templates folder that init() makes when the module lies in tmp_path/app."""
    support.ledgerbox.init()
    return str(module_in / "templates")


def non_utf8_temp_like_name(folder, monkeypatch):
    open(os.path.join(os.fsencode(folder), b".ledgerbox-\xff.tmp"), "wb").close()
    return [".ledgerbox-\udcff.tmp"]


def folder_named_like_a_dead_save(folder, monkeypatch):
    name = ".ledgerbox-%d-0123456789abcdef.tmp" % dead_pid()
    os.mkdir(os.path.join(folder, name))
    return [name]


def temp_file_removed_first_by_another_instance(folder, monkeypatch):
    open(os.path.join(folder, ".ledgerbox-%d-0123456789abcdef.tmp" % dead_pid()), "wb").close()
    real_remove = os.remove

    def remove(path):
        real_remove(path)  # the other instance's init, a moment earlier
        real_remove(path)
    monkeypatch.setattr(os, "remove", remove)
    return []


@pytest.mark.parametrize("make_stray", [non_utf8_temp_like_name, folder_named_like_a_dead_save,
                                        temp_file_removed_first_by_another_instance])
def test_init_does_not_fail_on_a_stray_entry(app_templates, monkeypatch, make_stray):
    kept = make_stray(app_templates, monkeypatch)
    support.ledgerbox.init()
    assert sorted(os.listdir(app_templates)) == kept


@pytest.mark.parametrize("code", [errno.EACCES, errno.EPERM, errno.EBUSY, errno.EROFS], ids=errno.errorcode.get)
def test_init_leaves_a_temporary_file_it_cannot_remove_and_goes_on(app_templates, monkeypatch, code):
    name = ".ledgerbox-%d-0123456789abcdef.tmp" % dead_pid()
    cache = os.path.join(os.path.dirname(app_templates), "cache")
    for folder in (app_templates, cache):
        open(os.path.join(folder, name), "wb").close()
    real_remove = os.remove

    def remove(path):
        if os.path.dirname(path) == app_templates:
            raise OSError(code, os.strerror(code), path)
        real_remove(path)
    monkeypatch.setattr(os, "remove", remove)
    support.ledgerbox.init()
    assert (os.listdir(app_templates), os.listdir(cache)) == ([name], [])


def test_init_removes_only_the_exact_names_of_dead_saves(app_templates):
    dead = dead_pid()
    removed = [".ledgerbox-%d-0123456789abcdef.tmp" % dead, ".ledgerbox-%d-ffffffffffffffff.tmp" % dead]
    kept = [
        ".ledgerbox-%d-0123456789abcdef.tmp" % os.getpid(),  # a save running on another thread
        ".ledgerbox-999999-notes.tmp",
        ".ledgerbox-%d-0123456789ABCDEF.tmp" % dead,
        ".ledgerbox-0%d-0123456789abcdef.tmp" % dead,
        ".ledgerbox--0123456789abcdef.tmp",
        ".ledgerbox-+%d-0123456789abcdef.tmp" % dead,
        ".ledgerbox-%d-0123456789abcde.tmp" % dead,
        ".ledgerbox-%d-0123456789abcdef0.tmp" % dead,
        ".ledgerbox-%d_0123456789abcdef.tmp" % dead,
        ".ledgerbox-%d-0123456789abcdef.tmp.bak" % dead,
        ".ledgerbox-%d-0123456789abcdef.TMP" % dead,
        ".ledgerbox-\u0661\u0662-0123456789abcdef.tmp",  # digits, but not decimal ASCII ones
    ]
    for name in removed + kept:
        open(os.path.join(app_templates, name), "wb").close()
    support.ledgerbox.init()
    assert sorted(os.listdir(app_templates)) == sorted(kept)


def test_init_on_one_thread_keeps_the_saves_of_another(store, monkeypatch):
    monkeypatch.setattr(store, "__file__", os.path.join(store.ROOTDIR, "ledgerbox.so"))
    failures = []
    done = threading.Event()

    def save_many():
        try:
            for generation in range(300):
                try:
                    store.save("Intake", [generation], True)
                except OSError as error:
                    failures.append(error)
        finally:
            done.set()
    saver = threading.Thread(target=save_many)
    saver.start()
    inits = 0
    while not done.is_set():
        store.init()
        inits += 1
    saver.join()
    assert failures == [] and inits > 1
    assert store.load("Intake") == [299]


# --- leaks ---------------------------------------------------------------------------------

@pytest.fixture
def fast_store(store):
    """The store on tmpfs where there is one: a disk's fsync would make the cycles far slower."""
    if not os.path.isdir("/dev/shm"):
        yield store
        return
    with TemporaryStore("/dev/shm"):
        yield store


@pytest.mark.pymalloc
@pytest.mark.skipif(not hasattr(support.libc, "mallinfo2") or not os.path.exists("/proc/self/statm"),
                    reason="needs glibc's mallinfo2 and /proc/self/statm")
@pytest.mark.parametrize("cycle, cycles", [("store", 100000), ("control: kept references", 20000),
                                           ("control: unfreed malloc", 20000)])
def test_save_load_delete_cycles_do_not_leak(fast_store, cycle, cycles):
    per_cycle = support.growth(support.CYCLES[cycle](fast_store), cycles)
    assert support.leaks(per_cycle) == cycle.startswith("control"), \
        "%s per %d cycles: %s" % (cycle, cycles, support.describe(per_cycle, cycles))
