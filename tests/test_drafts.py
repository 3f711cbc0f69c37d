"""The draft keeper on a real note pane: when the draft is written and removed, what a failing store
does, the recovery at start, and kills of a typing process."""
import contextlib
import datetime
import io
import os
import pickle
import shutil
import subprocess
import time
import tkinter
from unittest import mock

from Scrivlo import drafts, ledgerbox
from draft_kills import run_kills
from note_support import StandInApp
from tk_support import MainWindowCase

HEADER = {"client": "Client B", "date": "2026-12-24", "session_type": "Follow-up session"}
NEW_HEADER = {"client": "", "date": "2026-12-25", "session_type": ""}
# Short delays, so that the timers can be waited for: quiet, longest, sweep (ms).
DELAYS = (150, 400, 400)


class DraftCase(MainWindowCase):
    def setUp(self):
        super().setUp()
        for name, value in zip(("QUIET_MS", "LONGEST_MS", "SWEEP_MS"), DELAYS):
            patcher = mock.patch.object(drafts, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)
        self.app = StandInApp(self.root)
        self.addCleanup(self.forget_keeper)
        self.root.update()

    def forget_keeper(self):
        keeper = drafts._keepers.pop(self.app, None)
        if keeper is not None and keeper.timer is not None:
            self.root.after_cancel(keeper.timer)
        for sequence in ("<KeyRelease>", "<ButtonRelease>", "<FocusOut>"):
            self.root.unbind(sequence)

    def draft(self):
        record = ledgerbox.load(drafts.NAME, drafts.FOLDER)
        return None if record is False else record

    def draft_text(self):
        record = self.draft()
        return None if record is None else record["text"]

    def wait(self, milliseconds):
        end = time.monotonic() + milliseconds / 1000
        while time.monotonic() < end:
            self.root.update()
            time.sleep(0.005)

    def write_draft(self, **fields):
        record = {"format": drafts.FORMAT, "title": "Client B", "header": dict(HEADER),
                  "text": "Seen today.\nPlan: review in two weeks.", "time": "2026-12-24T14:05:00"}
        record.update(fields)
        ledgerbox.save(drafts.NAME, record, True, drafts.FOLDER)
        return record


