"""The main window's parts driven directly: the note, the finder, saved notes, export and import,
error reporting, the remembered settings and the layout."""
import datetime
import io
import json
import os
import stat
import tempfile
import shutil
import tkinter
import tkinter.font
from unittest import mock

from Scrivlo import app, dialogs, header, ledgerbox, library, notes, phrasedesk, texts
from tk_support import LABELS, MainWindowCase, child_with_text, destroy_main_window, new_library, pick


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
        self.options = []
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
            self.options.append(options)
            return self.answers.get(name)
        return answer

    def unbind_keys(self):
        for sequence in [sequence for sequence, _ in app.KEYS] + ["<FocusIn>"]:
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
        self.root.geometry("1024x600")
        self.root.update()
        panel = self.app.panel.frame
        before = (self.app.note.text.winfo_width(), self.app.note.text.winfo_height(), panel.winfo_width(),
                  panel.winfo_height())
        self.root.geometry("1224x750")
        self.root.update()
        after = (self.app.note.text.winfo_width(), self.app.note.text.winfo_height(), panel.winfo_width(),
                 panel.winfo_height())
        self.assertGreater(after[0], before[0] + 100)
        self.assertGreater(after[1], before[1] + 100)
        self.assertEqual(after[2:], before[2:])

    def inside_window(self, widget):
        """Whether all of widget is shown within the main window and, in the scrolled column, in its view."""
        if not widget.winfo_viewable():
            return False
        areas = [self.root]
        if str(widget).startswith(str(self.app.left.canvas)):
            areas.append(self.app.left.canvas)
        return all(area.winfo_rootx() <= widget.winfo_rootx() and area.winfo_rooty() <= widget.winfo_rooty()
                   and widget.winfo_rootx() + widget.winfo_width() <= area.winfo_rootx() + area.winfo_width()
                   and widget.winfo_rooty() + widget.winfo_height() <= area.winfo_rooty() + area.winfo_height()
                   for area in areas)

    def test_a_small_screen_shows_ten_lines_and_reaches_every_button(self):
        self.root.geometry("1024x600")
        self.root.update()
        self.app.columns.sashpos(0, 1024 - app.NOTE_WIDTH)
        self.root.update()
        lines = self.app.note.text.winfo_height() / tkinter.font.Font(font=self.app.note.text.cget("font")).metrics(
            "linespace")
        self.assertGreaterEqual(lines, 10)
        hidden = [name for name, button in self.app.buttons.items() if not self.inside_window(button)]
        self.assertEqual(hidden, [])
        self.assertTrue(self.inside_window(self.app.status.offline))
        # The panel's buttons are reached by the keyboard, which scrolls the column to them.
        for button in (self.app.panel.submit, self.app.panel.delete):
            button.focus_force()
            self.root.update()
            self.assertTrue(self.inside_window(button), button)
        self.assertEqual([str(self.app.menus[label]) for label in ("Note", "Edit", "Library")],
                         [self.root.nametowidget(self.root.cget("menu")).entrycget(position, "menu")
                          for position in range(3)])

    def test_default_size_fits_a_1366_by_768_screen(self):
        self.root.geometry("")
        self.app.fit_default_size()
        self.root.update()
        self.assertLessEqual(self.root.winfo_width(), 1366)
        self.assertLessEqual(self.root.winfo_height() + 68, 768)


