"""Note templates: where they are kept, the examples, the filling of a new note, and the two commands
on a real note pane."""
import datetime
import os
import pickle
from tkinter import ttk
from unittest import mock

from Scrivlo import notetemplates
from note_support import StandInApp
from tk_support import MainWindowCase


def record_path(store):
    return os.path.join(store.folder, "cache", notetemplates.NAME + ".pkl")


class TemplateCase(MainWindowCase):
    def setUp(self):
        super().setUp()
        self.app = StandInApp(self.root)
        self.asked = []
        self.errors = []
        self.answers = {}
        for name in ("ask_name", "ask_replace", "ask_discard", "choose"):
            patcher = mock.patch.object(notetemplates, name, self.answerer(name))
            patcher.start()
            self.addCleanup(patcher.stop)
        patcher = mock.patch.object(notetemplates, "show_error",
                                    lambda parent, what, message: self.errors.append(message))
        patcher.start()
        self.addCleanup(patcher.stop)

    def answerer(self, name):
        def answer(parent, *args):
            self.asked.append((name,) + args)
            return self.answers.get(name)
        return answer


class StoredTemplatesTest(TemplateCase):
    def test_the_examples_are_offered_until_the_user_keeps_one(self):
        self.assertEqual(notetemplates.names(), sorted(notetemplates.EXAMPLES))
        self.assertFalse(os.path.exists(record_path(self.store)))
        self.assertTrue(notetemplates.save("Group session", "{client} joined the group.", "Group"))
        self.assertEqual(notetemplates.names(), ["Group session"])
        self.assertEqual(notetemplates.get("Group session"), {"text": "{client} joined the group.",
                                                              "session_type": "Group"})
        self.assertIsNone(notetemplates.get("Risk review (example)"))

    def test_each_example_fills_its_client_and_date(self):
        header = {"client": "Client B", "date": "2026-12-24"}
        for name in notetemplates.names():
            with self.subTest(example=name):
                filled = notetemplates.fill(notetemplates.get(name)["text"], header)
                self.assertTrue("Client B" in filled and "2026-12-24" in filled and "{" not in filled, filled)

    def test_a_name_taken_is_replaced_only_when_asked(self):
        self.assertTrue(notetemplates.save("Review", "first", "A"))
        self.assertFalse(notetemplates.save(" Review ", "second", "B"))
        self.assertEqual(notetemplates.get("Review")["text"], "first")
        self.assertTrue(notetemplates.save("Review", "second", "B", replace=True))
        self.assertEqual(notetemplates.get("Review"), {"text": "second", "session_type": "B"})

    def test_names_never_reach_the_file_system(self):
        names = ["../../escaped", "/etc/passwd", "a\\b", "CON", ".", "..", "x" * 1000]
        cache = os.path.join(self.store.folder, "cache")
        before = set(os.listdir(cache))
        for name in names:
            self.assertTrue(notetemplates.save(name, "text of " + name))
        self.assertEqual(sorted(notetemplates.names()), sorted(names))
        self.assertEqual(set(os.listdir(cache)) - before, {notetemplates.NAME + ".pkl"})
        self.assertEqual(sorted(os.listdir(self.store.folder)), ["cache", "saved_descriptors", "templates"])

    def test_names_that_cannot_be_a_templates(self):
        for name in ("", "   ", "two\nlines", "a\tb", "nul\0"):
            with self.subTest(name=name), self.assertRaises(notetemplates.TemplateError):
                notetemplates.save(name, "text")
        self.assertFalse(os.path.exists(record_path(self.store)))

    def test_a_damaged_record_is_never_written_over(self):
        cases = [("not a pickle", b"\x80\x04garbage"), ("a list", pickle.dumps(["Review"])),
                 ("a template without text", pickle.dumps({"format": 1, "templates": {"Review": {"t": "x"}}}))]
        for name, contents in cases:
            with self.subTest(case=name):
                with open(record_path(self.store), "wb") as file:
                    file.write(contents)
                with self.assertRaises(Exception):
                    notetemplates.save("New", "text")
                with self.assertRaises(Exception):
                    notetemplates.names()
                with open(record_path(self.store), "rb") as file:
                    self.assertEqual(file.read(), contents)

    def test_fill(self):
        header = {"client": "Client B", "date": "2026-12-24", "session_type": "Review"}
        cases = [
            ("{client} seen on {date}.", header, "Client B seen on 2026-12-24."),
            ("{client}{client}", header, "Client BClient B"),
            ("{session_type} {Client} {name} {} {{client}} {client", header,
             "{session_type} {Client} {name} {} {Client B} {client"),
            ("{client} on {date}", {"client": "{date}", "date": "2026-12-24"}, "{date} on 2026-12-24"),
            ("{client} on {date}", {"client": "  ", "date": ""}, "{client} on {date}"),
            ("{client}", {}, "{client}"),
        ]
        for text, values, expected in cases:
            with self.subTest(text=text, header=values):
                self.assertEqual(notetemplates.fill(text, values), expected)


