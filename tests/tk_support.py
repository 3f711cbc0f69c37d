"""Helpers shared by the Tk tests: the display probe and a temporary record store."""
import os
import pickle
import shutil
import tempfile
import tkinter
import unittest
from unittest import mock

from Scrivlo import ledgerbox, phrasedesk

# The seven categories, in the order the panel lists them and the library keys them.
LABELS = ["Focus of Session", "Interventions Used", "Progress", "Risk Assessment", "Actions Taken", "Plan",
          "General"]

RECORD_FOLDERS = ("templates", "saved_descriptors", "cache")

_probe = {}


def display_problem():
    """Return why Tk cannot open a window here, or None; the probe runs once per process."""
    if "reason" not in _probe:
        try:
            root = tkinter.Tk()
            root.withdraw()
            root.update()
            root.destroy()
            _probe["reason"] = None
        except tkinter.TclError as error:
            _probe["reason"] = "Tk cannot open a window here: {}".format(error)
    return _probe["reason"]


def require_display():
    """Skip the calling test module or class when there is no display."""
    reason = display_problem()
    if reason:
        raise unittest.SkipTest(reason)


def destroy_main_window(root):
    """Destroy root so that Tk forgets its focus too.

    Tk 8.6 keeps a display-wide pointer to the focus window that survives the
    destruction of a main window whose own record of the focus has drifted
    from it; the next "focus -force" in another main window then reads freed
    memory. Forcing the focus onto root just before it goes makes both agree.
    """
    root.focus_force()
    root.destroy()


def new_library(lists=None):
    """Return a descriptor library of empty placeholders, with the lists given by category position."""
    library = {label: [""] for label in LABELS}
    for position, descriptors in (lists or {}).items():
        library[LABELS[position]] = descriptors
    return library


class TemporaryStore:
    """Point the store at a new temporary base folder with the three record folders, and back."""

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="scrivlo-test-")
        for name in RECORD_FOLDERS:
            os.mkdir(os.path.join(self.folder, name))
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


class MainWindowCase(unittest.TestCase):
    """One main window per class; each test gets a temporary store holding library() and collects
    the errors that Tk callbacks raise in reported."""

    @classmethod
    def setUpClass(cls):
        require_display()
        cls.root = tkinter.Tk()

    @classmethod
    def tearDownClass(cls):
        destroy_main_window(cls.root)
        del cls.root

    def library(self):
        return new_library()

    def setUp(self):
        self.store = TemporaryStore().__enter__()
        self.addCleanup(self.store.__exit__)
        self.store.write_library(self.library())
        self.reported = []
        self.root.report_callback_exception = self.report

    def tearDown(self):
        for child in list(self.root.children.values()):
            child.destroy()
        self.root.unbind("<Alt_L>")
        self.root.update()
        del self.root.report_callback_exception

    def report(self, exc_type, error, traceback):
        self.reported.append(error)

    def collect_confirmation_windows(self):
        """Keep the main windows that the panel opens (phrasedesk.Tk) in windows, reporting their
        callback errors to this test, and close them after it."""
        self.windows = []

        def new_window():
            window = tkinter.Tk()
            window.report_callback_exception = self.report
            self.windows.append(window)
            return window

        patcher = mock.patch.object(phrasedesk, "Tk", new_window)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.addCleanup(self.close_windows)

    def close_windows(self):
        for window in self.windows:
            try:
                window.destroy()
            except tkinter.TclError:
                pass  # YES has closed it already
