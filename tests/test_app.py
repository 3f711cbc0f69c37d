"""End-to-end tests: run ``python -m Scrivlo`` and drive its window with real X input through xdotool.

The application keeps its records beside its own files, so each test runs a copy of the installed
package from a temporary folder.
"""
import os
import pickle
import shutil
import subprocess
import importlib.util
import sys
import tempfile
import time
import unittest

import Scrivlo
import speech_support
from tk_support import LABELS, display_problem, new_library

XDOTOOL = shutil.which("xdotool")
# xdotool sends every Alt as the first Alt key of the modifier map (Alt_L);
# xte sends the keycode of the keysym asked for.
XTE = shutil.which("xte")
TIMEOUT = 20

# Keyboard traversal order of the panel, from the frame that holds the focus at start:
# the seven entries, ADD, the seven lists, the delete button.
TABS_TO_FIRST_ENTRY = 1
TABS_FROM_ENTRY_TO_ADD = 7
TABS_FROM_ADD_TO_FIRST_LIST = 1
TABS_FROM_FIRST_LIST_TO_DELETE = 7


class InstalledCopy:
    """A copy of the installed package, without its records, in a new temporary folder."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="scrivlo-app-")
        self.site = os.path.join(self.folder, "site")
        shutil.copytree(os.path.dirname(os.path.abspath(Scrivlo.__file__)), os.path.join(self.site, "Scrivlo"),
                        ignore=shutil.ignore_patterns("templates", "saved_descriptors", "cache", "__pycache__"))
        self.env = dict(os.environ, PYTHONPATH=self.site)
        self.library_path = os.path.join(self.site, "Scrivlo", "saved_descriptors", "Descriptors.pkl")

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run(self, *args, env=None):
        return subprocess.run((sys.executable,) + args, env=env or self.env, cwd=self.folder,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=60)

    def read_library(self):
        try:
            with open(self.library_path, "rb") as file:
                return pickle.load(file)
        except (FileNotFoundError, EOFError):
            return None


class NoDisplayTest(unittest.TestCase):
    def test_exits_2_with_one_line_and_no_traceback(self):
        copy = InstalledCopy()
        self.addCleanup(copy.remove)
        env = dict(copy.env)
        env.pop("DISPLAY", None)
        done = copy.run("-m", "Scrivlo", env=env)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("display", done.stderr)
        self.assertIn("xvfb-run python -m Scrivlo", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


class RunningApp(unittest.TestCase):
    """Base of the tests that run the application on the display and drive it with xdotool."""

    @classmethod
    def setUpClass(cls):
        if XDOTOOL is None:
            raise unittest.SkipTest("xdotool is not installed")
        reason = display_problem()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.copy = InstalledCopy()
        self.addCleanup(self.copy.remove)
        self.log = open(os.path.join(self.copy.folder, "app.log"), "w+")
        self.addCleanup(self.log.close)
        self.app = subprocess.Popen([sys.executable, "-m", "Scrivlo"], env=self.app_env(), cwd=self.copy.folder,
                                    stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_app)
        self.main = self.wait_for_window("--name", "^Scrivlo$")
        self.xdotool("windowfocus", "--sync", self.main)

    def app_env(self):
        return self.copy.env

    def stop_app(self):
        if self.app.poll() is None:
            self.app.terminate()
            self.app.wait(TIMEOUT)

    def xdotool(self, *args):
        return subprocess.run((XDOTOOL,) + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=TIMEOUT).stdout.split()

    def app_output(self):
        self.log.seek(0)
        return self.log.read()

    def wait_until(self, what, probe):
        """Return probe()'s first true result, failing after TIMEOUT seconds or when the app has ended."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self.app.poll() is None:
            found = probe()
            if found:
                return found
            time.sleep(0.05)
        self.fail("gave up waiting for {}; application output:\n{}".format(what, self.app_output()))

    def wait_for_window(self, *search):
        return self.wait_until(" ".join(search), lambda: self.xdotool("search", *search))[0]

    def wait_for_library(self, what, check=lambda library: True):
        """Return the library on disk once check(library) holds."""
        def probe():
            library = self.copy.read_library()
            return library if library and check(library) else None
        return self.wait_until(what, probe)

    def keys(self, *names):
        self.xdotool("key", "--delay", "40", *names)

    def tab(self, count, key="Tab"):
        self.keys(*[key] * count)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def pick_second_choice(self):
        """Open the focused list with Down and choose the entry below the empty placeholder."""
        self.keys("Down")
        self.wait_for_window("--onlyvisible", "--name", "^popdown$")
        self.keys("Down", "Return")



