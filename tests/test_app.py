"""End-to-end tests: run ``python -m Scrivlo`` and drive its window with real X input through xdotool.

Each test runs a copy of the installed package from a temporary folder, with its own user data folder. Every wait is for something the test can see (a window, the focus,
a file); the timeout only ends a test that would otherwise hang.
"""
import datetime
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
from Scrivlo import lock
import speech_support
from store_support import RECORD_FOLDERS
from tk_support import LABELS, new_library, require_display

XDOTOOL = shutil.which("xdotool")
# xdotool sends every Alt as the first Alt key of the modifier map (Alt_L);
# xte sends the keycode of the keysym asked for.
XTE = shutil.which("xte")
TIMEOUT = 120
# The longest dictation: the recogniser stops listening after 12 seconds of audio.
MAX_DICTATION_SECONDS = 12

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
                        ignore=shutil.ignore_patterns(*RECORD_FOLDERS + ("__pycache__",)))
        # The user's data folder, where the records live without --data, is the test's own.
        self.env = dict(os.environ, PYTHONPATH=self.site, XDG_DATA_HOME=os.path.join(self.folder, "share"))
        self.library_path = os.path.join(self.folder, "share", "Scrivlo", "saved_descriptors", "Descriptors.pkl")
        self.data = os.path.join(self.folder, "data")

    def use_data_folder(self):
        """Keep the records in the data folder (--data) from now on; return the option."""
        self.library_path = os.path.join(self.data, "saved_descriptors", "Descriptors.pkl")
        return ("--data", self.data)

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

    def read_note(self, title):
        try:
            with open(os.path.join(self.data, "templates", title + ".pkl"), "rb") as file:
                return pickle.load(file)
        except (FileNotFoundError, EOFError):
            return None

    def damage_library(self, data):
        os.makedirs(os.path.dirname(self.library_path))
        with open(self.library_path, "wb") as file:
            file.write(data)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.copy = InstalledCopy()
        self.addCleanup(self.copy.remove)
        self.env = dict(self.copy.env)
        self.env.pop("DISPLAY", None)

    def run_without_display(self, *args):
        done = self.copy.run("-m", "Scrivlo", *args, env=self.env)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        return done

    def test_no_display_exits_2_with_one_line(self):
        done = self.run_without_display()
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("display", done.stderr)
        self.assertIn("xvfb-run python -m Scrivlo", done.stderr)

    def test_damaged_library_without_display_exits_1_and_keeps_the_file(self):
        data = self.copy.use_data_folder()
        self.copy.damage_library(b"damaged")
        done = self.run_without_display(*data)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(self.copy.library_path, done.stderr)
        self.assertEqual(os.listdir(os.path.dirname(self.copy.library_path)), ["Descriptors.pkl"])
        with open(self.copy.library_path, "rb") as file:
            self.assertEqual(file.read(), b"damaged")

    def test_data_that_names_a_file_exits_1_with_one_line(self):
        a_file = os.path.join(self.copy.folder, "notes.txt")
        open(a_file, "w").close()
        done = self.run_without_display("--data", a_file)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(a_file, done.stderr)

    def test_data_from_the_environment(self):
        self.env["SCRIVLO_DATA"] = self.copy.data
        self.run_without_display()
        self.assertEqual(sorted(os.listdir(self.copy.data)), ["cache", "saved_descriptors", "scrivlo.lock",
                                                              "templates"])

    def test_help_from_both_commands(self):
        command = os.path.join(os.path.dirname(sys.executable), "scrivlo")
        for args in ((sys.executable, "-m", "Scrivlo", "--help"), (command, "--help")):
            with self.subTest(args=args):
                done = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("--data DIR", done.stdout)