class KeeperTest(DraftCase):
    def setUp(self):
        super().setUp()
        drafts.install(self.app)
        self.app.note.text.focus_force()
        self.root.update()

    def test_a_pause_in_typing_keeps_the_note(self):
        self.app.header.set(HEADER)
        self.app.type("Seen today.")
        self.wait(DELAYS[0] / 3)
        self.assertIsNone(self.draft())
        self.wait(DELAYS[0] * 2)
        record = self.draft()
        self.assertEqual({key: record[key] for key in ("format", "title", "header", "text")},
                         {"format": drafts.FORMAT, "title": "", "header": HEADER, "text": "Seen today."})
        kept_at = datetime.datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S")
        self.assertLess(abs((datetime.datetime.now() - kept_at).total_seconds()), 5)

    def test_steady_typing_is_kept_before_it_pauses(self):
        # Keys closer together than the quiet time: only the longest wait writes the draft.
        typed = ""
        end = time.monotonic() + 3 * DELAYS[1] / 1000
        while time.monotonic() < end:
            self.app.type("a")
            typed += "a"
            self.wait(DELAYS[0] / 3)
        kept = self.draft_text()
        self.assertIsNotNone(kept, "no draft after {} ms of steady typing".format(3 * DELAYS[1]))
        self.assertTrue(typed.startswith(kept) and len(kept) > len(typed) / 3, (len(kept), len(typed)))

    def test_focus_leaving_the_note_keeps_it_at_once(self):
        self.app.type("Seen today.")
        self.app.header.entries["client"].focus_force()
        self.root.update()
        self.assertEqual(self.draft_text(), "Seen today.")

    def test_a_change_no_event_announces_is_kept_by_the_sweep(self):
        self.app.type("Seen today.")
        self.assertTrue(drafts.keep_now(self.app))
        self.app.note.text.insert("end-1c", " Plan agreed.")
        self.wait(DELAYS[2] * 2.5)
        self.assertEqual(self.draft_text(), "Seen today. Plan agreed.")

    def test_what_the_draft_holds(self):
        # (how the note, emptied after a draft was kept, got where it is; the draft's text then)
        cases = [
            ("shown as saved", lambda app: app.note.show("Client B", "Seen today."), None),
            ("typed then deleted", lambda app: (app.type("x"), app.note.text.delete("1.0", "end")), "A draft before."),
            ("spaces and new lines", lambda app: app.type("  \n\t"), "A draft before."),
            ("only the date set", lambda app: (app.header.set({"date": "2026-12-01"}), app.type(" ")),
             "A draft before."),
            ("a client and no text", lambda app: (app.header.set({"client": "Client B"}), app.type(" ")), " "),
            ("an opened note changed", lambda app: (app.note.show("Client B", "Seen today."), app.type(" Again.")),
             "Seen today. Again."),
        ]
        for name, steps, kept in cases:
            with self.subTest(case=name):
                self.app.note.show("", "")
                self.app.header.set({})
                self.assertTrue(drafts.keep_now(self.app))
                self.app.type("  \n")
                self.assertTrue(drafts.keep_now(self.app))
                self.assertIsNone(self.draft(), "a blank note was kept")
                self.app.note.text.delete("1.0", "end")
                self.app.type("A draft before.")
                self.assertTrue(drafts.keep_now(self.app))
                self.app.note.text.delete("1.0", "end")
                steps(self.app)
                self.assertTrue(drafts.keep_now(self.app))
                self.assertEqual(self.draft_text(), kept)

    def test_saving_the_note_removes_its_draft_at_once(self):
        self.app.type("Seen today.")
        self.assertTrue(drafts.keep_now(self.app))
        self.app.note.mark_saved("Client B")
        self.root.update()
        self.assertIsNone(self.draft())

    def test_discard_removes_the_draft(self):
        self.app.type("Seen today.")
        drafts.keep_now(self.app)
        drafts.discard(self.app)
        self.assertIsNone(self.draft())

    def test_a_draft_left_by_an_earlier_run_stays_until_it_is_answered(self):
        left = self.write_draft()
        self.wait(DELAYS[2] * 2.5)
        self.assertEqual(self.draft(), left)

    def test_a_failing_store_is_said_in_the_status_line_and_tried_again(self):
        self.app.type("Seen today.")
        cache = os.path.join(self.store.folder, "cache")
        shutil.rmtree(cache)
        with open(cache, "w"):
            pass  # a file where the folder belongs: every save fails with ENOTDIR
        with contextlib.redirect_stderr(io.StringIO()) as stderr:
            self.assertFalse(drafts.keep_now(self.app))
            self.app.type(" More.")
            self.assertFalse(drafts.keep_now(self.app))
        self.assertEqual((self.reported, stderr.getvalue().count("NotADirectoryError")), ([], 1))
        self.assertEqual(len(self.app.statuses), 2)
        self.assertTrue(all(status.startswith("The draft of the note could not be kept: ")
                            for status in self.app.statuses), self.app.statuses)
        os.remove(cache)
        os.mkdir(cache)
        self.wait(DELAYS[2] * 2.5)
        self.assertEqual((self.draft_text(), self.app.statuses[-1]), ("Seen today. More.",
                                                                      "The draft of the note is kept again"))


