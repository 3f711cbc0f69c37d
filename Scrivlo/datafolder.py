"""Where the records live: the user's own data folder, or one that the user names.

    folder_from(option)        the folder named by --data or by SCRIVLO_DATA, or None (the default)
    user_data_folder()         the per-user data folder of this platform, the default
    package_folder()           the folder below the installed package where the store keeps records by default
    create(folder)             create folder, owner-only, when it is missing
    point_store(folder)        make the store keep its records in folder
    create_record_folders()    create the store's missing record folders, owner-only
    use(folder)                the two above, for tools and benchmarks that keep records of their own
    remove_stale_temps()       remove the temporary files that killed saves left in the record folders
    record_files(root)         every record below the record folders of root
    bring_over(old, new)       copy the records of old into new, which holds none, and check the copies
    record_path(name, n)       the file of the record name in record folder n
    personal_words()           the file of the words the user added to the spelling dictionary

A folder that the application creates is readable and writable by its owner alone: the records are
health records.
"""
import binascii
import ntpath
import os
import pickle
import posixpath
import re
import sys

from Scrivlo import ledgerbox

ENVIRONMENT_VARIABLE = "SCRIVLO_DATA"
APP_FOLDER = "Scrivlo"
OWNER_ONLY = 0o700
RECORD_SUFFIX = ".pkl"
LIBRARY_FILE = "Descriptors" + RECORD_SUFFIX
# The temporary file a save writes beside its record before renaming it over the record.
STORE_TEMP = re.compile(r"\.ledgerbox-([1-9][0-9]{0,9})-[0-9a-f]{16}\.tmp\Z")
# The names that library.move_aside gives a damaged library: kept as they are, never unpickled.
# One word a line, beside the record folders: plain text, never unpickled.
PERSONAL_WORDS = "personal-words.txt"
MOVED_ASIDE = re.compile(r"Descriptors\.damaged-.*\.pkl\Z")


class NotBroughtOver(Exception):
    """The records below the package could not be copied into the data folder as they are."""


def folder_from(option):
    """Return the record root the user asked for: option, else $SCRIVLO_DATA, else None (the default)."""
    return option or os.environ.get(ENVIRONMENT_VARIABLE) or None


def user_data_folder(platform=None, environ=None, home=None):
    """Return the per-user data folder: %LOCALAPPDATA%\\Scrivlo on Windows, ~/Library/Application
    Support/Scrivlo on macOS, else $XDG_DATA_HOME/Scrivlo or ~/.local/share/Scrivlo."""
    platform = sys.platform if platform is None else platform
    environ = os.environ if environ is None else environ
    if platform.startswith("win"):
        base = environ.get("LOCALAPPDATA") or ntpath.join(home or ntpath.expanduser("~"), "AppData", "Local")
        return ntpath.join(base, APP_FOLDER)
    home = home or posixpath.expanduser("~")
    if platform == "darwin":
        return posixpath.join(home, "Library", "Application Support", APP_FOLDER)
    # The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
    base = environ.get("XDG_DATA_HOME", "")
    if not posixpath.isabs(base):
        base = posixpath.join(home, ".local", "share")
    return posixpath.join(base, APP_FOLDER)


def package_folder():
    """Return the folder of the store's module file, where ledgerbox.init() keeps the records."""
    return os.path.dirname(os.path.realpath(ledgerbox.__file__))


def _entry(folder):
    # The store writes Windows folder entries and maps their backslashes on other systems.
    return ledgerbox.DIRS[folder].replace("\\", os.sep)


def record_folders(root=None):
    """Return the paths of the store's record folders below root (default: the store's ROOTDIR)."""
    root = ledgerbox.ROOTDIR if root is None else root
    return [root + _entry(index) for index in range(len(ledgerbox.DIRS))]


def create(folder):
    """Create folder and its missing parents, owner-only, unless it exists."""
    if not os.path.isdir(folder):
        # A folder made between the test and makedirs is the one wanted; a file there raises.
        os.makedirs(folder, OWNER_ONLY, exist_ok=True)


