"""What a crash-safe save keeps of the record it replaces, and the store's behaviour on Windows.

A save writes a temporary file and renames it over the record, which gives the record a new inode:
these tests pin what an in-place write kept (mode, owner, links, write protection) and what the
rename owes on top (durability after a power cut), and the Windows behaviours through a stand-in
os module that names itself "nt".
"""
import builtins
import errno
import json
import os
import pathlib
import pickle
import socket
import stat
import subprocess
import sys
import textwrap
import time

import pytest

OLD, NEW = {"Plan": ["old"]}, {"Plan": ["new", "phrases"]}


def record_file(store, name="Intake", folder="templates"):
    return os.path.join(store.ROOTDIR, folder, name + ".pkl")


def everything_below(root):
    """Every entry below root, as sorted relative paths (links and special files included)."""
    found = []
    for top, folders, files in os.walk(root):
        found.extend(os.path.relpath(os.path.join(top, name), root) for name in folders + files)
    return sorted(found)


class StandInOs:
    """The os module with the given attributes replaced; name="nt" makes the store act as on Windows."""

    def __init__(self, **replaced):
        self.__dict__.update(replaced)

    def __getattr__(self, name):
        return getattr(os, name)


def in_child(script, *arguments, prefix=()):
    """Run a Python script in a child process (with prefix, a command it runs under); its JSON output."""
    out = subprocess.check_output(list(prefix) + [sys.executable, "-c", textwrap.dedent(script)] + list(arguments),
                                  universal_newlines=True, timeout=20)
    return json.loads(out)


# --- mode, owner and write protection -----------------------------------------------------------

def ownership(file):
    status = os.fstat(file.fileno())
    return stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid


@pytest.fixture
def watched_writes(monkeypatch):
    """For each file the store opens for writing, its (mode, uid, gid) as opened and as its first data arrives."""
    seen = []
    real_open = builtins.open

    class Watched:
        def __init__(self, file):
            self.file = file
            self.seen = {"opened": ownership(file)}
            seen.append(self.seen)

        def write(self, data):
            self.seen.setdefault("written", ownership(self.file))
            return self.file.write(data)

        def __getattr__(self, name):
            return getattr(self.file, name)

    def watching_open(path, mode="r", *args, **kwargs):
        file = real_open(path, mode, *args, **kwargs)
        return Watched(file) if "w" in mode or "x" in mode else file
    monkeypatch.setattr(builtins, "open", watching_open)
    return seen


ROOT = os.geteuid() == 0
NOBODY = 65534


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o444, 0o2750], ids=oct)
# Only root can give a record to another user.
@pytest.mark.parametrize("owner", ["caller", "another user"] if ROOT else ["caller"])
def test_replacing_save_keeps_mode_and_owner_from_the_first_byte(store, watched_writes, mode, owner):
    path = record_file(store)
    store.save("Intake", OLD)
    uid, gid = (NOBODY, NOBODY) if owner == "another user" else (os.geteuid(), os.getegid())
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    assert store.save("Intake", NEW, True) is True
    status = os.stat(path)
    assert (stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid) == (mode, uid, gid)
    assert watched_writes[-1]["written"] == (mode, uid, gid), "the temporary file was more open than the record"
    # Permissions count when a file is opened: one that others could open even empty lets them read it later.
    assert watched_writes[-1]["opened"][0] & 0o077 & ~mode == 0, "others could open the temporary file"
    assert store.load("Intake") == NEW


def test_new_record_gets_what_open_gives(store):
    old_mask = os.umask(0o027)
    try:
        store.save("Intake", NEW)
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE(os.stat(record_file(store)).st_mode) == 0o640


# As root the record's protection binds only once the capabilities are dropped; open(path, "wb")
# shows that it does.
UNPRIVILEGED = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"] if ROOT else []
WRITE_PROTECTED = """
    import json, sys
    from Scrivlo import ledgerbox
    ledgerbox.ROOTDIR = sys.argv[1]
    outcomes = {}
    for name, call in [("open", lambda: open(sys.argv[2], "wb")),
                       ("save", lambda: ledgerbox.save("Intake", ["new"], True)),
                       ("save of a hard-linked record", lambda: ledgerbox.save("Linked", ["new"], True))]:
        try:
            call()
            outcomes[name] = "written"
        except OSError as error:
            outcomes[name] = [type(error).__name__, error.filename]
    print(json.dumps(outcomes))
"""