class RecoveryTest(DraftCase):
    def answer(self, reply):
        self.questions = []

        def ask(parent, text):
            self.questions.append(text)
            return reply
        patcher = mock.patch.object(drafts, "ask_recover", ask)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_the_answers(self):
        # (answer, returned, the note's (title, text, changed), the header, the draft after)
        left = {"title": "Client B", "text": "Seen today.\nPlan: review in two weeks."}
        cases = [
            (drafts.RECOVER, True, ("Client B", left["text"], True), HEADER, left["text"]),
            (drafts.DISCARD, False, ("", "", False), NEW_HEADER, None),
            (None, False, ("", "", False), NEW_HEADER, left["text"]),
        ]
        for reply, returned, note, header, after in cases:
            with self.subTest(answer=reply):
                self.app.note.show("", "")
                self.app.header.set(NEW_HEADER)
                self.write_draft()
                self.answer(reply)
                self.assertEqual(drafts.offer_recovery(self.app), returned)
                self.assertEqual((self.app.note.title, self.app.note.content(), self.app.note.changed()), note)
                self.assertEqual(self.app.header.get(), header)
                self.assertEqual(self.draft_text(), after)
                self.assertEqual(len(self.questions), 1)

    def test_no_draft_asks_nothing(self):
        self.answer(drafts.RECOVER)
        self.assertEqual((drafts.offer_recovery(self.app), self.questions), (False, []))

    def test_a_record_that_is_no_draft_asks_nothing_and_stays(self):
        cases = [
            ("not a pickle", b"not a pickle"),
            ("a list", pickle.dumps(["Seen today."])),
            ("no text", pickle.dumps({"title": "", "header": {}, "time": "2026-12-24T14:05:00"})),
            ("a bad time", pickle.dumps({"title": "", "header": {}, "text": "x", "time": "14:05"})),
        ]
        path = os.path.join(self.store.folder, "cache", drafts.NAME + ".pkl")
        for name, contents in cases:
            with self.subTest(case=name):
                with open(path, "wb") as file:
                    file.write(contents)
                self.answer(drafts.RECOVER)
                with contextlib.redirect_stderr(io.StringIO()) as stderr:
                    self.assertFalse(drafts.offer_recovery(self.app))
                self.assertEqual(self.questions, [])
                self.assertIn("draft record", stderr.getvalue())
                with open(path, "rb") as file:
                    self.assertEqual(file.read(), contents)

    def test_a_draft_this_tk_cannot_show_is_set_aside(self):
        left = self.write_draft()
        self.answer(drafts.RECOVER)
        errors = []
        show = self.app.note.show
        with mock.patch.object(self.app.note, "show", side_effect=[tkinter.TclError("character U+1f600 is above "
                                                                                     "the range"), None]), \
                mock.patch.object(drafts, "show_error", lambda parent, message: errors.append(message)):
            self.assertFalse(drafts.offer_recovery(self.app))
        show("", "")
        aside = "draft-not-shown-20261224T140500"
        self.assertEqual((self.draft(), ledgerbox.load(aside, drafts.FOLDER)), (None, left))
        self.assertEqual(len(errors), 1)
        self.assertIn(aside, errors[0])

    def test_the_question(self):
        today = datetime.date(2026, 12, 24)
        long_line = "word " * 30
        # (fields changed from the record below, a part of the question)
        cases = [
            ({}, "Recover the unsaved note from 14:05?\n\nThe note 'Client B' (client: Client B) was not saved "
                 "before Scrivlo stopped.\nIt begins: Seen today."),
            ({"time": "2026-12-23T09:30:00"}, "Recover the unsaved note from 09:30 on 23 December 2026?"),
            ({"title": "", "header": {}}, "\n\nA note not saved yet was not saved before Scrivlo stopped."),
            ({"text": long_line}, "It begins: " + long_line.strip()[:drafts.PREVIEW_LENGTH] + "..."),
            ({"text": "Mood \U0001F600 better"}, "It begins: Mood \N{REPLACEMENT CHARACTER} better"),
        ]
        for fields, expected in cases:
            record = {"title": "Client B", "header": dict(HEADER), "text": "Seen today.\nPlan: review.",
                      "time": "2026-12-24T14:05:00"}
            record.update(fields)
            with self.subTest(fields=fields):
                self.assertIn(expected, drafts.question(record, today))

    def test_enter_pressed_on_the_display_recovers(self):
        # A key through the X server, as a person presses it: the question must hold the focus itself.
        tk, asked = self.root.tk, []

        def question_window():
            return [path for path in tk.splitlist(tk.call("winfo", "children", "."))
                    if tk.call("winfo", "class", path) == "Dialog" and tk.call("winfo", "viewable", path)]

        def press_enter():
            windows = question_window()
            if not windows:
                self.root.after(50, press_enter)
                return
            asked.append(str(tk.call("wm", "title", windows[0])))
            self.root.after(300, lambda: subprocess.call(["xdotool", "key", "Return"]))
        self.write_draft()
        self.root.after(100, press_enter)
        # Should Enter not reach it, the question is answered Discard after a while, which the assertion shows.
        guard = self.root.after(8000, lambda: [tk.call(path + ".button1", "invoke") for path in question_window()])
        recovered = drafts.offer_recovery(self.app)
        self.root.after_cancel(guard)
        self.assertEqual((recovered, asked, self.app.note.content()),
                         (True, ["Scrivlo: recover note"], "Seen today.\nPlan: review in two weeks."))


class KillTest(DraftCase):
    def test_a_killed_typist_leaves_the_last_or_an_earlier_kept_text_never_a_torn_or_lost_one(self):
        longest = DELAYS[1] / 1000
        # (seconds of typing, seconds to the kill): mid-typing, just after it, and past the longest wait
        plan = [(1.0, 0.3), (1.0, 0.6), (0.5, 0.55), (0.5, 0.5 + longest + 0.3), (1.0, 1.0 + 2 * longest)]
        tally = run_kills(plan, delays=list(DELAYS))
        self.assertEqual((tally.kills, tally.torn, tally.stale, tally.lost), (len(plan), 0, 0, 0), tally)
        self.assertGreaterEqual(tally.quiet, 2, tally)

    def test_kills_in_the_middle_of_saves_leave_a_whole_draft(self):
        # A save after every keystroke into a long note: the kills fall in saves too.
        tally = run_kills([(0.6, 0.3), (0.6, 0.4), (0.6, 0.5)], "busy")
        self.assertEqual((tally.kills, tally.torn, tally.stale), (3, 0, 0), tally)

    def test_without_a_keeper_the_kills_show_lost_text(self):
        tally = run_kills([(0.5, 0.5 + DELAYS[1] / 1000 + 0.3)], "none", list(DELAYS))
        self.assertEqual((tally.quiet, tally.lost), (1, 1), tally)
