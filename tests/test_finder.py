"""The phrase finder on its own: the capped list, rereading only a changed library, the keyboard path
through the list, dictation while the list has the focus, and a chosen phrase joined to the note."""
import tkinter
from unittest import mock

from Scrivlo import finder, ledgerbox, phrasedesk
from Scrivlo import library as phrase_library
from Scrivlo.finder import PhraseFinder
from tk_support import LABELS, MainWindowCase, new_library


class FinderCase(MainWindowCase):
    def library(self):
        return new_library({0: ["", "Reviewed treatment goals", "Set agenda"], 5: ["", "Review goals next week"]})

    def setUp(self):
        super().setUp()
        self.chosen = []
        self.reads = 0

    def counted_entries(self):
        self.reads += 1
        return phrase_library.entries()

    def make_finder(self, source=None, stamp=phrase_library.stamp):
        found = PhraseFinder(self.root, source or self.counted_entries, self.chosen.append, stamp=stamp)
        found.frame.pack()
        self.root.update()
        return found

    def rows(self, found):
        return list(found.hits.get(0, "end"))


class ListingTest(FinderCase):
    def test_long_results_list_the_first_rows_and_say_how_many_more(self):
        entries = [(LABELS[1], "homework set {}".format(n)) for n in range(1000)]
        found = self.make_finder(lambda: entries, stamp=None)
        cases = [("", finder.LISTED, "700 more phrases match"), ("HOMEWORK", finder.LISTED, "700 more"),
                 ("1", 271, ""), ("set 99", 11, ""), ("set 999", 1, ""), ("nothing", 0, "")]
        for query, listed, more in cases:
            with self.subTest(query=query):
                found.query.set(query)
                self.root.update()
                rows = self.rows(found)
                self.assertEqual(len(rows), listed)
                self.assertTrue(all(query.casefold() in row.casefold() for row in rows))
                self.assertIn(more, found.more.cget("text"))
                self.assertEqual(bool(more), bool(found.more.cget("text")))


class RereadTest(FinderCase):
    ROUNDS = 3

    def come_back(self, found):
        """Take the focus away from the finder and back to its search field, then move the pointer
        onto the list."""
        self.root.focus_force()
        self.root.update()
        found.entry.focus_force()
        self.root.update()
        found.hits.event_generate("<Enter>", x=1, y=1)
        self.root.update()

    def test_focus_and_pointer_reread_the_library_only_once_it_has_changed(self):
        # Without a stamp every focus and every pointer entry reads: the rounds do reach the finder.
        for stamp, reads in ((None, 1 + 2 * self.ROUNDS), (phrase_library.stamp, 1)):
            with self.subTest(stamp=stamp):
                self.reads = 0
                found = self.make_finder(stamp=stamp)
                for _ in range(self.ROUNDS):
                    self.come_back(found)
                self.assertEqual(self.reads, reads)
        stored = phrase_library.load()
        stored[LABELS[3]].append("No current risk")
        ledgerbox.save(phrase_library.NAME, stored, True, phrase_library.FOLDER)
        self.come_back(found)
        self.assertEqual(self.reads, 2)
        self.assertIn("Risk Assessment: No current risk", self.rows(found))


class KeyboardTest(FinderCase):
    def test_tab_reaches_the_list_where_up_down_and_enter_work(self):
        found = self.make_finder()
        found.query.set("goals")
        found.entry.focus_force()
        self.root.update()
        found.entry.event_generate("<Tab>")
        self.root.update()
        self.assertIs(self.root.focus_get(), found.hits)
        for key, phrase in (("<Down>", "Review goals next week"), ("<Down>", "Review goals next week"),
                            ("<Up>", "Reviewed treatment goals")):
            found.hits.event_generate(key)
            self.assertEqual(found.selected(), phrase, key)
            self.assertEqual(found.preview.cget("text").split(": ", 1)[1], phrase)
        found.hits.event_generate("<Return>")
        self.assertEqual(self.chosen, ["Reviewed treatment goals"])
        found.hits.event_generate("<Shift-Tab>")
        self.root.update()
        self.assertIs(self.root.focus_get(), found.entry)

    def test_dictation_while_the_list_has_the_focus_goes_into_the_search_field(self):
        class HeardAgenda:
            def transcription(self, indicator, frame):
                return "agenda"
        patcher = mock.patch.object(phrasedesk, "SpeechRecognizer", HeardAgenda)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.make_panel()
        found = self.make_finder()
        found.hits.focus_force()
        self.root.update()
        found.hits.event_generate("<KeyPress-Alt_L>")
        self.root.update()
        self.assertEqual((self.reported, found.query.get(), self.rows(found)),
                         ([], "agenda", ["Focus of Session: Set agenda"]))


class InsertTest(FinderCase):
    JOINED = [
        # the note, its cursor, the phrase, the note after the insert
        ("", "1.0", "reviewed goals", "Reviewed goals"),
        ("Seen in room 3.", "end", "Review homework", "Seen in room 3. Review homework"),
        ("The client", "end", "Reviewed goals", "The client reviewed goals"),
        ("Seen today.\nThe client ", "end", "Set agenda", "Seen today.\nThe client set agenda"),
        ("Calm.\n", "end", "client settled", "Calm.\nClient settled"),
        ("[]", "1.1", "Review goals", "[review goals]"),
        ("Used and agreed.", "1.4", "CBT", "Used CBT and agreed."),
    ]

    def test_a_chosen_phrase_joins_the_note_as_one_undo_step(self):
        note = tkinter.Text(self.root, undo=True)
        note.pack()
        self.root.focus_force()
        self.root.update()
        for content, cursor, phrase, joined in self.JOINED:
            with self.subTest(content=content, phrase=phrase):
                note.delete("1.0", "end")
                note.insert("1.0", content)
                note.edit_reset()
                note.mark_set("insert", cursor)
                finder.insert_joined(note, phrase)
                self.root.update()
                self.assertEqual(note.get("1.0", "end-1c"), joined)
                self.assertIs(self.root.focus_get(), note)
                note.edit_undo()
                self.assertEqual(note.get("1.0", "end-1c"), content)