def test_save_of_a_record_the_caller_may_not_write_raises_and_writes_nothing(store):
    path, linked = record_file(store), record_file(store, "Linked")
    store.save("Intake", OLD)
    store.save("Linked", OLD)
    os.link(linked, os.path.join(store.ROOTDIR, "saved_descriptors", "Other name.pkl"))
    for record in (path, linked):
        os.chmod(record, 0o444)
    before = everything_below(store.ROOTDIR)
    outcomes = in_child(WRITE_PROTECTED, store.ROOTDIR, path, prefix=UNPRIVILEGED)
    assert outcomes == {"open": ["PermissionError", path], "save": ["PermissionError", path],
                        "save of a hard-linked record": ["PermissionError", linked]}
    assert everything_below(store.ROOTDIR) == before
    assert store.load("Intake") == OLD and store.load("Linked") == OLD


# --- links ----------------------------------------------------------------------------------------

def link_chain(store, tmp_path, hops, target_exists):
    """templates/Intake.pkl -> (hops - 1 more links ->) synced/library.pkl; returns the target."""
    synced = tmp_path / "synced"
    synced.mkdir()
    target = str(synced / "library.pkl")
    if target_exists:
        with open(target, "wb") as file:
            pickle.dump(OLD, file)
    points_to = target
    for hop in range(hops - 1):
        link = str(synced / ("link %d" % hop))
        os.symlink(points_to, link)
        points_to = link
    os.symlink(points_to, record_file(store))
    return target


@pytest.mark.parametrize("hops", [1, 3])
@pytest.mark.parametrize("target_exists", [True, False], ids=["target", "dangling"])
def test_save_through_a_symbolic_link_writes_its_final_target(store, tmp_path, hops, target_exists):
    target = link_chain(store, tmp_path, hops, target_exists)
    synced_before = sorted(os.listdir(os.path.dirname(target)))
    assert store.save("Intake", NEW, target_exists) is True
    assert os.path.islink(record_file(store))
    with open(target, "rb") as file:
        assert pickle.load(file) == NEW
    assert store.load("Intake") == NEW
    assert sorted(os.listdir(os.path.dirname(target))) == sorted(set(synced_before) | {"library.pkl"})
    assert everything_below(os.path.join(store.ROOTDIR, "templates")) == ["Intake.pkl"]


def test_save_of_a_hard_linked_record_reaches_every_name(store):
    path = record_file(store)
    store.save("Intake", OLD)
    other = os.path.join(store.ROOTDIR, "saved_descriptors", "Descriptors.pkl")
    os.link(path, other)
    inode = os.stat(path).st_ino
    assert store.save("Intake", NEW, True) is True
    assert os.stat(path).st_ino == os.stat(other).st_ino == inode
    assert store.load("Descriptors", 1) == NEW


# --- durability after a power cut -----------------------------------------------------------------