class RunningApp(unittest.TestCase):
    """Base of the tests that run the application on the display and drive it with xdotool."""

    @classmethod
    def setUpClass(cls):
        if XDOTOOL is None:
            raise unittest.SkipTest("xdotool is not installed")
        require_display()

    # Command-line arguments of the application; data_folder runs it with --data.
    data_folder = False

    def setUp(self):
        self.copy = InstalledCopy()
        self.addCleanup(self.copy.remove)
        self.arguments = self.copy.use_data_folder() if self.data_folder else ()
        self.prepare()
        self.env = self.app_env()
        self.start_app()

    def prepare(self):
        """Set up the records before the application starts."""

    def start_app(self, wait_for_main=True):
        """Start the application; with wait_for_main, return once its main window has the focus."""
        self.log = open(os.path.join(self.copy.folder, "app.log"), "w+")
        self.addCleanup(self.log.close)
        self.app = subprocess.Popen([sys.executable, "-m", "Scrivlo"] + list(self.arguments), env=self.env,
                                    cwd=self.copy.folder, stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_app, self.app)
        if wait_for_main:
            self.main = self.focus(self.wait_for_window("--name", "^Scrivlo$"))

    def focus(self, window):
        """Give window the keyboard focus and return it once the X server reports that it has it."""
        self.xdotool("windowfocus", "--sync", window)
        self.wait_until("the focus on window {}".format(window),
                        lambda: self.xdotool("getwindowfocus") == [window])
        return window

    def quit_app(self):
        """Close the main window with its key and wait for the application to end."""
        self.keys("ctrl+q")
        self.assertEqual(self.app.wait(TIMEOUT), 0, self.app_output())

    def app_env(self):
        return self.copy.env

    @staticmethod
    def stop_app(app):
        if app.poll() is None:
            app.terminate()
            app.wait(TIMEOUT)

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
        return self.wait_until(" ".join(search), lambda: self.xdotool("search", "--onlyvisible", *search))[0]

    def wait_for_library(self, what, check=lambda library: True):
        """Return the library on disk once check(library) holds."""
        def probe():
            library = self.copy.read_library()
            return library if library and check(library) else None
        return self.wait_until(what, probe)

    def dialog(self, name):
        """Wait for the dialog titled "Scrivlo: name" and return it once it has the focus."""
        return self.focus(self.wait_for_window("--name", "^Scrivlo: {}$".format(name)))

    def wait_for_note(self, title, text):
        return self.wait_until("the note {!r}".format(title),
                               lambda: (self.copy.read_note(title) or {}).get("text") == text)

    def keys(self, *names):
        self.xdotool("key", "--delay", "40", *names)

    def tab(self, count, key="Tab"):
        self.keys(*[key] * count)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)

    def add_two_descriptors(self):
        """Type a descriptor into each of the first two fields and press ADD; the focus stays on ADD."""
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("Reviewed goals")
        self.tab(1)
        self.type("CBT {thought} records")
        self.tab(TABS_FROM_ENTRY_TO_ADD - 1)
        self.keys("space")
        self.wait_for_library("ADD", lambda library: library[LABELS[1]] == ["", "CBT {thought} records"])

    def pick_second_choice(self):
        """Open the focused list with Down and choose the entry below the empty placeholder."""
        self.keys("Down")
        self.wait_for_window("--name", "^popdown$")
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
        self.add_two_descriptors()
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
        window = self.focus(confirmation.pop())
        self.keys("Tab", "space")
        library = self.wait_for_library("YES", lambda library: library[LABELS[0]] == ["", "Reviewed goals again"])
        self.assertEqual(library[LABELS[1]], ["", "CBT {thought} records"])
        self.wait_until("the confirmation window to close",
                        lambda: window not in self.xdotool("search", "--class", "^Tk$"))
        self.assertEqual(self.app_output(), "")


class Dictation(RunningApp):
    """Left Alt in the running application, with a recording played into a pipe as the microphone."""

    recording = "goforward.raw"
    spoken = "go forward ten meters"
    # The text the tests expect is PocketSphinx's spelling; None leaves the engine of the interpreter.
    engine = "pocketsphinx"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if XTE is None:
            raise unittest.SkipTest("xte is not installed")
        cls.recording_path = speech_support.speech_dir() / cls.recording
        if not importlib.util.find_spec("pocketsphinx"):
            raise unittest.SkipTest("no speech engine on this interpreter")

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="scrivlo-microphone-")
        self.addCleanup(shutil.rmtree, folder)
        self.microphone = os.path.join(folder, "microphone")
        super().setUp()

    def app_env(self):
        env = dict(self.copy.env, SCRIVLO_DICTATION_FILE=self.microphone)
        env.pop("SCRIVLO_SPEECH_ENGINE", None)
        if self.engine:
            env["SCRIVLO_SPEECH_ENGINE"] = self.engine
        return env

    def dictate(self):
        """Press left Alt and wait until the dictation has ended and its text is in.

        Keys typed while the recogniser listens go where they are typed, and a second press during a
        dictation is ignored, so each dictation must end before the test goes on. The recording, then
        room tone as a microphone gives, is played into the pipe at the rate of speech; the recogniser
        closes the pipe once its text is back, which ends the playing.
        """
        speaker = speech_support.paced(self.microphone, speech_support.read_audio(self.recording_path)
                                       + speech_support.noise(MAX_DICTATION_SECONDS, 30))
        self.keys("Alt_L")
        speaker.join(TIMEOUT)
        self.assertFalse(speaker.is_alive(), "the dictation did not end; application output:\n"
                         + self.app_output())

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


