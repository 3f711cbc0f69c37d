"""Tests of the record store: paths, record files, init and the crash-safe save."""
import builtins
import errno
import io
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
from hypothesis import settings, stateful, strategies

from Scrivlo import ledgerbox
from store_support import TemporaryStore, dead_pid, make_record_folders

STORE_NAMES = {
    "pickle", "Path", "os", "ROOTDIR", "DIRS", "init", "save", "load", "delete",
    "saved_templates", "save_cache", "load_cache", "load_data_cache", "load_from_dict",
}
LIBRARY = {"Focus of Session": ["", "anxiety"], "Plan": ["", "review in two weeks"]}


def folder_files(root):
    """Every file below root, as sorted paths relative to it."""
    found = []
    for top, _, names in os.walk(str(root)):
        found.extend(os.path.relpath(os.path.join(top, name), str(root)) for name in names)
    return sorted(found)


def record_file(store, name, folder="templates"):
    return pathlib.Path(store.ROOTDIR, folder, name + ".pkl")


class RecordingPath:
    """Stands in for pathlib.Path and remembers every path it is asked about."""

    asked = []

    def __init__(self, path):
        self.path = path
        RecordingPath.asked.append(path)

    def exists(self):
        return os.path.exists(self.path)


@pytest.fixture
def recorded_paths(monkeypatch):
    RecordingPath.asked = []
    monkeypatch.setattr(ledgerbox, "Path", RecordingPath)
    return RecordingPath.asked


@pytest.fixture
def open_files(monkeypatch):
    """Every file that the store opens through the builtin open, to check that each is closed."""
    opened = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        file = real_open(*args, **kwargs)
        opened.append(file)
        return file

    monkeypatch.setattr(builtins, "open", tracking_open)
    return opened


def test_installed_extension_module_is_tested():
    assert ledgerbox.__file__.endswith((".so", ".pyd")), ledgerbox.__file__
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    assert not os.path.realpath(ledgerbox.__file__).startswith(os.path.join(here, "Scrivlo"))


def test_loading_binds_only_the_store_names():
    public = {name for name in vars(ledgerbox) if not name.startswith("_")}
    assert public == STORE_NAMES
    assert ledgerbox.pickle is pickle
    assert ledgerbox.Path is pathlib.Path
    assert ledgerbox.os is os
    assert ledgerbox.DIRS == ["\\templates\\", "\\saved_descriptors\\", "\\cache\\"]


def test_loading_touches_no_file_and_init_uses_the_module_folder(tmp_path):
    """A copy of the module loaded from an empty folder: nothing appears until init."""
    shutil.copy(ledgerbox.__file__, str(tmp_path))
    script = textwrap.dedent("""
        import importlib.util, os, sys
        path = sys.argv[1]
        module_spec = importlib.util.spec_from_file_location("ledgerbox", path)
        store = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(store)
        print(repr(store.ROOTDIR), sorted(os.listdir(os.path.dirname(path))))
        store.init()
        print(store.ROOTDIR)
    """)
    copy = os.path.join(str(tmp_path), os.path.basename(ledgerbox.__file__))
    out = subprocess.check_output([sys.executable, "-c", script, copy], universal_newlines=True)
    before, after = out.splitlines()
    assert before == repr("") + " " + repr([os.path.basename(copy)])
    assert after == os.path.realpath(str(tmp_path))
    assert sorted(os.listdir(str(tmp_path))) == sorted([os.path.basename(copy), "cache", "saved_descriptors", "templates"])


def test_record_path_before_init(monkeypatch, recorded_paths):
    monkeypatch.setattr(ledgerbox, "ROOTDIR", "")
    assert ledgerbox.load("Intake") is False
    assert recorded_paths == ["/templates/Intake.pkl"]


@pytest.mark.parametrize("name, folder, expected", [
    ("Intake", 0, "templates/Intake.pkl"),
    ("Intake.short", 0, "templates/Intake.short.pkl"),
    ("Descriptors", 1, "saved_descriptors/Descriptors.pkl"),
    ("cache", 2, "cache/cache.pkl"),
    ("x", -1, "cache/x.pkl"),
    ("x", -3, "templates/x.pkl"),
    ("with space", 1, "saved_descriptors/with space.pkl"),
    ("", 0, "templates/.pkl"),
    ("..", 0, "templates/...pkl"),
])
def test_record_path(store, name, folder, expected):
    assert store.save(name, [name], False, folder) is True
    assert folder_files(store.ROOTDIR) == [expected]
    assert store.load(name, folder) == [name]