class Recorder:
    """Records the calls by which a store changes files below root, as ("open", token, path, how),
    ("write", token, data), ("fsync", token), ("rename", source, target), ("unlink", path) and
    ("mkdir", path); a token stands for one opened file or folder."""

    def __init__(self, monkeypatch, store, root):
        self.root = root
        self.calls = []
        self.tokens = {}
        real_open = builtins.open
        recorder = self

        class RecordedFile:
            def __init__(self, file, token):
                self.file, self.token = file, token

            def write(self, data):
                recorder.calls.append(("write", self.token, bytes(data)))
                return self.file.write(data)

            def __getattr__(self, name):
                return getattr(self.file, name)

        def recording_open(path, mode="r", *args, **kwargs):
            file = real_open(path, mode, *args, **kwargs)
            if isinstance(path, int) or not self.below_root(path) or mode == "rb":
                return file
            how = {"xb": "new", "wb": "truncated"}[mode]
            return RecordedFile(file, self.opened(file.fileno(), path, how))

        def os_open(path, flags, *args):
            descriptor = os.open(path, flags, *args)
            if self.below_root(path):
                self.opened(descriptor, path, "existing")
            return descriptor

        def fsync(descriptor):
            os.fsync(descriptor)
            self.calls.append(("fsync", self.tokens[descriptor]))

        def replace(source, target):
            os.replace(source, target)
            self.calls.append(("rename", self.key(source), self.key(target)))

        def remove(path):
            os.remove(path)
            self.calls.append(("unlink", self.key(path)))

        def makedirs(path):
            os.makedirs(path)
            self.calls.append(("mkdir", self.key(path)))

        monkeypatch.setattr(builtins, "open", recording_open)
        monkeypatch.setattr(store, "os", StandInOs(open=os_open, fsync=fsync, replace=replace, remove=remove,
                                                   makedirs=makedirs))

    def below_root(self, path):
        return os.path.realpath(path).startswith(self.root + os.sep)

    def key(self, path):
        """A path as the model knows it: relative to root, "" for root itself."""
        relative = os.path.relpath(os.path.realpath(path), self.root)
        return "" if relative == "." else relative

    def opened(self, descriptor, path, how):
        token = len(self.calls)
        self.tokens[descriptor] = token
        self.calls.append(("open", token, self.key(path), how))
        return token


class Node:
    """A file (data) or folder (entries) of the model, as last synced and as it is now."""

    def __init__(self, data=None):
        self.data = self.synced_data = data
        self.entries, self.synced_entries = {}, {}

    def dirty(self):
        return self.data != self.synced_data or self.entries != self.synced_entries


class Disk:
    """The tree below a root as a disk holds it: whatever was not synced may be lost at a power cut.

    After a cut, every file and folder holds either its state at its last fsync or, if the system
    happened to write it back meanwhile, its state at the cut; the first for all of them is "only
    fsynced data survives", the most that a program can rely on.
    """

    def __init__(self, root):
        self.top = Node()
        self.nodes = [self.top]
        self.opened = {}
        for folder, folders, files in os.walk(root):
            node = self.top
            for part in filter(None, os.path.relpath(folder, root).split(os.sep)):
                node = node.entries[part] if part != "." else node
            for name in folders:
                node.entries[name] = node.synced_entries[name] = self.node()
            for name in files:
                with open(os.path.join(folder, name), "rb") as file:
                    node.entries[name] = node.synced_entries[name] = self.node(file.read())

    def node(self, data=None):
        self.nodes.append(Node(data))
        return self.nodes[-1]

    def split(self, key):
        *parents, name = key.split(os.sep)
        node = self.top
        for part in parents:
            node = node.entries[part]
        return node, name

    def apply(self, call):
        kind = call[0]
        if kind == "open":
            _, token, key, how = call
            if key == "":
                self.opened[token] = self.top
                return
            folder, name = self.split(key)
            if how == "new":
                folder.entries[name] = self.node(b"")
            node = self.opened[token] = folder.entries[name]
            if how == "truncated":
                node.data = b""
        elif kind == "write":
            self.opened[call[1]].data += call[2]
        elif kind == "fsync":
            node = self.opened[call[1]]
            node.synced_data, node.synced_entries = node.data, dict(node.entries)
        elif kind == "rename":
            source, source_name = self.split(call[1])
            target, target_name = self.split(call[2])
            target.entries[target_name] = source.entries.pop(source_name)
        elif kind == "unlink":
            folder, name = self.split(call[1])
            del folder.entries[name]
        elif kind == "mkdir":
            folder, name = self.split(call[1])
            folder.entries[name] = self.node()

    def after_cut(self, key, written_back=()):
        """What key holds after a power cut: bytes, "folder" or None."""
        node = self.top
        for part in key.split(os.sep):
            node = (node.entries if node in written_back else node.synced_entries).get(part)
            if node is None:
                return None
        if node.data is None:
            return "folder"
        return node.data if node in written_back else node.synced_data

    def possible_after_cut(self, key):
        dirty = [node for node in self.nodes if node.dirty()]
        return {self.after_cut(key, [node for at, node in enumerate(dirty) if chosen >> at & 1])
                for chosen in range(2 ** len(dirty))}


