"""What the tests of the store, the panel and the application share, none of it needing a display:
the categories, a temporary record store, and the process facts that the leak and clean-up tests read."""
import os
import pickle
import shutil
import tempfile

from Scrivlo import ledgerbox

# The seven categories, in the order the panel lists them and the library keys them.
LABELS = ["Focus of Session", "Interventions Used", "Progress", "Risk Assessment", "Actions Taken", "Plan",
          "General"]

# The store's record folders, by folder number.
RECORD_FOLDERS = ("templates", "saved_descriptors", "cache")


def new_library(lists=None):
    """Return a descriptor library of empty placeholders, with the lists given by category position."""
    library = {label: [""] for label in LABELS}
    for position, descriptors in (lists or {}).items():
        library[LABELS[position]] = descriptors
    return library


def make_record_folders(root):
    """Create the record folders in root; return root."""
    for folder in RECORD_FOLDERS:
        os.mkdir(os.path.join(str(root), folder))
    return root


def new_store_folder(parent=None):
    """Return a new temporary folder (in parent, or the system's) holding the record folders."""
    return make_record_folders(tempfile.mkdtemp(prefix="scrivlo-test-", dir=parent))


class TemporaryStore:
    """Point the store at a new temporary folder with the record folders, and back; the folder goes then."""

    def __init__(self, parent=None):
        self.parent = parent

    def __enter__(self):
        self.folder = new_store_folder(self.parent)
        self.saved_rootdir = ledgerbox.ROOTDIR
        ledgerbox.ROOTDIR = self.folder
        return self

    def __exit__(self, *exc_info):
        ledgerbox.ROOTDIR = self.saved_rootdir
        shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def library_path(self):
        return os.path.join(self.folder, "saved_descriptors", "Descriptors.pkl")

    def write_library(self, library):
        with open(self.library_path, "wb") as file:
            pickle.dump(library, file)

    def read_library(self):
        with open(self.library_path, "rb") as file:
            return pickle.load(file)

    def library_bytes(self):
        """Return the record file's bytes, or None when there is no file."""
        try:
            with open(self.library_path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return None


def dead_pid():
    """A pid above the kernel's limit, which no running process can have (a reaped child's pid can
    be handed out again at any moment)."""
    with open("/proc/sys/kernel/pid_max") as pid_max:
        return int(pid_max.read()) + 1


def resident_bytes():
    """Return the process's resident set size, or None where /proc does not tell it."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return None
