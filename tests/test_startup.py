"""Start-up against the records' folder: the user's data folder by default, owner-only files whatever
the umask, a folder that others may change refused before anything is unpickled, the lock before any
change, records below the package brought over, and scripts/run in the caller's folder.

Each test runs ``python -m Scrivlo`` (a copy of the installed package) in a child under umask 022,
mostly without a display: start-up has done all its work on the folder when it finds that it cannot
open a window and exits with status 2.
"""
import os
import pickle
import shutil
import stat
import subprocess
import sys
import tempfile
from unittest import mock

import pytest

from Scrivlo import app, datafolder, dialogs, lock
from store_support import RECORD_FOLDERS, dead_pid, new_library
from test_app import InstalledCopy, RunningApp
from tk_support import require_display

ROOT = os.geteuid() == 0
NOBODY = 65534
NO_DISPLAY = 2
REFUSED = 1
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Planted:
    """A record whose unpickling creates the file marker, as planted code would run."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def tree(root):
    """Every path below root, relative to it, with its mode."""
    found = {}
    for parent, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(parent, name)
            found[os.path.relpath(path, root)] = mode(path)
    return found


def write_record(path, value, raw=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(value if raw else pickle.dumps(value))


def read_record(path):
    with open(path, "rb") as file:
        return pickle.load(file)


def under_umask_022():
    os.umask(0o022)


@pytest.fixture
def copy():
    installed = InstalledCopy()
    installed.env.pop("DISPLAY", None)
    installed.env.pop(datafolder.ENVIRONMENT_VARIABLE, None)
    yield installed
    installed.remove()


def start(copy, *args, env=None, cwd=None, command=None):
    """Run the application (or command) with args under umask 022; return the finished process."""
    return subprocess.run(list(command or [sys.executable, "-m", "Scrivlo"]) + list(args), env=env or copy.env,
                          cwd=cwd or copy.folder, preexec_fn=under_umask_022, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)


# --- the user's data folder --------------------------------------------------------------------

@pytest.mark.parametrize("platform, environ, home, folder", [
    ("linux", {"XDG_DATA_HOME": "/x/data"}, "/home/ann", "/x/data/Scrivlo"),
    ("linux", {}, "/home/ann", "/home/ann/.local/share/Scrivlo"),
    # A relative or empty XDG_DATA_HOME is no valid setting; the rule says to ignore it.
    ("linux", {"XDG_DATA_HOME": "data"}, "/home/ann", "/home/ann/.local/share/Scrivlo"),
    ("linux", {"XDG_DATA_HOME": ""}, "/home/ann", "/home/ann/.local/share/Scrivlo"),
    ("freebsd12", {}, "/home/ann", "/home/ann/.local/share/Scrivlo"),
    ("darwin", {"XDG_DATA_HOME": "/x/data"}, "/Users/ann", "/Users/ann/Library/Application Support/Scrivlo"),
    ("win32", {"LOCALAPPDATA": "C:\\Users\\ann\\AppData\\Local", "XDG_DATA_HOME": "/x/data"}, "C:\\Users\\ann",
     "C:\\Users\\ann\\AppData\\Local\\Scrivlo"),
    ("win32", {}, "C:\\Users\\ann", "C:\\Users\\ann\\AppData\\Local\\Scrivlo"),
])
def test_user_data_folder_of_each_platform(platform, environ, home, folder):
    assert datafolder.user_data_folder(platform, environ, home) == folder


@pytest.mark.parametrize("xdg_data_home", [None, "xdg"])
def test_default_folder_is_the_users_own_and_owner_only(copy, xdg_data_home):
    home = os.path.join(copy.folder, "home")
    os.mkdir(home)
    env = dict(copy.env, HOME=home)
    env.pop("XDG_DATA_HOME")
    if xdg_data_home:
        env["XDG_DATA_HOME"] = os.path.join(home, xdg_data_home)
    folder = os.path.join(env.get("XDG_DATA_HOME") or os.path.join(home, ".local", "share"), "Scrivlo")
    done = start(copy, env=env)
    assert done.returncode == NO_DISPLAY, done.stderr
    relative = os.path.relpath(folder, home)
    parts = relative.split(os.sep)
    # Every folder made on the way is owner-only, as the parents of the data folder should be.
    wanted = {os.path.join(*parts[:depth]): 0o700 for depth in range(1, len(parts) + 1)}
    wanted.update({os.path.join(relative, name): 0o700 for name in RECORD_FOLDERS})
    wanted[os.path.join(relative, "scrivlo.lock")] = 0o600
    assert tree(home) == wanted
    help_text = start(copy, "--help", env=env).stdout
    assert folder in help_text.splitlines()[-3], help_text


class OwnerOnlyFilesTest(RunningApp):
    """The real application, with a new HOME, under umask 022: what it creates is its user's alone."""

    def app_env(self):
        self.home = os.path.join(self.copy.folder, "home")
        os.mkdir(self.home)
        env = dict(self.copy.env, HOME=self.home)
        env.pop("XDG_DATA_HOME")
        self.copy.library_path = os.path.join(self.home, ".local", "share", "Scrivlo", "saved_descriptors",
                                              "Descriptors.pkl")
        self.addCleanup(os.umask, os.umask(0o022))
        return env

    def test_folders_700_and_files_600(self):
        self.wait_for_library("the new library")
        self.quit_app()
        folder = os.path.join(self.home, ".local", "share", "Scrivlo")
        created = tree(folder)
        for name in ("saved_descriptors/Descriptors.pkl", "cache/cache.pkl", "scrivlo.lock"):
            self.assertIn(name, created)
        for name, found in created.items():
            wanted = 0o700 if os.path.isdir(os.path.join(folder, name)) else 0o600
            self.assertEqual(found, wanted, "{} is {:o}".format(name, found))
        self.assertEqual(mode(folder), 0o700)

    def test_export_is_owner_only(self):
        self.wait_for_library("the new library")
        self.keys("ctrl+n")
        self.type("Calm")
        self.keys("ctrl+e")
        self.dialog("export note")
        exported = os.path.join(self.copy.folder, "exported.txt")
        self.keys("End", "shift+Home")
        self.type(exported)
        self.keys("Return")
        self.wait_until("the export", lambda: os.path.exists(exported) and os.path.getsize(exported))
        self.assertEqual(mode(exported), 0o600)