def power_cuts(root, calls, key):
    """For a power cut after each prefix of calls, the empty one first: what key holds when only
    fsynced data survives, and everything it may hold."""
    cuts = []
    for end in range(len(calls) + 1):
        disk = Disk(root)
        for call in calls[:end]:
            disk.apply(call)
        cuts.append((disk.after_cut(key), disk.possible_after_cut(key)))
    return cuts


def without_folder_syncs(calls):
    folders = {call[1] for call in calls if call[0] == "open" and call[3] == "existing"}
    return [call for call in calls if not (call[0] == "fsync" and call[1] in folders)]


def damage(cuts, before, after):
    """What power cuts can do wrong: leave a state that is neither before nor after, or lose the change."""
    faults = ["cut %d may leave %.40r" % (at, outcome) for at, (_, possible) in enumerate(cuts)
              for outcome in possible if outcome not in (before, after)]
    if cuts[-1][0] != after:
        faults.append("the acknowledged change is lost: %.40r" % (cuts[-1][0],))
    return faults


@pytest.mark.parametrize("existing", [OLD, None], ids=["replacing save", "new save"])
def test_power_cut_during_a_save_leaves_old_or_new_and_keeps_an_acknowledged_save(store, monkeypatch, existing):
    root = os.path.realpath(store.ROOTDIR)
    if existing is not None:
        store.save("Intake", existing)
    old = None if existing is None else pickle.dumps(existing)
    with monkeypatch.context() as patch:
        recorder = Recorder(patch, store, root)
        assert store.save("Intake", NEW, True) is True
    key = os.path.join("templates", "Intake.pkl")
    calls = recorder.calls
    # The replay starts from the tree as it was before the save.
    if existing is None:
        os.remove(record_file(store))
    else:
        with open(record_file(store), "wb") as file:
            file.write(old)
    assert damage(power_cuts(root, calls, key), old, pickle.dumps(NEW)) == []
    # The model tells the faults apart: without the folder's fsync the acknowledged save is lost.
    assert damage(power_cuts(root, without_folder_syncs(calls), key), old, pickle.dumps(NEW))[-1:] == [
        "the acknowledged change is lost: %.40r" % (old,)]


def open_refusing_folders(path, flags, *mode):
    """os.open as a caller finds it in folders that it may write but not read (mode 0333)."""
    if flags & os.O_DIRECTORY:
        raise PermissionError(errno.EACCES, "Permission denied", path)
    return os.open(path, flags, *mode)


def test_folder_the_caller_may_not_read_takes_saves_deletes_and_init(store, monkeypatch):
    store.save("Intake", OLD)
    monkeypatch.setattr(store, "os", StandInOs(open=open_refusing_folders))
    assert store.save("Intake", NEW, True) is True
    assert store.save("Other", NEW) is True
    assert store.delete("Other") is True
    assert store.load("Intake") == NEW
    app = os.path.join(store.ROOTDIR, "app")
    monkeypatch.setattr(store, "__file__", os.path.join(app, "ledgerbox.so"))
    store.init()
    assert sorted(os.listdir(app)) == ["cache", "saved_descriptors", "templates"]


def test_power_cut_model_finds_the_in_place_write_of_a_hard_linked_record_unsafe(store, monkeypatch):
    root = os.path.realpath(store.ROOTDIR)
    store.save("Intake", OLD)
    os.link(record_file(store), os.path.join(store.ROOTDIR, "cache", "other.pkl"))
    with monkeypatch.context() as patch:
        recorder = Recorder(patch, store, root)
        store.save("Intake", NEW, True)
    with open(record_file(store), "wb") as file:
        pickle.dump(OLD, file)
    cuts = power_cuts(root, recorder.calls, os.path.join("templates", "Intake.pkl"))
    # Truncated, the record is empty until the new data is written.
    assert any(fault.endswith("may leave b''") for fault in damage(cuts, pickle.dumps(OLD), pickle.dumps(NEW)))