class EditingKeysTest(ApplicationCase):
    CLIPBOARD = "another client's note"

    def setUp(self):
        super().setUp()
        self.root.clipboard_clear()
        self.root.clipboard_append(self.CLIPBOARD)

    def test_redo_keys_redo_and_never_paste_in_the_note(self):
        text = self.app.note.text
        for key in ("<Control-Key-y>", "<Control-Key-Z>"):
            with self.subTest(key=key):
                self.app.note.show("", "")
                text.focus_force()
                text.insert("insert", "typed")
                text.edit_separator()
                text.event_generate("<Control-Key-z>")
                self.assertEqual(self.note_text(), "")
                text.event_generate(key)
                self.assertEqual(self.note_text(), "typed")
                text.event_generate(key)
                self.assertEqual(self.note_text(), "typed")

    def test_ctrl_y_never_pastes_in_a_field(self):
        # Tk's own Entry as well as the ttk entries of the window: Tk binds the key for both classes.
        plain = tkinter.Entry(self.root)
        plain.grid()
        for field in (self.app.header.client_entry, self.app.finder.entry, plain):
            with self.subTest(field=field.winfo_class()):
                field.focus_force()
                field.insert("end", "kept")
                field.event_generate("<Control-Key-y>")
                self.assertEqual(field.get(), "kept")

    def test_edit_menu_acts_on_the_focused_field(self):
        menu = self.app.menus["Edit"]
        entries = {menu.entrycget(position, "label"): position for position in range(menu.index("end") + 1)
                   if menu.type(position) == "command"}
        self.assertEqual({label: menu.entrycget(position, "accelerator") for label, position in entries.items()},
                         {"Undo": "Ctrl+Z", "Redo": "Ctrl+Y", "Cut": "Ctrl+X", "Copy": "Ctrl+C", "Paste": "Ctrl+V",
                          "Select all": "Ctrl+A"})
        text = self.app.note.text
        self.set_note("Seen today.")
        text.focus_force()
        self.root.update()
        menu.invoke(entries["Select all"])
        self.assertEqual(text.get("sel.first", "sel.last"), "Seen today.\n")  # Tk's text ends in a line feed
        menu.invoke(entries["Copy"])
        self.assertEqual(self.root.clipboard_get(), "Seen today.\n")
        menu.invoke(entries["Cut"])
        self.assertEqual(self.note_text(), "")
        menu.invoke(entries["Undo"])
        self.assertEqual(self.note_text(), "Seen today.")
        menu.invoke(entries["Redo"])
        self.assertEqual(self.note_text(), "")
        menu.invoke(entries["Paste"])
        self.assertEqual(self.note_text(), "Seen today.\n")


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
        self.assertEqual(self.note_text(), "[review goals next week]")
        self.assertEqual(self.root.focus_get(), self.app.note.text)
        self.app.note.text.mark_set("insert", "1.0")
        self.search("agenda")
        self.double_click("Focus of Session: Set agenda")
        self.assertEqual(self.note_text(), "Set agenda[review goals next week]")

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


def as_tcl_of_python_3_6(method):
    """Return method failing, as Python 3.6's Tcl does, for any text with a character beyond U+FFFF."""
    def refusing(index, text, *tags):
        if max(text, default="") > "\uffff":
            raise tkinter.TclError("character U+1f600 is above the range (U+0000-U+FFFF) allowed by Tcl")
        return method(index, text, *tags)
    return refusing


