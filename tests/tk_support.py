"""Helpers shared by the Tk tests: the display probe, a main window per test class, panels built in it."""
import tkinter
import unittest
from tkinter import ttk
from unittest import mock

from Scrivlo import phrasedesk
from Scrivlo.phrasedesk import ChartDescriptor
from store_support import LABELS, TemporaryStore, new_library  # noqa: F401  (the Tk tests import them here)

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
    """Skip the calling test, test class or fixture when there is no display."""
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


def new_frame(root):
    """A new frame packed in root, to hold a panel."""
    frame = ttk.Frame(root)
    frame.pack()
    return frame


def make_panel(root, frame=None, panel_class=ChartDescriptor):
    """Build a panel in frame (by default a new frame of root) and let Tk draw it."""
    panel = panel_class(new_frame(root) if frame is None else frame, root)
    root.update()
    return panel


def child_with_text(parent, text):
    matches = [child for child in parent.winfo_children() if "text" in child.keys() and str(child.cget("text")) == text]
    assert len(matches) == 1, (text, matches)
    return matches[0]


def pick(combobox, text):
    """Choose text from a combobox's list as a click in its drop-down would."""
    combobox.current(combobox.cget("values").index(text))
    combobox.event_generate("<<ComboboxSelected>>")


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

    def make_panel(self, panel_class=ChartDescriptor, frame=None):
        return make_panel(self.root, frame, panel_class)

    @staticmethod
    def widgets_state(panel):
        """What the panel's fields and lists show, and the lists' choices."""
        return ([entry.get() for entry in panel.descriptor_entries],
                [combobox.get() for combobox in panel.saved_descriptors],
                [combobox.cget("values") for combobox in panel.saved_descriptors])

    def collect_confirmation_windows(self, report=True):
        """Keep the main windows that the panel opens (phrasedesk.Tk) in windows, reporting their
        callback errors to this test unless report is false, and close them after it."""
        self.windows = []

        def new_window():
            window = tkinter.Tk()
            if report:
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