def test_power_cut_after_delete_or_init_keeps_what_they_did(store, monkeypatch):
    root = os.path.realpath(store.ROOTDIR)
    store.save("Intake", OLD)
    app = pathlib.Path(root, "app")
    app.mkdir()
    with monkeypatch.context() as patch:
        recorder = Recorder(patch, store, root)
        store.delete("Intake")
        patch.setattr(store, "__file__", str(app / "ledgerbox.so"))
        patch.setattr(store, "ROOTDIR", store.ROOTDIR)
        store.init()
    for folder in ("templates", "saved_descriptors", "cache"):
        os.rmdir(str(app / folder))
    with open(record_file(store), "wb") as file:
        pickle.dump(OLD, file)
    calls = recorder.calls
    assert damage(power_cuts(root, calls, os.path.join("templates", "Intake.pkl")), pickle.dumps(OLD), None) == []
    for folder in ("templates", "saved_descriptors", "cache"):
        assert damage(power_cuts(root, calls, os.path.join("app", folder)), None, "folder") == [], folder


# --- races, names and special files ---------------------------------------------------------------

class AlwaysThere:
    """Stands in for pathlib.Path: everything exists, as a record deleted just after the test did."""

    def __init__(self, path):
        self.path = path

    def exists(self):
        return True


class RaisesWhenLoaded:
    def __reduce__(self):
        return open, ("/nonexistent folder/file",)


def test_record_removed_between_the_test_and_the_file_call(store, monkeypatch):
    monkeypatch.setattr(store, "Path", AlwaysThere)
    assert store.load("Intake") is False
    assert store.delete("Intake") is True
    # Only the file call's own error means that: one raised by the record's contents still travels.
    with open(record_file(store), "wb") as file:
        pickle.dump(RaisesWhenLoaded(), file)
    with pytest.raises(FileNotFoundError):
        store.load("Intake")


def status_then_removed(path):
    """os.lstat, after which the record goes, as under a delete on another thread."""
    status = os.lstat(path)
    os.remove(path)
    return status


def test_record_removed_while_a_replacing_save_looks_at_it_is_saved_anew(store, monkeypatch):
    store.save("Intake", OLD)
    monkeypatch.setattr(store, "os", StandInOs(lstat=status_then_removed))
    assert store.save("Intake", NEW, True) is True
    assert store.load("Intake") == NEW
    assert everything_below(os.path.join(store.ROOTDIR, "templates")) == ["Intake.pkl"]


class Escaping(str):
    """A name whose operators would lead out of the record folder."""

    def __add__(self, other):
        return "../../ESCAPED"

    __radd__ = __add__

    def __str__(self):
        return "../../ESCAPED"

    __fspath__ = __str__


def test_name_of_a_str_subclass_is_used_by_its_characters(store, monkeypatch):
    deep = pathlib.Path(store.ROOTDIR, "a", "b")
    deep.mkdir(parents=True)
    monkeypatch.chdir(str(deep))
    name = Escaping("Intake")
    assert store.save(name, NEW) is True
    assert store.load(name) == NEW
    assert store.load("Intake") == NEW
    assert everything_below(store.ROOTDIR) == sorted(["a", "a/b", "cache", "saved_descriptors", "templates",
                                                      "templates/Intake.pkl"])
    assert store.delete(name) is True
    assert store.load("Intake") is False


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    return server


def make_device(path):
    # The null device's numbers: reading it ends at once, so a store that reads it would not hang.
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))


SPECIAL_FILE = """
    import json, sys
    from Scrivlo import ledgerbox
    ledgerbox.ROOTDIR = sys.argv[1]
    try:
        outcome = ["value", repr(ledgerbox.load("Intake") if sys.argv[2] == "load"
                                 else ledgerbox.save("Intake", ["new"], True))]
    except Exception as error:
        outcome = [type(error).__name__, getattr(error, "filename", None), str(error)]
    print(json.dumps(outcome))
"""


# Only root can make a device.
@pytest.mark.parametrize("make, kind", [(make_fifo, "a FIFO"), (make_socket, "a socket")]
                         + [(make_device, "a character device")] * ROOT)