class NoteWritingTest(Dictation):
    data_folder = True

    def test_write_save_reopen_and_export(self):
        self.add_two_descriptors()

        self.tab(TABS_FROM_ENTRY_TO_ADD - 2, "shift+Tab")
        self.type("Steady")
        self.keys("ctrl+Return")  # the field goes into the note, which takes the focus
        self.keys("ctrl+f")
        self.type("THOUGHT")
        self.keys("Return")  # the phrase goes in at the note's cursor
        self.type(". ")
        self.dictate()
        self.type(".")
        self.keys("ctrl+s")
        self.dialog("save note")
        self.type("Intake")
        self.keys("Return")
        # The dictation starts a sentence, so it starts with a capital.
        text = "Progress: Steady\nCBT {thought} records. " + self.spoken.capitalize() + "."
        self.wait_for_note("Intake", text)
        self.quit_app()

        # The restarted application shows the last note; open it anew from the list and export it.
        self.start_app()
        self.keys("ctrl+n", "ctrl+o")
        self.dialog("open note")
        self.keys("Return")
        # Keys sent before the dialog has gone would go to it rather than to the main window.
        self.wait_until("the open dialog to close",
                        lambda: not self.xdotool("search", "--onlyvisible", "--name", "^Scrivlo: open note$"))
        self.keys("ctrl+e")
        self.dialog("export note")
        exported = os.path.join(self.copy.folder, "exported.txt")
        self.keys("End", "shift+Home")
        self.type(exported)
        self.keys("Return")
        self.wait_until("the export", lambda: os.path.exists(exported) and os.path.getsize(exported))
        header = "Client: \nSession date: {}\nSession type: \n\n".format(datetime.date.today().isoformat())
        with open(exported, encoding="utf-8") as file:
            self.assertEqual(file.read(), header + text + "\n")
        self.quit_app()
        self.assertEqual(self.app_output(), "")


class SteeredDictationTest(Dictation):
    """Dictation knows the phrases of the library, including one added a moment before, whatever the
    interpreter's engine."""

    engine = None

    data_folder = True
    phrase = "Go Forward Ten Meters."

    def test_phrase_just_added_is_dictated_into_the_note_as_stored(self):
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY + 1)
        self.type(self.phrase)
        self.tab(TABS_FROM_ENTRY_TO_ADD - 1)
        self.keys("space")
        self.wait_for_library("ADD", lambda library: library[LABELS[1]] == ["", self.phrase])
        self.keys("ctrl+n")  # a new note, which takes the focus
        self.dictate()
        self.keys("ctrl+s")
        self.dialog("save note")
        self.type("Steered")
        self.keys("Return")
        self.wait_for_note("Steered", self.phrase)
        self.quit_app()
        self.assertEqual(self.app_output(), "")