class CommandsTest(TemplateCase):
    def setUp(self):
        super().setUp()
        notetemplates.install(self.app)

    def menu_labels(self):
        menu = self.app.menus["Note"]
        return [menu.entrycget(index, "label") for index in range(menu.index("end") + 1)]

    def invoke(self, label):
        self.app.menus["Note"].invoke(self.menu_labels().index(label))

    def test_the_commands_follow_new_in_the_note_menu(self):
        self.assertEqual(self.menu_labels(), ["New", "New from template...", "Save as template...", "Open...",
                                              "Save..."])

    def test_save_as_template_keeps_the_text_and_session_type_not_the_client_or_date(self):
        self.app.header.set({"client": "Client B", "date": "2026-12-24", "session_type": "Review"})
        self.app.note.show("", "Seen for a review.\nPlan:")
        self.answers["ask_name"] = "  Review  "
        self.invoke("Save as template...")
        self.assertEqual(notetemplates.stored(), {"Review": {"text": "Seen for a review.\nPlan:",
                                                             "session_type": "Review"}})
        self.assertEqual(self.app.statuses, ["Saved the template 'Review'"])

    def test_save_as_template_answers(self):
        # (note text, name given, replace answer, the stored text after, errors shown)
        cases = [
            ("new text", None, None, "old text", 0),
            ("new text", "Review", False, "old text", 0),
            ("new text", "Review", True, "new text", 0),
            ("new text", "   ", None, "old text", 1),
            ("  \n ", "Other", None, "old text", 1),
        ]
        for text, name, replace, after, errors in cases:
            with self.subTest(text=text, name=name, replace=replace):
                notetemplates.save("Review", "old text", replace=True)
                self.errors.clear()
                self.app.note.show("", text)
                self.answers.update(ask_name=name, ask_replace=replace)
                self.invoke("Save as template...")
                self.assertEqual((notetemplates.get("Review")["text"], len(self.errors), notetemplates.get("Other")),
                                 (after, errors, None))

    def test_new_from_template_fills_the_header_and_the_text(self):
        notetemplates.save("Review", "Review with {client} on {date}. {unknown}", "Risk review")
        self.answers["choose"] = ("Review", "Client B", "2026-12-24")
        self.invoke("New from template...")
        self.assertEqual(self.asked[-1], ("choose", ["Review"], datetime.date.today().isoformat()))
        self.assertEqual((self.app.note.title, self.app.note.content(), self.app.note.changed()),
                         ("", "Review with Client B on 2026-12-24. {unknown}", True))
        self.assertEqual(self.app.header.get(), {"client": "Client B", "date": "2026-12-24",
                                                 "session_type": "Risk review"})

    def test_new_from_template_never_drops_unsaved_changes_unasked(self):
        # (discard answer, template chosen, the note after)
        cases = [(False, ("Review", "", "2026-12-24"), "typed"), (True, None, "typed"),
                 (True, ("Review", "", "2026-12-24"), "Review with {client}.")]
        notetemplates.save("Review", "Review with {client}.")
        for discard, choice, after in cases:
            with self.subTest(discard=discard, choice=choice):
                self.app.note.show("", "")
                self.app.note.text.insert("1.0", "typed")
                self.answers.update(ask_discard=discard, choose=choice)
                self.invoke("New from template...")
                self.assertEqual(self.app.note.content(), after)


class ChooseTemplateTest(TemplateCase):
    def test_the_dialog_takes_the_chosen_template_and_only_a_real_date(self):
        # The dialog's parts without its modal loop: body, then validate and apply as OK runs them.
        dialog = notetemplates.ChooseTemplate.__new__(notetemplates.ChooseTemplate)
        dialog.template_names, dialog.date = ["A", "B"], "2026-12-24"
        dialog.body(ttk.Frame(self.root))
        dialog.choices.selection_clear(0, "end")
        dialog.choices.selection_set(1)
        dialog.client.insert(0, " Client B ")
        for date, valid in (("24/12/2026", False), ("2026-02-30", False), ("", False), (" 2026-12-23 ", True)):
            with self.subTest(date=date):
                dialog.session_date.delete(0, "end")
                dialog.session_date.insert(0, date)
                self.assertEqual(dialog.validate(), valid)
        dialog.apply()
        self.assertEqual((dialog.result, len(self.errors)), (("B", "Client B", "2026-12-23"), 3))