def test_rebinding_rootdir_and_dirs_redirects_later_calls(store, tmp_path):
    other = tmp_path / "other"
    (other / "elsewhere").mkdir(parents=True)
    store.ROOTDIR = str(other)
    store.DIRS[0] = "\\elsewhere\\"
    store.save("Intake", 1)
    assert (other / "elsewhere" / "Intake.pkl").exists()


def test_save_writes_the_default_pickle(store):
    assert store.save("Descriptors", LIBRARY, True, 1) is True
    assert record_file(store, "Descriptors", "saved_descriptors").read_bytes() == pickle.dumps(LIBRARY)
    assert store.load("Descriptors", 1) == LIBRARY


def test_save_refuses_only_override_false_itself(store):
    store.save("Intake", "old")
    old = record_file(store, "Intake").read_bytes()
    assert store.save("Intake", "new") is False
    assert store.save("Intake", "new", override=False) is False
    assert record_file(store, "Intake").read_bytes() == old
    for override in (True, 1, 0, None, ""):
        assert store.save("Intake", ("new", override), override) is True, override
        assert store.load("Intake") == ("new", override)


@pytest.mark.parametrize("stored", [False, None, 0, "", {}])
def test_load_returns_falsy_records_as_stored(store, stored):
    store.save("Intake", stored)
    loaded = store.load("Intake")
    assert loaded == stored and type(loaded) is type(stored)


def test_load_and_delete_of_missing_record(store):
    assert store.load("Intake") is False
    assert store.delete("Intake") is True
    store.save("Intake", 1)
    assert store.delete("Intake") is True
    assert store.load("Intake") is False
    assert folder_files(store.ROOTDIR) == []


# Record "a" holds [0] in folder 1 only. override and folder get values that tell them apart: bound
# the other way round, each call would give another result or write another file.
@pytest.mark.parametrize("call, result, files", [
    (lambda s: s.save(name="a", contents=[1], override=False, folder=2), True,
     ["cache/a.pkl", "saved_descriptors/a.pkl"]),
    (lambda s: s.save(folder=1, override=False, contents=[1], name="a"), False, ["saved_descriptors/a.pkl"]),
    (lambda s: s.save("a", [1], folder=2), True, ["cache/a.pkl", "saved_descriptors/a.pkl"]),
    (lambda s: s.save("a", [1], override=2), True, ["saved_descriptors/a.pkl", "templates/a.pkl"]),
    (lambda s: s.load(folder=1, name="a"), [0], ["saved_descriptors/a.pkl"]),
    (lambda s: s.load("a", folder=2), False, ["saved_descriptors/a.pkl"]),
    (lambda s: s.delete("a", folder=1), True, []),
    (lambda s: s.delete(folder=2, name="a"), True, ["saved_descriptors/a.pkl"]),
    (lambda s: s.save_cache(name="x", data={"a": 1}), None, ["cache/cache.pkl", "saved_descriptors/a.pkl"]),
    (lambda s: s.load_data_cache(key="x"), "", ["cache/cache.pkl", "saved_descriptors/a.pkl"]),
    (lambda s: s.load_from_dict(key="x", diction={"x": 1}), 1, ["saved_descriptors/a.pkl"]),
])
def test_arguments_bind_by_keyword(store, call, result, files):
    store.save("a", [0], True, 1)
    assert call(store) == result
    assert folder_files(store.ROOTDIR) == files


@pytest.mark.parametrize("call", [
    lambda s: s.init(1),
    lambda s: s.save("a"),
    lambda s: s.save("a", 1, True, 0, 5),
    lambda s: s.save("a", 1, overide=True),
    lambda s: s.load(),
    lambda s: s.load("a", 0, 1),
    lambda s: s.load("a", file=0),
    lambda s: s.delete(),
    lambda s: s.saved_templates(0),
    lambda s: s.save_cache(),
    lambda s: s.load_cache(1),
    lambda s: s.load_data_cache(),
    lambda s: s.load_from_dict({}),
])
def test_wrong_arguments_raise_type_error_and_touch_nothing(store, call, recorded_paths):
    with pytest.raises(TypeError):
        call(store)
    assert recorded_paths == []
    assert folder_files(store.ROOTDIR) == []