class SavedNoteTest(ApplicationCase):
    HEADER = {"client": "Client B", "date": "2026-03-01", "session_type": "Review"}

    def save(self, title, text=None, header=None):
        if text is not None:
            self.app.note.show(self.app.note.title, text, header)
        self.answers["ask_title"] = title
        self.app.buttons["save_note"].invoke()

    def test_save_open_and_delete(self):
        self.save("Intake", "First session.", self.HEADER)
        self.assertEqual({key: notes.load("Intake")[key] for key in ("text", "client", "date", "session_type")},
                         dict(self.HEADER, text="First session."))
        self.assertFalse(self.app.note.changed())
        self.assertRegex(self.app.status.text(), r"^Saved 'Intake' at \d\d:\d\d$")
        self.app.buttons["new_note"].invoke()
        self.assertEqual(self.app.header.get(), {"client": "", "date": datetime.date.today().isoformat(),
                                                 "session_type": ""})
        self.answers["choose_note"] = "Intake"
        self.app.buttons["open_note"].invoke()
        self.assertEqual((self.note_text(), self.app.note.title, self.app.header.get()),
                         ("First session.", "Intake", self.HEADER))
        self.assertEqual(self.asked[-1], ("choose_note", [("Intake", notes.load("Intake"))]))

        self.answers["ask_yes_no"] = False
        self.app.buttons["delete_note"].invoke()
        self.assertIn("'Intake'", self.asked[-1][2])
        self.assertEqual(notes.titles(), ["Intake"])
        self.answers["ask_yes_no"] = True
        self.app.buttons["delete_note"].invoke()
        self.assertEqual((notes.titles(), self.note_text(), self.app.header.get()),
                         ([], "First session.", self.HEADER))
        self.assertTrue(self.app.note.changed())

    def test_saving_over_another_note_asks_with_no_as_default_naming_both(self):
        self.save("Intake", "kept", self.HEADER)
        self.app.buttons["new_note"].invoke()
        self.app.header.set({"client": "Client C"})
        for answer, stored in ((False, "kept"), (True, "replaced")):
            with self.subTest(answer=answer):
                self.answers["ask_yes_no"] = answer
                self.save("Intake", "replaced", {"client": "Client C"})
                self.assertEqual(notes.load("Intake")["text"], stored)
                question = self.asked[-1][2]
                self.assertIn("'Intake' (Client B, 2026-03-01)", question)
                self.assertIn("the unsaved note shown", question)
                self.assertEqual(self.options[-1], {"default_yes": False})
        self.app.note.show("Review", "other text", {"client": "Client C"})
        self.answers["ask_yes_no"] = False
        self.save("Intake")
        self.assertIn("'Review' (Client C", self.asked[-1][2])

    def test_saved_session_types_are_offered_newest_first_in_the_next_run(self):
        for title, kind in (("First", "Intake"), ("Second", "Review"), ("Third", "Intake")):
            self.save(title, "text", dict(self.HEADER, session_type=kind))
        self.assertEqual(list(self.app.header.type_box.cget("values")), ["Intake", "Review"])
        self.assertEqual(list(header.NoteHeader(self.root).type_box.cget("values")), ["Intake", "Review"])

    def test_refused_titles_say_why_and_save_nothing(self):
        for title in ("a/b", ".", "..", " ... "):
            with self.subTest(title=title):
                self.save(title, "text")
                self.assertEqual(self.asked[-1][:2], ("error", "save note"))
                self.assertIn(repr(title), self.asked[-1][3])
                self.assertEqual((notes.titles(), self.app.note.title, self.app.status.text()), ([], "", ""))

    def test_a_session_date_that_is_no_date_is_refused_before_the_title_is_asked(self):
        self.app.header.set({"date": "2026-02-30"})
        self.save("Intake")
        self.assertEqual(self.asked[-1][:2], ("error", "save note"))
        self.assertIn("YYYY-MM-DD", self.asked[-1][3])
        self.assertEqual(notes.titles(), [])

    def test_unsaved_changes_are_kept_unless_discarded(self):
        for change in (lambda: self.set_note("draft"), lambda: self.app.header.client.set("Client B")):
            with self.subTest(change=change):
                change()
                self.answers["ask_yes_no"] = False
                self.app.buttons["new_note"].invoke()
                self.assertTrue(self.app.note.changed())
                self.answers["ask_yes_no"] = True
                self.app.buttons["new_note"].invoke()
                self.assertEqual((self.note_text(), self.app.header.get()["client"]), ("", ""))

    def test_a_note_that_cannot_be_shown_leaves_the_window_as_it_was(self):
        notes.save("Smile", "Smile \U0001F600", app.now())
        self.save("Intake", "kept text", self.HEADER)
        self.answers["choose_note"] = "Smile"
        with mock.patch.object(self.app.note.text, "insert", as_tcl_of_python_3_6(self.app.note.text.insert)):
            self.app.buttons["open_note"].invoke()
        self.assertEqual(self.asked[-1][:3], ("error", "open note",
                                              "The note 'Smile' cannot be opened here; the window is left as it was."))
        self.assertEqual((self.app.note.title, self.note_text(), self.app.header.get(), self.app.note.changed()),
                         ("Intake", "kept text", self.HEADER, False))
        self.save("Intake")
        self.assertEqual(notes.load("Intake")["text"], "kept text")

    def test_a_damaged_note_is_offered_for_deletion_and_can_be_replaced(self):
        with open(os.path.join(self.store.folder, "templates", "Broken.pkl"), "wb") as file:
            file.write(b"not a pickle")
        self.answers["choose_note"] = "Broken"
        for answer, listed in ((False, ["Broken"]), (True, [])):
            self.answers["ask_yes_no"] = answer
            self.app.buttons["open_note"].invoke()
            self.assertEqual(self.asked[-2], ("choose_note", [("Broken", None)]))
            self.assertIn("'Broken' is damaged", self.asked[-1][2])
            self.assertEqual(self.options[-1], {"default_yes": False})
            self.assertEqual(notes.titles(), listed)
        with open(os.path.join(self.store.folder, "templates", "Broken.pkl"), "wb") as file:
            file.write(b"not a pickle")
        self.answers["ask_yes_no"] = True
        self.save("Broken", "new text")
        self.assertIn("'Broken' (damaged)", self.asked[-1][2])
        self.assertEqual(notes.load("Broken")["text"], "new text")