def point_store(folder):
    ledgerbox.ROOTDIR = os.path.abspath(folder)


def create_record_folders():
    for folder in record_folders():
        create(folder)


def use(folder):
    """Point the store at folder and create its record folders. The application does more before
    it keeps records in a folder (the lock, the trust check, the clean-up); a benchmark or a
    screenshot in a temporary folder of its own needs only this."""
    point_store(folder)
    create_record_folders()


def remove_stale_temps():
    """Remove the temporary files of killed saves from the record folders, as ledgerbox.init() does for
    its own folder: only names of the exact form a save writes, whose process no longer runs. Files
    that cannot be removed stay for a later start."""
    for folder in record_folders():
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            match = STORE_TEMP.match(name)
            if match and not _running(int(match.group(1))):
                try:
                    os.remove(os.path.join(folder, name))
                except OSError:
                    pass


def _running(pid):
    # This process's own file belongs to a save on another thread.
    if pid == os.getpid():
        return True
    if os.name == "nt":
        # Without ctypes there is no check whether a process runs: keeping every file never removes a
        # save under way.
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    except OverflowError:  # a pid beyond what the system can hold names no process
        return False
    return True


def record_files(root):
    """Return the path, relative to root, of every record below root's record folders (sub-folders of
    the notes' folder included), in a stable order."""
    found = []
    for folder in record_folders(root):
        for parent, folders, files in os.walk(folder):
            folders.sort()
            found.extend(os.path.relpath(os.path.join(parent, name), root)
                         for name in sorted(files) if name.endswith(RECORD_SUFFIX))
    return found


def _copy_owner_only(source, target):
    """Copy the file source to the new file target, created owner-only, and flush it to disk."""
    with open(source, "rb") as file:
        data = file.read()
    descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o600)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())


def _load(path):
    with open(path, "rb") as file:
        return pickle.load(file)


def _check_copy(source, copy):
    """Raise NotBroughtOver unless the copy unpickles, and for the library, unless it equals source's."""
    if MOVED_ASIDE.match(os.path.basename(source)):
        return  # a damaged library that was set aside: kept byte for byte, as it was
    try:
        copied = _load(copy)
    except Exception as error:  # unpickling raises whatever the bytes lead it to
        raise NotBroughtOver("{} does not load ({}: {})".format(source, type(error).__name__, error)) from None
    if os.path.basename(source) == LIBRARY_FILE and copied != _load(source):
        raise NotBroughtOver("the copy of the library {} differs from it".format(source))


def bring_over(old, new):
    """Copy every record below old's record folders to the same place below new, created owner-only, and
    check each copy; return how many records were copied. old keeps its records.

    new must hold no records, and both folders must have passed the trust check: checking a copy
    unpickles it. A copy that fails its check raises NotBroughtOver and leaves new without any of the
    copies; the staged copies have the names of the store's temporary files, so that if this process is
    killed, the next start removes them.
    """
    staged = []
    try:
        for relative in record_files(old):
            source, target = os.path.join(old, relative), os.path.join(new, relative)
            # In the record folder itself, even for a record in a sub-folder: the clean-up looks there.
            temporary = os.path.join(new, relative.split(os.sep)[0], ".ledgerbox-{}-{}.tmp".format(
                os.getpid(), binascii.hexlify(os.urandom(8)).decode("ascii")))
            staged.append((temporary, target))
            _copy_owner_only(source, temporary)
            _check_copy(source, temporary)
        for temporary, target in staged:
            create(os.path.dirname(target))
            os.replace(temporary, target)
    except BaseException:
        for temporary, _ in staged:
            try:
                os.remove(temporary)
            except OSError:
                pass
        raise
    return len(staged)


def record_path(name, folder):
    """Return the path of the file that holds the record name in record folder index folder."""
    return ledgerbox.ROOTDIR + _entry(folder) + name + ".pkl"


def personal_words():
    """Return the path of the file that holds the words the user added to the spelling dictionary."""
    return os.path.join(ledgerbox.ROOTDIR, PERSONAL_WORDS)