@pytest.mark.parametrize("operation", ["load", "save"])
def test_special_file_at_a_record_path_raises_at_once(store, make, kind, operation):
    path = record_file(store)
    kept = make(path)
    try:
        # In a child, so that a store that blocks fails the test by the timeout instead of hanging it.
        outcome = in_child(SPECIAL_FILE, store.ROOTDIR, operation)
    finally:
        if kept is not None:
            kept.close()
    # Opening a socket fails by itself, with the runtime's own error.
    assert outcome[:2] == ["OSError", path], outcome
    assert kind in outcome[2] or "[Errno %d]" % errno.ENXIO in outcome[2], outcome
    assert not stat.S_ISREG(os.lstat(path).st_mode)
    assert store.save("Intake", NEW) is False


# --- Windows, through a stand-in os ---------------------------------------------------------------

DEVICE_NAMES = ["CON", "con", "Prn", "AUX", "NUL", "nul.txt", "COM1", "com9", "LPT1", "lpt9.tar.gz", "CON.",
                "a:b", ":", "Intake:stream", "C:", "CON .txt", "nul ", "COM\u00b9", "lpt\u00b3.log"]
ORDINARY_NAMES = ["CONSOLE", "COM0", "COM10", "LPT", "NULL", "xCON", "AUX_", "con2", "Intake.con", " CON", "COM\u2074"]


@pytest.mark.parametrize("name", DEVICE_NAMES)
def test_windows_refuses_device_and_stream_names(store, monkeypatch, name):
    monkeypatch.setattr(store, "os", StandInOs(name="nt"))
    for operation in (lambda: store.save(name, NEW, True), lambda: store.load(name), lambda: store.delete(name)):
        with pytest.raises(ValueError, match="device or stream"):
            operation()
    assert everything_below(store.ROOTDIR) == ["cache", "saved_descriptors", "templates"]


@pytest.mark.parametrize("windows", [True, False], ids=["windows", "posix"])
def test_names_windows_does_not_reserve_round_trip(store, monkeypatch, windows):
    names = ORDINARY_NAMES if windows else ORDINARY_NAMES + DEVICE_NAMES
    if windows:
        monkeypatch.setattr(store, "os", StandInOs(name="nt"))
    for name in names:
        assert store.save(name, [name]) is True, name
        assert store.load(name) == [name], name
    assert sorted(store.saved_templates()) == sorted(os.path.splitext(name + ".pkl")[0] for name in names)


def replace_held_open(times):
    """os.replace as Windows gives it while another process holds the record open for `times` calls."""
    attempts = []

    def replace(source, target):
        attempts.append(time.monotonic())
        if len(attempts) <= times:
            raise PermissionError(errno.EACCES, "Access is denied", source, None, target)
        os.replace(source, target)
    return replace, attempts


def test_windows_replace_waits_for_a_record_held_open(store, monkeypatch):
    store.save("Intake", OLD)
    replace, attempts = replace_held_open(4)
    monkeypatch.setattr(store, "os", StandInOs(name="nt", replace=replace))
    assert store.save("Intake", NEW, True) is True
    assert store.load("Intake") == NEW
    # It paused between the attempts (the give-up test shows that the pauses grow).
    assert len(attempts) == 5 and attempts[-1] - attempts[0] >= 0.015, attempts
    assert everything_below(store.ROOTDIR) == ["cache", "saved_descriptors", "templates", "templates/Intake.pkl"]


def test_windows_replace_gives_up_after_about_a_second(store, monkeypatch):
    store.save("Intake", OLD)
    replace, attempts = replace_held_open(10 ** 6)
    monkeypatch.setattr(store, "os", StandInOs(name="nt", replace=replace))
    with pytest.raises(PermissionError) as raised:
        store.save("Intake", NEW, True)
    assert raised.value.filename == record_file(store)
    assert 0.5 < attempts[-1] - attempts[0] < 3 and len(attempts) < 20, attempts
    assert store.load("Intake") == OLD
    assert everything_below(store.ROOTDIR) == ["cache", "saved_descriptors", "templates", "templates/Intake.pkl"]


def test_replace_is_not_retried_off_windows(store, monkeypatch):
    store.save("Intake", OLD)
    replace, attempts = replace_held_open(1)
    monkeypatch.setattr(store, "os", StandInOs(replace=replace))
    with pytest.raises(PermissionError):
        store.save("Intake", NEW, True)
    assert len(attempts) == 1