# --- a folder that others may change -----------------------------------------------------------

def chmod(mode_bits):
    def change(path):
        os.chmod(path, mode_bits)
    change.__name__ = "chmod {:o}".format(mode_bits)
    return change


def chown(path):
    os.chown(path, NOBODY, NOBODY)


# Which path is changed, how, and whether the fix that the refusal names is chmod.
UNTRUSTED = [("", chmod(0o770), True), ("", chmod(0o702), True), ("saved_descriptors", chmod(0o757), True),
             ("saved_descriptors/Descriptors.pkl", chmod(0o620), True), ("templates/Intake.pkl", chmod(0o606), True),
             ("cache/cache.pkl", chmod(0o660), True)]
# Only root can give a file to another user.
if ROOT:
    UNTRUSTED += [("", chown, False), ("templates", chown, False), ("saved_descriptors/Descriptors.pkl", chown, False)]


def planted_folder(copy):
    """A data folder whose every record creates a marker file when unpickled; return it and the marker."""
    marker = os.path.join(copy.folder, "code ran")
    for record in ("saved_descriptors/Descriptors.pkl", "templates/Intake.pkl", "cache/cache.pkl"):
        write_record(os.path.join(copy.data, record), Planted(marker))
    for path in [copy.data] + [os.path.join(copy.data, name) for name in RECORD_FOLDERS]:
        os.chmod(path, 0o700)
    return copy.data, marker


@pytest.mark.parametrize("changed, change, fix_is_chmod", UNTRUSTED,
                         ids=["{} {}".format(row[1].__name__, row[0] or "folder") for row in UNTRUSTED])
def test_folder_others_may_change_is_refused_before_anything_is_unpickled(copy, changed, change, fix_is_chmod):
    data, marker = planted_folder(copy)
    path = os.path.join(data, changed) if changed else data
    change(path)
    done = start(copy, "--data", data)
    assert done.returncode == REFUSED, done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert path in done.stderr
    assert ("chmod -R go-w " + data in done.stderr) == fix_is_chmod, done.stderr
    assert not os.path.exists(marker), "a record was unpickled"


def test_refusal_shows_a_dialog_where_there_is_a_window(copy):
    require_display()
    data, marker = planted_folder(copy)
    os.chmod(data, 0o777)
    # Past the refusal the application would open its window: here it stops at the library check.
    with mock.patch.object(dialogs, "error") as error, mock.patch("sys.stderr"), \
            mock.patch.object(app, "open_library", return_value=NO_DISPLAY):
        assert app.main(["--data", data]) == REFUSED
    (_, what, message), _ = error.call_args
    assert what == "folder not safe" and data in message and "chmod -R go-w" in message
    assert not os.path.exists(marker)


# --- the lock before any change; the clean-up of killed saves ------------------------------------

def test_lock_is_taken_before_any_change_and_cleanup_runs_for_a_data_folder(copy):
    templates = os.path.join(copy.data, "templates")
    os.makedirs(templates, 0o700)
    os.makedirs(os.path.join(copy.data, "saved_descriptors"), 0o700)
    os.chmod(copy.data, 0o700)
    stale = ".ledgerbox-{}-0123456789abcdef.tmp".format(dead_pid())
    kept = [".ledgerbox-{}-0123456789abcdef.tmp".format(os.getpid()),  # a live process's save
            ".ledgerbox-0{}-0123456789abcdef.tmp".format(dead_pid()),  # not the exact form a save writes
            ".ledgerbox-{}-0123456789ABCDEF.tmp".format(dead_pid()), "notes.tmp"]
    for name in [stale] + kept:
        write_record(os.path.join(templates, name), b"note text", raw=True)
    held = lock.FolderLock(copy.data)
    try:
        before = tree(copy.data)
        done = start(copy, "--data", copy.data)
        assert done.returncode == REFUSED and "already open" in done.stderr, done.stderr
        assert tree(copy.data) == before
    finally:
        held.release()
    done = start(copy, "--data", copy.data)
    assert done.returncode == NO_DISPLAY, done.stderr
    assert sorted(os.listdir(templates)) == sorted(kept)
    assert mode(os.path.join(copy.data, "cache")) == 0o700