class DesktopTest(RunningApp):
    def test_runs_the_copy_and_creates_a_new_library(self):
        done = self.copy.run("-c", "import Scrivlo.ledgerbox, Scrivlo.phrasedesk as desk; "
                                   "print(Scrivlo.ledgerbox.__file__, desk.__file__)")
        self.assertTrue(all(path.startswith(self.copy.site) for path in done.stdout.split()), done.stdout)
        library = self.wait_for_library("the new library")
        self.assertEqual(list(library), LABELS)
        self.assertEqual(library, {label: [""] for label in LABELS})

    def test_add_pick_and_delete(self):
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("Reviewed goals")
        self.tab(1)
        self.type("CBT {thought} records")
        self.tab(TABS_FROM_ENTRY_TO_ADD - 1)
        self.keys("space")
        self.wait_for_library("ADD", lambda library: library[LABELS[1]] == ["", "CBT {thought} records"])
        self.assertEqual(self.copy.read_library()[LABELS[0]], ["", "Reviewed goals"])

        # A pick loads the text into its field: extend it there and add the longer text.
        self.tab(TABS_FROM_ADD_TO_FIRST_LIST)
        self.pick_second_choice()
        self.tab(TABS_FROM_ENTRY_TO_ADD + TABS_FROM_ADD_TO_FIRST_LIST, "shift+Tab")
        self.keys("End")
        self.type(" again")
        self.tab(TABS_FROM_ENTRY_TO_ADD)
        self.keys("space")
        self.wait_for_library("the second ADD",
                              lambda library: library[LABELS[0]] == ["", "Reviewed goals", "Reviewed goals again"])

        self.tab(TABS_FROM_ADD_TO_FIRST_LIST)
        self.pick_second_choice()
        self.tab(TABS_FROM_FIRST_LIST_TO_DELETE)
        self.keys("space")
        confirmation = self.wait_until("the confirmation window",
                                       lambda: set(self.xdotool("search", "--class", "^Tk$")) - {self.main})
        window = confirmation.pop()
        self.xdotool("windowfocus", "--sync", window)
        self.keys("Tab", "space")
        library = self.wait_for_library("YES", lambda library: library[LABELS[0]] == ["", "Reviewed goals again"])
        self.assertEqual(library[LABELS[1]], ["", "CBT {thought} records"])
        self.wait_until("the confirmation window to close",
                        lambda: window not in self.xdotool("search", "--class", "^Tk$"))
        self.assertEqual(self.app_output(), "")


class Dictation(RunningApp):
    """Left Alt in the running application, with a recording as the default ALSA microphone."""

    recording = "goforward.raw"
    spoken = "go forward ten meters"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if XTE is None:
            raise unittest.SkipTest("xte is not installed")
        cls.recording_path = speech_support.speech_dir() / cls.recording
        if not importlib.util.find_spec("pocketsphinx"):
            raise unittest.SkipTest("no speech engine on this interpreter")

    def app_env(self):
        self.captured = os.path.join(self.copy.folder, "captured.raw")
        home = speech_support.alsa_home(self.copy.folder, self.recording_path, self.captured)
        env = dict(self.copy.env, HOME=str(home))
        for name in ("SCRIVLO_DICTATION_FILE", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        return env

    def dictate(self):
        """Press left Alt and wait until the recogniser has started to capture.

        The recogniser handles pending events once, when it starts listening;
        keys sent before that would be handled ahead of the dictated text. ALSA's
        file plugin copies what is captured into a file, which tells when.
        """
        if os.path.exists(self.captured):
            os.remove(self.captured)
        self.keys("Alt_L")
        self.wait_until("the capture to start",
                        lambda: os.path.exists(self.captured) and os.path.getsize(self.captured) > 0)

    def added(self, position):
        """Press ADD from the entry at position and return the library once it holds the new text."""
        self.tab(TABS_FROM_ENTRY_TO_ADD - position)
        self.keys("space")
        return self.wait_for_library("ADD", lambda library: len(library[LABELS[position]]) > 1)



class DictationTest(Dictation):
    def test_inserts_at_the_cursor_and_gives_the_focus_back(self):
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("AB")
        self.keys("Left")
        self.dictate()
        # The second press inserts where the first one left the cursor; the
        # typed X lands there too, because the entry has the focus again.
        # Each dictation follows a letter, so each starts with a space.
        self.dictate()
        self.type("X")
        library = self.added(0)
        self.assertEqual(library[LABELS[0]], ["", "A" + (" " + self.spoken) * 2 + "XB"])
        self.assertEqual(self.app_output(), "")

    def test_dictation_off_a_text_field_goes_nowhere(self):
        self.wait_for_library("the new library")
        self.dictate()  # the focus is still on the panel's frame
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("AB")
        self.keys("Left")
        subprocess.run([XTE, "key Alt_R"], check=True, timeout=TIMEOUT)
        self.type("X")
        self.tab(TABS_FROM_ENTRY_TO_ADD)
        self.dictate()  # on the ADD button, which keeps the focus
        self.keys("space")
        library = self.wait_for_library("ADD", lambda library: len(library[LABELS[0]]) > 1)
        self.assertEqual(library, dict(new_library(), **{LABELS[0]: ["", "AXB"]}))
        self.assertEqual(self.app_output(), "")


class SilentDictationTest(Dictation):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="scrivlo-silence-")
        self.addCleanup(shutil.rmtree, folder)
        self.recording_path = os.path.join(folder, "silence.raw")
        with open(self.recording_path, "wb") as file:
            file.write(speech_support.noise(2, 30))
        super().setUp()

    def test_nothing_heard_inserts_nothing(self):
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("AB")
        self.keys("Left")
        self.dictate()
        self.type("X")
        self.assertEqual(self.added(0)[LABELS[0]], ["", "AXB"])
        self.assertEqual(self.app_output(), "")


if __name__ == "__main__":
    unittest.main()