class OpenNoteTest(MainWindowCase):
    def open_dialog(self, listing, look):
        """Open the dialog over listing, let look(dialog) act in it, and return its result."""
        def look_and_pick(dialog):
            dialog.update()
            look(dialog)
            dialog.ok()
        with mock.patch.object(dialogs.OpenNote, "wait_window", lambda dialog, *args: look_and_pick(dialog)):
            return dialogs.choose_note(self.root, listing)

    @staticmethod
    def record(number, client, text):
        return {"title": "Note {:02}".format(number), "client": client, "date": "2026-03-01", "session_type": "",
                "text": text, "modified": "2026-03-{:02}T10:00:00".format(number + 1)}

    def test_newest_first_with_search_over_title_client_and_text(self):
        listing = [("Note {:02}".format(number), self.record(number, "Client {}".format("AB"[number % 2]),
                                                              "body {}".format(number)))
                   for number in range(25)] + [("Broken", None)]
        seen = {}

        def look(dialog):
            seen["rows"] = dialog.rows.cget("height")
            seen["first"] = dialog.rows.item(dialog.rows.get_children()[0], "values")
            seen["all"] = len(dialog.rows.get_children())
            for query, count in (("client b", 12), ("BODY 1", 11), ("note 07", 1), ("broken", 1), ("nothing", 0),
                                 ("", 26)):
                dialog.query.set(query)
                seen[query] = len(dialog.rows.get_children())
            dialog.query.set("body 3")
            dialog.search.event_generate("<Down>")

        self.assertEqual(self.open_dialog(listing, look), "Note 03")
        self.assertGreaterEqual(seen.pop("rows"), 10)
        self.assertEqual(seen.pop("first"), ("Note 24", "Client A", "2026-03-01", "2026-03-25 10:00"))
        self.assertEqual(seen, {"all": 26, "client b": 12, "BODY 1": 11, "note 07": 1, "broken": 1, "nothing": 0,
                                "": 26})

    def test_a_title_beyond_u_ffff_never_stops_the_list(self):
        listing = [("Smile \U0001F600", self.record(1, "Client \U0001F600", "x")), ("Plain", self.record(0, "", "y"))]
        # Where Tcl takes such characters, they are shown; where it cannot (3.6), they are replaced.
        for takes in sorted({texts.tcl_takes_astral(), False}):
            with self.subTest(takes=takes), mock.patch.object(texts, "tcl_takes_astral", lambda: takes):
                seen = []
                self.assertEqual(self.open_dialog(listing, lambda dialog: seen.extend(
                    dialog.rows.item(row, "values")[0] for row in dialog.rows.get_children())), "Smile \U0001F600")
                self.assertEqual(seen, ["Smile \U0001F600" if takes else "Smile \ufffd", "Plain"])


