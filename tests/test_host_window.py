"""The main window's parts driven directly: the note, the finder, saved notes, export and import,
error reporting, the remembered settings and the layout."""
import io
import json
import os
import tempfile
import shutil
import tkinter
from unittest import mock

from Scrivlo import app, dialogs, ledgerbox, library, notes, phrasedesk, texts
from tk_support import LABELS, MainWindowCase, child_with_text, new_library, pick


class HeardWords:
    def transcription(self, indicator, frame):
        return "spoken words"


class ApplicationCase(MainWindowCase):
    def library(self):
        return new_library({0: ["", "Reviewed treatment GOALS", "Set agenda"], 5: ["", "Review goals next week"]})

    def setUp(self):
        super().setUp()
        self.answers = {}
        self.asked = []
        for name in ("ask_title", "ask_yes_no", "ask_save_path", "ask_open_path", "choose_note", "error", "info"):
            patcher = mock.patch.object(dialogs, name, self.answerer(name))
            patcher.start()
            self.addCleanup(patcher.stop)
        self.app = app.Application(self.root)
        self.addCleanup(self.unbind_keys)
        self.root.update()
        self.folder = tempfile.mkdtemp(prefix="scrivlo-host-")
        self.addCleanup(shutil.rmtree, self.folder)

    def answerer(self, name):
        def answer(parent, *args, **options):
            self.asked.append((name,) + args)
            return self.answers.get(name)
        return answer

    def unbind_keys(self):
        for sequence, _ in app.KEYS:
            self.root.unbind(sequence)
        self.root.protocol("WM_DELETE_WINDOW", "")
        self.root.configure(menu="")

    def type_fields(self, texts):
        for position, text in texts.items():
            self.app.panel.descriptor_entries[position].insert(0, text)

    def note_text(self):
        return self.app.note.content()

    def set_note(self, text, cursor="end"):
        self.app.note.text.insert("1.0", text)
        self.app.note.text.mark_set("insert", cursor)


class NoteTest(ApplicationCase):
    def test_add_fields_appends_filled_fields_in_category_order(self):
        self.set_note("Seen today.")
        self.type_fields({4: "Safety plan", 1: "CBT", 2: "   "})
        self.app.buttons["add_fields"].invoke()
        self.assertEqual(self.note_text(), "Seen today.\nInterventions Used: CBT\nActions Taken: Safety plan\n")
        self.assertEqual(self.app.note.text.index("insert"), self.app.note.text.index("end-1c"))

    def test_dictation_lands_at_the_note_cursor(self):
        self.set_note("AB", "1.1")
        patcher = mock.patch.object(phrasedesk, "SpeechRecognizer", HeardWords)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.app.note.text.focus_force()
        self.root.update()
        self.app.note.text.event_generate("<KeyPress-Alt_L>")
        self.root.update()
        self.assertEqual((self.note_text(), self.root.focus_get(), self.reported),
                         ("Aspoken wordsB", self.app.note.text, []))

    def test_note_grows_with_the_window_and_the_panel_keeps_its_size(self):
        self.root.geometry("")
        self.root.update()
        panel = self.app.panel.frame
        before = (self.app.note.text.winfo_width(), self.app.note.text.winfo_height(), panel.winfo_width(),
                  panel.winfo_height())
        self.root.geometry("{}x{}".format(self.root.winfo_width() + 200, self.root.winfo_height() + 150))
        self.root.update()
        after = (self.app.note.text.winfo_width(), self.app.note.text.winfo_height(), panel.winfo_width(),
                 panel.winfo_height())
        self.assertGreater(after[0], before[0])
        self.assertGreater(after[1], before[1] + 100)
        self.assertEqual(after[2:], before[2:])