@pytest.mark.parametrize("name, folder, error", [
    (7, 0, TypeError),
    (None, 0, TypeError),
    (b"Intake", 0, TypeError),
    ("Intake", 3, IndexError),
    ("Intake", -4, IndexError),
    ("Intake", "0", TypeError),
    ("Intake", 1.0, TypeError),
    ("a/b", 0, ValueError),
    ("a\\b", 0, ValueError),
    ("a\0b", 0, ValueError),
    ("/etc/passwd", 0, ValueError),
    ("..\\..\\x", 0, ValueError),
])
def test_bad_name_or_folder_fails_before_any_file_is_touched(store, recorded_paths, name, folder, error):
    for operation in (lambda: store.save(name, 1, True, folder),
                      lambda: store.load(name, folder),
                      lambda: store.delete(name, folder)):
        with pytest.raises(error):
            operation()
    assert recorded_paths == []
    assert folder_files(store.ROOTDIR) == []


def test_missing_record_folder(store):
    shutil.rmtree(os.path.join(store.ROOTDIR, "templates"))
    with pytest.raises(FileNotFoundError) as raised:
        store.save("Intake", 1)
    # The record, which the caller knows; not the temporary file, which it never heard of.
    assert raised.value.filename == str(record_file(store, "Intake"))
    assert store.load("Intake") is False
    assert store.delete("Intake") is True
    assert folder_files(store.ROOTDIR) == []


def test_folder_at_record_path(store):
    record_file(store, "Intake").mkdir()
    assert store.save("Intake", 1) is False
    for operation in (lambda: store.save("Intake", 1, True), lambda: store.load("Intake"),
                      lambda: store.delete("Intake")):
        with pytest.raises(OSError):
            operation()
    assert record_file(store, "Intake").is_dir()
    assert folder_files(store.ROOTDIR) == []


@pytest.mark.parametrize("content, error", [
    (b"", EOFError),
    (pickle.dumps(LIBRARY)[:-5], (pickle.UnpicklingError, EOFError)),
    (b"\x00not a pickle at all", pickle.UnpicklingError),
])
def test_damaged_record_raises_and_is_closed(store, open_files, content, error):
    record_file(store, "Intake").write_bytes(content)
    with pytest.raises(error):
        store.load("Intake")
    assert record_file(store, "Intake").read_bytes() == content
    assert open_files and all(file.closed for file in open_files)


def test_every_file_is_closed(store, open_files):
    store.save("Intake", LIBRARY)
    store.load("Intake")
    store.save_cache({"a": 1}, "x")
    store.load_data_cache("x")
    assert len(open_files) == 4 and all(file.closed for file in open_files)


def test_nothing_is_printed(store, capfd):
    store.save("Intake", LIBRARY)
    store.load("Intake")
    store.delete("Intake")
    store.saved_templates()
    store.load_data_cache("x")
    assert capfd.readouterr() == ("", "")


class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot pickle this")


def fail_fsync(monkeypatch):
    def fsync(fd):
        raise OSError(errno.EIO, "injected I/O error")
    monkeypatch.setattr(os, "fsync", fsync)


def fail_replace(monkeypatch):
    def replace(src, dst):
        raise PermissionError(errno.EACCES, "injected", dst)
    monkeypatch.setattr(os, "replace", replace)