class ExportTest(ApplicationCase):
    HEADER = {"client": "Client B", "date": "2026-03-01", "session_type": "Review"}
    EXPORTED = "Client: Client B\nSession date: 2026-03-01\nSession type: Review\n\n"

    def export(self, button, name):
        target = os.path.join(self.folder, name)
        self.answers["ask_save_path"] = target
        getattr(self.app, button)()
        return target

    def test_note_exports_as_utf8_with_its_header_and_copies(self):
        text = "Ünïcode ✓ note\nsecond line"
        self.app.note.show("", text, self.HEADER)
        target = self.export("export_note", "note.txt")
        with open(target, encoding="utf-8") as file:
            self.assertEqual(file.read(), self.EXPORTED + text + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        self.assertEqual(self.app.status.text(), "Exported to " + target)
        self.assertNotIn("info", [asked[0] for asked in self.asked])
        self.app.buttons["copy_note"].invoke()
        self.assertEqual(self.root.clipboard_get(), self.EXPORTED + text + "\n")

    def test_a_target_that_is_no_file_is_refused_at_once(self):
        os.mkfifo(os.path.join(self.folder, "fifo"))
        os.mkdir(os.path.join(self.folder, "folder"))
        for button in ("export_note", "export_library"):
            for name in ("fifo", "folder"):
                with self.subTest(button=button, name=name):
                    self.app.status.show("")
                    target = self.export(button, name)
                    self.assertEqual(self.asked[-1][:3], ("error", button.replace("_", " "),
                                                          "Nothing was written to {}.".format(target)))
                    self.assertIn("not a regular file", self.asked[-1][3])
                    self.assertEqual(self.app.status.text(), "")
        self.assertEqual(sorted(os.listdir(self.folder)), ["fifo", "folder"])

    def test_a_failed_export_leaves_the_old_file(self):
        target = os.path.join(self.folder, "library.json")
        with open(target, "w") as file:
            file.write("old export")
        os.chmod(target, 0o640)
        with mock.patch("os.fsync", side_effect=OSError(28, "No space left on device")):
            self.export("export_library", "library.json")
        self.assertIn("No space left on device", self.asked[-1][3])
        with open(target) as file:
            self.assertEqual(file.read(), "old export")
        self.export("export_library", "library.json")
        self.assertEqual(json.load(open(target))[LABELS[0]], ["Reviewed treatment GOALS", "Set agenda"])
        self.assertEqual((stat.S_IMODE(os.stat(target).st_mode), os.listdir(self.folder)), (0o640, ["library.json"]))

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
                    self.assertEqual(self.app.status.text(), "Imported 1 new phrases from " + source)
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


class ReportAfterCloseTest(MainWindowCase):
    def test_an_error_after_the_main_window_is_gone_goes_to_stderr_alone(self):
        gone = tkinter.Tk()
        stderr = io.StringIO()
        with mock.patch.object(tkinter.Tk, "report_callback_exception", tkinter.Tk.report_callback_exception), \
                mock.patch("sys.stderr", stderr):
            dialogs.report_errors(gone)
            destroy_main_window(gone)
            try:
                raise OSError(30, "Read-only file system")
            except OSError as error:
                tkinter.Tk.report_callback_exception(self.root, OSError, error, error.__traceback__)
        self.assertEqual(stderr.getvalue().count("Traceback"), 1, stderr.getvalue())
        self.assertIn("Read-only file system", stderr.getvalue())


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
        self.app.restore_size()
        self.app.restore_note()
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
                    self.app.restore_note()
                self.assertEqual((self.app.note.title, self.note_text(), self.app.note.changed()), ("", "", False))

    def test_close_goes_ahead_when_the_settings_cannot_be_kept(self):
        stderr = io.StringIO()
        with mock.patch.object(self.root, "destroy") as destroy, mock.patch("sys.stderr", stderr), \
                mock.patch.object(ledgerbox, "save_cache", side_effect=OSError(28, "No space left on device")), \
                mock.patch.object(ledgerbox, "save", side_effect=OSError(28, "No space left on device")):
            self.app.close()
        destroy.assert_called_once_with()
        self.assertIn("No space left on device", stderr.getvalue())