class ReplaceQuestionTest(RunningApp):
    data_folder = True

    def save_as(self):
        self.keys("ctrl+s")
        return self.dialog("save note")

    def test_enter_keeps_the_other_note(self):
        self.wait_for_library("the new library")
        self.keys("ctrl+n")
        self.type("Client A was seen.")
        first = self.save_as()
        self.type("Intake")
        self.keys("Return")
        self.wait_for_note("Intake", "Client A was seen.")
        self.wait_until("the title dialog to close", lambda: first not in self.xdotool("search", "--onlyvisible",
                                                                                      "--name", "^Scrivlo: "))
        self.keys("ctrl+n")
        self.type("Client B was seen.")
        second = self.save_as()
        self.type("Intake")
        self.keys("Return")
        question = self.wait_until("the replace question", lambda: set(self.xdotool(
            "search", "--onlyvisible", "--name", "^Scrivlo: save note$")) - {first, second})
        self.focus(question.pop())
        self.keys("Return")
        self.wait_until("the question to close",
                        lambda: not self.xdotool("search", "--onlyvisible", "--name", "^Scrivlo: save note$"))
        self.assertEqual(self.copy.read_note("Intake")["text"], "Client A was seen.")

        # The note is still there, unsaved; with its text on the clipboard, Ctrl+Y at its end pastes nothing.
        self.focus(self.main)
        self.keys("ctrl+a", "ctrl+c", "ctrl+End", "ctrl+y")
        self.save_as()
        self.type("Other")
        self.keys("Return")
        self.wait_for_note("Other", "Client B was seen.")
        self.assertEqual(self.app_output(), "")


class CloseWithConfirmationTest(RunningApp):
    data_folder = True

    def test_quit_ends_the_process_while_the_panel_asks(self):
        self.wait_for_library("the new library")
        self.tab(TABS_TO_FIRST_ENTRY + TABS_FROM_ENTRY_TO_ADD + TABS_FROM_ADD_TO_FIRST_LIST
                 + TABS_FROM_FIRST_LIST_TO_DELETE)
        self.keys("space")
        self.wait_until("the confirmation window", lambda: set(self.xdotool("search", "--class", "^Tk$")) - {self.main})
        self.focus(self.main)
        self.quit_app()
        lock.FolderLock(self.copy.data).release()
        self.assertEqual(self.app_output(), "")


class SecondInstanceTest(RunningApp):
    data_folder = True

    def test_second_instance_is_refused_and_the_first_goes_on(self):
        library = self.wait_for_library("the new library")
        before = {path: os.path.getmtime(os.path.join(root, path)) for root, _, files in os.walk(self.copy.data)
                  for path in files}
        second = subprocess.Popen([sys.executable, "-m", "Scrivlo"] + list(self.arguments), env=self.copy.env,
                                  cwd=self.copy.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True)
        self.addCleanup(self.stop_app, second)
        self.focus(self.wait_for_window("--name", "^Scrivlo: already open$"))
        self.keys("Return")
        _, stderr = second.communicate(timeout=TIMEOUT)
        self.assertEqual(second.returncode, 1)
        self.assertIn("already open", stderr)
        after = {path: os.path.getmtime(os.path.join(root, path)) for root, _, files in os.walk(self.copy.data)
                 for path in files}
        self.assertEqual(after, before)
        self.assertEqual(self.copy.read_library(), library)

        self.focus(self.main)
        self.tab(TABS_TO_FIRST_ENTRY)
        self.type("Still working")
        self.tab(TABS_FROM_ENTRY_TO_ADD)
        self.keys("space")
        self.wait_for_library("ADD", lambda library: library[LABELS[0]] == ["", "Still working"])


class DamagedLibraryTest(RunningApp):
    data_folder = True

    def prepare(self):
        self.copy.damage_library(b"damaged bytes")

    def start_app(self):
        super().start_app(wait_for_main=False)
        self.focus(self.wait_for_window("--name", "^Scrivlo: damaged library$"))

    def test_moved_aside_on_request(self):
        self.keys("Return")
        self.focus(self.wait_for_window("--name", "^Scrivlo$"))
        self.assertEqual(self.wait_for_library("the new library"), new_library())
        folder = os.path.dirname(self.copy.library_path)
        moved = [name for name in os.listdir(folder) if name.startswith("Descriptors.damaged-")]
        self.assertEqual(len(moved), 1, os.listdir(folder))
        with open(os.path.join(folder, moved[0]), "rb") as file:
            self.assertEqual(file.read(), b"damaged bytes")

    def test_quit_keeps_the_file(self):
        self.keys("Tab", "space")
        self.assertEqual(self.app.wait(TIMEOUT), 1)
        self.assertEqual(os.listdir(os.path.dirname(self.copy.library_path)), ["Descriptors.pkl"])
        with open(self.copy.library_path, "rb") as file:
            self.assertEqual(file.read(), b"damaged bytes")


if __name__ == "__main__":
    unittest.main()