class FinderTest(ApplicationCase):
    def search(self, query):
        self.app.finder.entry.focus_force()
        self.root.update()
        self.app.finder.query.set(query)
        self.root.update()
        return list(self.app.finder.hits.get(0, "end"))

    def test_matches_substrings_ignoring_case_with_categories(self):
        cases = [("goal", ["Focus of Session: Reviewed treatment GOALS", "Plan: Review goals next week"]),
                 ("AGENDA", ["Focus of Session: Set agenda"]), ("", ["Focus of Session: Reviewed treatment GOALS",
                  "Focus of Session: Set agenda", "Plan: Review goals next week"]), ("nothing", [])]
        for query, hits in cases:
            with self.subTest(query=query):
                self.assertEqual(self.search(query), hits)

    def test_enter_and_double_click_insert_at_the_note_cursor(self):
        self.set_note("[]", "1.1")
        self.search("goals")
        self.app.finder.entry.event_generate("<Down>")
        self.app.finder.entry.event_generate("<Return>")
        self.root.update()
        self.assertEqual(self.note_text(), "[Review goals next week]")
        self.assertEqual(self.root.focus_get(), self.app.note.text)
        self.app.note.text.mark_set("insert", "1.0")
        self.search("agenda")
        self.double_click("Focus of Session: Set agenda")
        self.assertEqual(self.note_text(), "Set agenda[Review goals next week]")

    def double_click(self, text):
        """Move the pointer onto the list, then double-click the hit text where it is shown, letting Tk
        handle what each press and release brings."""
        hits = self.app.finder.hits
        hits.event_generate("<Enter>", x=1, y=1)
        self.root.update()
        x, y, _, height = hits.bbox(hits.get(0, "end").index(text))
        for _ in range(2):  # Tk makes the second click a double-click
            for event in ("<ButtonPress-1>", "<ButtonRelease-1>"):
                hits.event_generate(event, x=x + 2, y=y + height // 2)
                self.root.update()

    def test_double_click_after_an_add_inserts_the_phrase_clicked(self):
        self.search("")
        self.type_fields({0: "Checked in"})
        self.app.panel.descriptor_entries[0].focus_force()
        self.app.panel.submit.invoke()
        self.root.update()
        self.double_click("Plan: Review goals next week")
        self.assertEqual(self.note_text(), "Review goals next week")

    def test_new_phrase_is_found_once_added(self):
        self.type_fields({3: "No current risk"})
        self.app.panel.submit.invoke()
        self.assertEqual(self.search("risk"), ["Risk Assessment: No current risk"])

    def test_full_text_of_the_selected_hit_is_shown(self):
        long_phrase = "a long phrase " * 30
        self.type_fields({6: long_phrase})
        self.app.panel.submit.invoke()
        self.search("long")
        self.assertEqual(self.app.finder.preview.cget("text"), "General: " + long_phrase)


class SavedNoteTest(ApplicationCase):
    def save(self, title, text=None):
        if text is not None:
            self.app.note.show(self.app.note.title, text)
        self.answers["ask_title"] = title
        self.app.buttons["save_note"].invoke()

    def test_save_open_and_delete(self):
        self.save("Intake", "First session.")
        self.assertEqual(notes.load("Intake")["text"], "First session.")
        self.assertFalse(self.app.note.changed())
        self.app.buttons["new_note"].invoke()
        self.answers["choose_note"] = "Intake"
        self.app.buttons["open_note"].invoke()
        self.assertEqual((self.note_text(), self.app.note.title), ("First session.", "Intake"))
        self.assertEqual(self.asked[-1], ("choose_note", ["Intake"]))

        self.answers["ask_yes_no"] = False
        self.app.buttons["delete_note"].invoke()
        self.assertIn("'Intake'", self.asked[-1][2])
        self.assertEqual(notes.titles(), ["Intake"])
        self.answers["ask_yes_no"] = True
        self.app.buttons["delete_note"].invoke()
        self.assertEqual((notes.titles(), self.note_text()), ([], "First session."))

    def test_saving_over_another_note_asks_first(self):
        self.save("Intake", "kept")
        self.app.buttons["new_note"].invoke()
        for answer, stored in ((False, "kept"), (True, "replaced")):
            with self.subTest(answer=answer):
                self.answers["ask_yes_no"] = answer
                self.save("Intake", "replaced")
                self.assertEqual(notes.load("Intake")["text"], stored)
                self.assertIn("'Intake'", self.asked[-1][2])

    def test_refused_title_says_why_and_saves_nothing(self):
        self.save("a/b", "text")
        self.assertEqual(self.asked[-1][:2], ("error", "save note"))
        self.assertIn("a/b", self.asked[-1][3])
        self.assertEqual((notes.titles(), self.app.note.title), ([], ""))

    def test_unsaved_changes_are_kept_unless_discarded(self):
        self.set_note("draft")
        self.answers["ask_yes_no"] = False
        self.app.buttons["new_note"].invoke()
        self.assertEqual(self.note_text(), "draft")
        self.answers["ask_yes_no"] = True
        self.app.buttons["new_note"].invoke()
        self.assertEqual(self.note_text(), "")


class ChooseNoteTest(MainWindowCase):
    def test_list_of_many_notes_scrolls_and_returns_the_pick(self):
        titles = ["Note {:02}".format(number) for number in range(40)]
        seen = {}

        def look_and_pick(dialog):
            dialog.update()
            seen["scrolled"] = dialog.scrollbar.get()
            dialog.choices.see(39)
            dialog.choices.selection_clear(0, "end")
            dialog.choices.selection_set(39)
            dialog.ok()

        with mock.patch.object(dialogs.ChooseNote, "wait_window",
                               lambda dialog, *args: look_and_pick(dialog)):
            self.assertEqual(dialogs.choose_note(self.root, titles), "Note 39")
        first, last = seen["scrolled"]
        self.assertEqual(first, 0.0)
        self.assertLess(last, 0.5)


class ExportTest(ApplicationCase):
    def test_note_exports_as_utf8_and_copies(self):
        text = "Ünïcode ✓ note\nsecond line"
        self.set_note(text)
        target = os.path.join(self.folder, "note.txt")
        self.answers["ask_save_path"] = target
        self.app.buttons["export_note"].invoke()
        with open(target, encoding="utf-8") as file:
            self.assertEqual(file.read(), text)
        self.app.buttons["copy_note"].invoke()
        self.assertEqual(self.root.clipboard_get(), text)

    def test_library_import_refreshes_the_panel_and_the_finder_or_says_why_not(self):
        source = os.path.join(self.folder, "incoming.json")
        self.answers["ask_open_path"] = source
        for content, error in (({"Mood": ["x"]}, "'Mood'"), ({LABELS[2]: ["Steady progress"]}, None)):
            with self.subTest(content=content):
                with open(source, "w", encoding="utf-8") as file:
                    json.dump(content, file)
                self.app.import_library()
                if error:
                    self.assertEqual(self.asked[-1][:2], ("error", "import library"))
                    self.assertIn(error, self.asked[-1][3])
                else:
                    self.assertEqual(self.asked[-1], ("info", "import library", "1 new phrases imported."))
        self.assertEqual(list(self.app.panel.saved_descriptors[2].cget("values")), ["", "Steady progress"])
        self.assertIn("Progress: Steady progress", self.app.finder.hits.get(0, "end"))

    def test_import_of_a_character_beyond_u_ffff_is_shown_or_refused(self):
        # Python 3.6's Tcl takes no such character: the panel could not list it, nor start again.
        source = os.path.join(self.folder, "incoming.json")
        with open(source, "w", encoding="utf-8") as file:
            json.dump({LABELS[6]: ["Smile \U0001F600"]}, file)
        self.answers["ask_open_path"] = source
        before = self.store.library_bytes()
        self.app.import_library()
        self.assertEqual(self.reported, [])
        if texts.tk_can_show("\U0001F600"):
            self.assertIn("Smile \U0001F600", self.app.panel.saved_descriptors[6].cget("values"))
        else:
            self.assertEqual(self.asked[-1][:2], ("error", "import library"))
            self.assertIn("U+FFFF", self.asked[-1][3])
            self.assertEqual(self.store.library_bytes(), before)


class ErrorReportTest(ApplicationCase):
    """Errors go to the application's own report, in the main window and in the panel's confirmation."""

    def setUp(self):
        super().setUp()
        self.collect_confirmation_windows(report=False)
        patcher = mock.patch.object(tkinter.Tk, "report_callback_exception", tkinter.Tk.report_callback_exception)
        patcher.start()
        self.addCleanup(patcher.stop)
        del self.root.report_callback_exception
        dialogs.report_errors(self.root)

    def tearDown(self):
        self.root.report_callback_exception = self.report
        super().tearDown()

    def press_add(self):
        if not self.app.panel.descriptor_entries[0].get():
            self.type_fields({0: "New text"})
        self.app.panel.submit.invoke()

    def press_yes(self):
        # A failing YES has blanked the list it read and left its window open: pick again, press again.
        pick(self.app.panel.saved_descriptors[0], "Set agenda")
        if not self.windows:
            self.app.panel.delete.invoke()
            self.root.update()
        child_with_text(self.windows[-1], "YES").invoke()

    def test_failing_action_shows_one_line_and_the_window_goes_on(self):
        for press, phrases in ((self.press_add, ["", "Reviewed treatment GOALS", "Set agenda", "New text"]),
                               (self.press_yes, ["", "Reviewed treatment GOALS", "New text"])):
            with self.subTest(action=press.__name__):
                shown = []
                stderr = io.StringIO()
                failing = mock.patch.object(phrasedesk, "save", side_effect=OSError(30, "Read-only file system"))
                with mock.patch.object(dialogs.messagebox, "showerror",
                                       lambda *args, **kwargs: shown.append((args, kwargs))), \
                        mock.patch("sys.stderr", stderr):
                    with failing:
                        press()
                    self.assertEqual(len(shown), 1)
                    (title, _), options = shown[0]
                    self.assertTrue(title.startswith("Scrivlo"))
                    self.assertEqual((options["detail"], options["parent"]),
                                     ("OSError: [Errno 30] Read-only file system", self.root))
                    self.assertIn("Traceback", stderr.getvalue())
                    press()
                self.assertEqual(len(shown), 1)
                self.assertEqual(self.store.read_library()[LABELS[0]], phrases)


class StartTest(ApplicationCase):
    def test_records_that_cannot_be_used_are_refused_in_a_dialog(self):
        a_file = os.path.join(self.folder, "a file")
        open(a_file, "w").close()
        data = os.path.join(self.folder, "data")
        os.makedirs(os.path.join(data, "saved_descriptors", "Descriptors.pkl"))
        for folder, named in ((a_file, a_file), (data, os.path.join(data, "saved_descriptors"))):
            with self.subTest(folder=folder):
                stderr = io.StringIO()
                with mock.patch("sys.stderr", stderr):
                    self.assertEqual(app.main(["--data", folder]), app.REFUSED_EXIT)
                self.assertEqual(self.asked[-1][:2], ("error", "cannot start"))
                self.assertIn(named, self.asked[-1][2])
                self.assertEqual(len(stderr.getvalue().splitlines()), 1, stderr.getvalue())
                self.assertIn(named, stderr.getvalue())


class SettingsTest(ApplicationCase):
    def test_close_remembers_size_and_note_for_the_next_start(self):
        notes.save("Intake", "Remembered text", app.now())
        self.app.note.show("Intake", "Remembered text")
        self.root.geometry("1000x800")
        self.root.update()
        with mock.patch.object(self.root, "destroy"):
            self.app.close()
        self.assertEqual(ledgerbox.load_data_cache(app.CACHE_KEY), {"geometry": "1000x800", "note": "Intake"})
        for child in list(self.root.children.values()):
            child.destroy()
        self.root.geometry("")
        self.app = app.Application(self.root)
        self.app.restore()
        self.root.update()
        self.assertEqual((self.root.winfo_width(), self.root.winfo_height()), (1000, 800))
        self.assertEqual((self.app.note.title, self.note_text()), ("Intake", "Remembered text"))

    def test_a_remembered_note_that_cannot_be_shown_is_skipped_at_start(self):
        insert = self.app.note.text.insert

        def insert_as_tcl_of_python_3_6(index, text, *tags):
            if max(text, default="") > "\uffff":
                raise tkinter.TclError("character U+1f600 is above the range (U+0000-U+FFFF) allowed by Tcl")
            insert(index, text, *tags)

        for record in (["no note"], {"text": "Smile \U0001F600"}):
            with self.subTest(record=record):
                ledgerbox.save("Odd", record, True, notes.FOLDER)
                ledgerbox.save_cache({"note": "Odd"}, app.CACHE_KEY)
                with mock.patch.object(self.app.note.text, "insert", insert_as_tcl_of_python_3_6):
                    self.app.restore()
                self.assertEqual((self.app.note.title, self.note_text(), self.app.note.changed()), ("", "", False))

    def test_close_goes_ahead_when_the_settings_cannot_be_kept(self):
        stderr = io.StringIO()
        with mock.patch.object(self.root, "destroy") as destroy, mock.patch("sys.stderr", stderr), \
                mock.patch.object(ledgerbox, "save_cache", side_effect=OSError(28, "No space left on device")), \
                mock.patch.object(ledgerbox, "save", side_effect=OSError(28, "No space left on device")):
            self.app.close()
        destroy.assert_called_once_with()
        self.assertIn("No space left on device", stderr.getvalue())