# --- records below the package -------------------------------------------------------------------

OLD_RECORDS = {"saved_descriptors/Descriptors.pkl": new_library({0: ["", "Reviewed goals"]}),
               "templates/Intake.pkl": {"text": "Not at risk. Mood increased."},
               "templates/2024/Review.pkl": {"text": "Plan: weekly"},
               "saved_descriptors/Descriptors.damaged-20240101-000000.pkl": b"damaged",
               "cache/cache.pkl": {"window": {"note": "Intake"}}}


def plant_old_records(copy, extra=None):
    """Put OLD_RECORDS (and extra) below the copy's package; return that folder."""
    package = os.path.join(copy.site, "Scrivlo")
    for name, value in dict(OLD_RECORDS, **(extra or {})).items():
        write_record(os.path.join(package, name), value, raw=isinstance(value, bytes))
    return package


def new_folder(copy):
    return os.path.join(copy.env["XDG_DATA_HOME"], "Scrivlo")


def test_records_below_the_package_are_brought_over_and_kept(copy):
    package = plant_old_records(copy)
    old = tree(package)
    done = start(copy)
    assert done.returncode == NO_DISPLAY, done.stderr
    news = [line for line in done.stderr.splitlines() if "copied" in line]
    assert len(news) == 1 and package in news[0] and new_folder(copy) in news[0], done.stderr
    for name, value in OLD_RECORDS.items():
        copied = os.path.join(new_folder(copy), name)
        if isinstance(value, bytes):
            with open(copied, "rb") as file:
                assert file.read() == value
        else:
            assert read_record(copied) == value == read_record(os.path.join(package, name))
        assert mode(copied) == 0o600
    assert mode(os.path.join(new_folder(copy), "templates", "2024")) == 0o700
    assert tree(package) == old
    assert not [name for name in os.listdir(os.path.join(new_folder(copy), "templates")) if name.endswith(".tmp")]
    again = start(copy)
    assert "copied" not in again.stderr and "brought over" not in again.stderr, again.stderr


@pytest.mark.parametrize("problem", ["a record that does not load", "a folder others may write"])
def test_records_that_cannot_be_brought_over_stay_and_nothing_is_copied(copy, problem):
    marker = os.path.join(copy.folder, "code ran")
    if problem == "a record that does not load":
        package = plant_old_records(copy, {"templates/Broken.pkl": b"not a pickle"})
    else:
        package = plant_old_records(copy, {"templates/Planted.pkl": Planted(marker)})
        os.chmod(os.path.join(package, "templates"), 0o777)
    old = tree(package)
    done = start(copy)
    assert done.returncode == NO_DISPLAY, done.stderr
    assert "not brought over" in done.stderr and package in done.stderr, done.stderr
    assert datafolder.record_files(new_folder(copy)) == []
    assert not [name for name in os.listdir(os.path.join(new_folder(copy), "templates")) if name.endswith(".tmp")]
    assert tree(package) == old
    assert not os.path.exists(marker)


# --- scripts/run ---------------------------------------------------------------------------------

@pytest.fixture
def run_script(copy):
    """scripts/run and lib.sh copied out, with the installed package standing in for the venv it builds."""
    scripts = os.path.join(copy.folder, "scripts")
    os.mkdir(scripts)
    shutil.copy(os.path.join(REPO, "scripts", "run"), scripts)
    shutil.copy(os.path.join(REPO, "scripts", "lib.sh"), scripts)
    venv = os.path.join(copy.folder, "venv")
    os.makedirs(os.path.join(venv, "bin"))
    os.symlink(os.path.join(os.path.dirname(sys.executable), "scrivlo"), os.path.join(venv, "bin", "scrivlo"))
    with open(os.path.join(scripts, "lib.sh"), "a") as lib:
        lib.write('\ninstall_system_packages() { :; }\nmake_venv() { echo "{}"; }\n'.replace("{}", venv))
    return os.path.join(scripts, "run")


@pytest.mark.parametrize("args, variable", [(["--data", "mine"], None), ([sys.executable, "--data", "mine"], None),
                                            ([], "mine")])
def test_run_script_keeps_the_callers_folder(copy, run_script, args, variable):
    caller = os.path.join(copy.folder, "caller")
    # A package of the same name where the caller stands must not shadow the installed one.
    write_record(os.path.join(caller, "Scrivlo", "__init__.py"), b"raise ImportError('shadowed')", raw=True)
    env = dict(copy.env)
    env.pop("PYTHONPATH")
    if variable:
        env[datafolder.ENVIRONMENT_VARIABLE] = variable
    done = start(copy, *args, env=env, cwd=caller, command=["bash", run_script])
    assert done.returncode == NO_DISPLAY, done.stderr
    assert sorted(os.listdir(os.path.join(caller, "mine"))) == sorted(RECORD_FOLDERS + ("scrivlo.lock",))