def fail_write(monkeypatch):
    real_open = builtins.open

    class FullDisk(io.FileIO):
        def write(self, data):
            super().write(data[:len(data) // 2])
            raise OSError(errno.ENOSPC, "injected: no space left on device")

    def full_disk_open(path, mode="r", *args, **kwargs):
        if "b" in mode and mode != "rb":
            return FullDisk(path, mode.replace("b", ""))
        return real_open(path, mode, *args, **kwargs)
    monkeypatch.setattr(builtins, "open", full_disk_open)


@pytest.mark.parametrize("contents, fault, error", [
    (Unpicklable(), None, TypeError),
    ([1, lambda: None], None, (pickle.PicklingError, AttributeError)),
    ({"x": "new"}, fail_write, OSError),
    ({"x": "new"}, fail_fsync, OSError),
    ({"x": "new"}, fail_replace, PermissionError),
])
def test_failed_save_keeps_the_old_record_and_leaves_no_stray_file(store, monkeypatch, contents, fault, error):
    store.save("Intake", {"x": "old"})
    old = record_file(store, "Intake").read_bytes()
    with monkeypatch.context() as patch:
        if fault:
            fault(patch)
        with pytest.raises(error):
            store.save("Intake", contents, True)
    assert record_file(store, "Intake").read_bytes() == old
    assert folder_files(store.ROOTDIR) == ["templates/Intake.pkl"]


def test_failed_first_save_leaves_no_file(store):
    with pytest.raises(TypeError):
        store.save("Intake", Unpicklable())
    assert folder_files(store.ROOTDIR) == []


def test_saved_templates(store):
    assert store.saved_templates() == []
    root = pathlib.Path(store.ROOTDIR)
    for relative in ["templates/Intake.pkl", "templates/Intake.short.pkl", "templates/notes.txt",
                     "templates/.pkl", "templates/sub/Intake.pkl", "templates/sub/deeper/Review.pkl",
                     "saved_descriptors/Descriptors.pkl", "cache/cache.pkl"]:
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        (root / relative).write_bytes(pickle.dumps(relative))
    names = store.saved_templates()
    assert sorted(names) == sorted(["Intake", "Intake.short", "notes", ".pkl", "Intake", "Review"])
    top = names[:4]
    assert sorted(top) == sorted(["Intake", "Intake.short", "notes", ".pkl"]), "top folder first"
    assert store.load("Review") is False


def test_saved_templates_without_templates_folder(store):
    shutil.rmtree(os.path.join(store.ROOTDIR, "templates"))
    assert store.saved_templates() == []


def test_saved_templates_skips_unfinished_saves(store):
    store.save("Intake", 1)
    temp = os.path.join(store.ROOTDIR, "templates", ".ledgerbox-%d-00ff00ff00ff00ff.tmp" % os.getpid())
    open(temp, "wb").close()
    assert store.saved_templates() == ["Intake"]


def test_empty_name_record(store):
    store.save("", "blank")
    assert folder_files(store.ROOTDIR) == ["templates/.pkl"]
    assert store.load("") == "blank"
    assert store.saved_templates() == [".pkl"]
    assert store.load(".pkl") is False


def test_init_creates_the_record_folders_in_order(module_in, monkeypatch):
    made = []
    real_makedirs = os.makedirs
    monkeypatch.setattr(os, "makedirs", lambda path: made.append(path) or real_makedirs(path))
    assert ledgerbox.init() is None
    root = os.path.realpath(str(module_in))
    assert ledgerbox.ROOTDIR == root
    assert made == [root + "/templates/", root + "/saved_descriptors/", root + "/cache/"]
    made.clear()
    ledgerbox.init()
    assert made == []


def test_init_resolves_links(module_in, tmp_path, monkeypatch):
    link = tmp_path / "link"
    link.symlink_to(module_in, target_is_directory=True)
    monkeypatch.setattr(ledgerbox, "__file__", str(link / "ledgerbox.so"))
    ledgerbox.init()
    assert ledgerbox.ROOTDIR == os.path.realpath(str(module_in))


def test_init_keeps_a_file_standing_where_a_folder_belongs(module_in, monkeypatch):
    (module_in / "saved_descriptors").write_text("in the way")
    ledgerbox.init()
    assert (module_in / "saved_descriptors").read_text() == "in the way"
    assert (module_in / "cache").is_dir()
    with pytest.raises(NotADirectoryError):
        ledgerbox.save("Descriptors", {}, True, 1)


def test_init_tolerates_a_folder_created_meanwhile(module_in, monkeypatch):
    make_record_folders(module_in)

    class NeverExists(RecordingPath):
        def exists(self):
            return False
    monkeypatch.setattr(ledgerbox, "Path", NeverExists)
    ledgerbox.init()
    assert sorted(os.listdir(str(module_in))) == ["cache", "saved_descriptors", "templates"]


def test_init_failure_keeps_new_rootdir(module_in, monkeypatch):
    def makedirs(path):
        raise PermissionError(errno.EACCES, "injected", path)
    monkeypatch.setattr(os, "makedirs", makedirs)
    with pytest.raises(PermissionError):
        ledgerbox.init()
    assert ledgerbox.ROOTDIR == os.path.realpath(str(module_in))


def test_init_removes_temp_files_of_dead_processes_only(module_in):
    ledgerbox.init()
    dead = ".ledgerbox-%d-0123456789abcdef.tmp" % dead_pid()
    alive = ".ledgerbox-%d-0123456789abcdef.tmp" % os.getppid()
    for folder in ("templates", "cache"):
        for name in (dead, alive, "keep.tmp", ".ledgerbox-x.tmp"):
            (module_in / folder / name).write_bytes(b"partial")
    ledgerbox.init()
    for folder in ("templates", "cache"):
        assert sorted(os.listdir(str(module_in / folder))) == sorted([alive, "keep.tmp", ".ledgerbox-x.tmp"])


def test_killed_save_leaves_old_or_new_record(store, monkeypatch):
    """Children saving in a loop are killed at random moments; init then clears what they left."""
    script = textwrap.dedent("""
        import sys
        from Scrivlo import ledgerbox
        ledgerbox.ROOTDIR = sys.argv[1]
        library = ["descriptor %d" % i for i in range(100000)]
        generation = int(sys.argv[2])
        while True:
            ledgerbox.save("Intake", [generation] + library, True)
            sys.stdout.write("saved\\n")
            sys.stdout.flush()
            generation += 1
    """)
    monkeypatch.setattr(store, "__file__", os.path.join(store.ROOTDIR, "ledgerbox.so"))
    random = __import__("random").Random(7)
    generation = 0
    for _ in range(5):
        child = subprocess.Popen([sys.executable, "-c", script, store.ROOTDIR, str(generation)],
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"saved\n"
        time.sleep(random.uniform(0, 0.1))
        child.kill()
        child.wait()
        completed = generation + 1 + child.stdout.read().count(b"\n")
        child.stdout.close()
        loaded = store.load("Intake")
        assert len(loaded) == 100001 and loaded[0] in (completed - 1, completed)
        assert store.saved_templates() == ["Intake"]
        store.init()
        assert folder_files(store.ROOTDIR) == ["templates/Intake.pkl"]
        generation = loaded[0] + 1


class StoreMachine(stateful.RuleBasedStateMachine):
    """Random sequences of save, load and delete agree with a plain dict."""

    def __init__(self):
        super().__init__()
        self.store = TemporaryStore().__enter__()
        self.model = {}

    names = strategies.sampled_from(["Intake", "Intake.short", "", " spaced ", "Ünïcode"])
    folders = strategies.sampled_from([0, 1, 2, -1])
    contents = strategies.recursive(
        strategies.none() | strategies.booleans() | strategies.integers() | strategies.text(max_size=5),
        lambda inner: strategies.lists(inner, max_size=3) | strategies.dictionaries(strategies.text(max_size=3), inner, max_size=3),
        max_leaves=8)

    @staticmethod
    def key(name, folder):
        return name, folder % 3

    @stateful.rule(name=names, folder=folders, contents=contents, override=strategies.sampled_from([False, True, None]))
    def save(self, name, folder, contents, override):
        key = self.key(name, folder)
        expected = not (key in self.model and override is False)
        assert ledgerbox.save(name, contents, override, folder) is expected
        if expected:
            self.model[key] = contents

    @stateful.rule(name=names, folder=folders)
    def load(self, name, folder):
        assert ledgerbox.load(name, folder) == self.model.get(self.key(name, folder), False)

    @stateful.rule(name=names, folder=folders)
    def delete(self, name, folder):
        assert ledgerbox.delete(name, folder) is True
        self.model.pop(self.key(name, folder), None)

    @stateful.invariant()
    def listing_matches(self):
        templates = [os.path.splitext(name + ".pkl")[0] for name, folder in self.model if folder == 0]
        assert sorted(ledgerbox.saved_templates()) == sorted(templates)

    def teardown(self):
        self.store.__exit__()


StoreMachine.TestCase.settings = settings(max_examples=60, stateful_step_count=30, deadline=None)
test_store_agrees_with_a_dict = StoreMachine.TestCase
