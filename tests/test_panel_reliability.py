"""Reliability of the descriptor editor panel: bad input, leaks, two instances on one store, dictation failures.

They drive real Tk widgets and need a display, like tests/test_phrasedesk.py, whose cases they do not repeat.
"""
import gc
import json
import os
import pickle
import sys
import time
import tkinter
import unittest
import weakref
from tkinter import ttk
from unittest import mock

import pytest

from Scrivlo import ledgerbox, phrasedesk
from Scrivlo.phrasedesk import ChartDescriptor
from panel_support import instance_text, start_child, tk_refusal
from store_support import resident_bytes
from tk_support import LABELS, MainWindowCase, TemporaryStore, new_library, pick, require_display

PLAN = LABELS.index("Plan")

# Texts that Tcl quoting, list conversion or a careless encoding would change (test_phrasedesk's AWKWARD has
# others).
PHRASES = [
    "", " ", "naïve café – “quoted” ½", "Ελληνικά 中文 עברית", "tab\tand\ttabs", "line one\nline two\n", "\r\n",
    "}{", "\\{", "{\\", "a\\", "\\n", "[", "]", "[error injected]", '"', '"{"', "$", "$nosuchvar", "$::env(HOME)",
    "{}", " {a} ", "😀", "smile 😀 wink 😉", "x" * 100000, "{[$\"\\\t\nü-]}" * 8000 + "tail",
]


def record_state(store):
    """What lies at the library's path: its bytes, None when nothing, or the listing of a directory."""
    path = store.library_path
    if os.path.isdir(path):
        return ("directory", sorted(os.listdir(path)))
    return store.library_bytes()


class PanelCase(MainWindowCase):
    """Confirmation windows are collected per test too."""

    def setUp(self):
        super().setUp()
        self.collect_confirmation_windows()

    def press_yes(self, window):
        [yes] = [child for child in window.children.values() if str(child.cget("text")) == "YES"]
        yes.invoke()
        self.root.update()

    def confirm_delete(self, panel):
        """Open a confirmation window from panel; return it."""
        panel.delete.invoke()
        return self.windows[-1]


class BadInputTest(PanelCase):
    def test_bad_library_records(self):
        def change_plan(value):
            def change():
                library = new_library({0: ["", "A"]})
                library["Plan"] = value
                self.store.write_library(library)
            return change

        def drop_plan():
            library = new_library({0: ["", "A"]})
            del library["Plan"]
            self.store.write_library(library)

        def remove_record():
            os.remove(self.store.library_path)

        def empty_record():
            open(self.store.library_path, "wb").close()

        def truncate_record():
            data = pickle.dumps(new_library({0: ["", "A"] + ["filler %d" % n for n in range(100)]}))
            with open(self.store.library_path, "wb") as record:
                record.write(data[:len(data) // 2])

        def directory_record():
            os.remove(self.store.library_path)
            os.mkdir(self.store.library_path)

        truncated = (pickle.UnpicklingError, EOFError)
        cases = [  # (what, change to the record, operation, errors it may raise)
            ("no list for Plan", drop_plan, "build", KeyError),
            ("Plan is a string", change_plan("Plan text"), "build", TypeError),
            ("Plan is None", change_plan(None), "build", TypeError),
            ("Plan is a dict", change_plan({"Plan text": 1}), "build", TypeError),
            ("Plan is an int", change_plan(7), "build", TypeError),
            ("Plan is a tuple", change_plan(("", "Plan text")), "build", TypeError),
            ("Plan holds NUL", change_plan(["", "a\0b"]), "build", ValueError),
            ("Plan holds non-strings", change_plan(["", 7, None, b"raw", ("a", "b")]), "build", TypeError),
            ("record missing", remove_record, "build", TypeError),
            ("record empty", empty_record, "build", EOFError),
            ("record truncated", truncate_record, "build", truncated),
            ("record is a directory", directory_record, "build", OSError),
            # A string holds "" (an empty field) as a substring, so ADD must not get as far as writing.
            ("Plan is a string", change_plan("Plan text"), "add", TypeError),
            ("Plan is None", change_plan(None), "add", TypeError),
            ("Plan is a dict", change_plan({"Plan text": 1}), "add", (TypeError, AttributeError)),
            ("Plan is an int", change_plan(7), "add", TypeError),
            ("Plan is a tuple", change_plan(("", "Plan text")), "add", TypeError),
            ("Plan holds NUL", change_plan(["", "a\0b"]), "add", ValueError),
            ("Plan holds non-strings", change_plan(["", 7, None, b"raw", ("a", "b")]), "add", TypeError),
            ("record empty", empty_record, "add", EOFError),
            ("record truncated", truncate_record, "add", truncated),
            ("record is a directory", directory_record, "add", OSError),
            ("record empty", empty_record, "yes", EOFError),
            ("record truncated", truncate_record, "yes", truncated),
            ("record is a directory", directory_record, "yes", OSError),
        ]
        for what, break_record, operation, errors in cases:
            with self.subTest(case=what, operation=operation):
                self.reset_library(new_library({0: ["", "A"], PLAN: ["", "Plan text"]}))
                del self.reported[:]
                if operation == "build":
                    break_record()
                    on_disk = record_state(self.store)
                    with self.assertRaises(errors):
                        self.make_panel()
                    self.assertEqual(record_state(self.store), on_disk)
                    continue
                panel = self.make_panel()
                pick(panel.saved_descriptors[0], "A")
                panel.descriptor_entries[1].insert(0, "new")
                window = self.confirm_delete(panel) if operation == "yes" else None
                before = self.widgets_state(panel)
                break_record()
                on_disk = record_state(self.store)
                if window:
                    self.press_yes(window)
                else:
                    panel.submit.invoke()
                self.assertEqual(record_state(self.store), on_disk)
                self.assertEqual(len(self.reported), 1, self.reported)
                self.assertIsInstance(self.reported[0], errors)
                self.assertEqual(self.widgets_state(panel), before)
                if window:
                    self.assertTrue(window.winfo_exists())

    def reset_library(self, library):
        if os.path.isdir(self.store.library_path):
            os.rmdir(self.store.library_path)
        self.store.write_library(library)

    def test_phrases_round_trip_or_are_refused(self):
        for phrase in PHRASES:
            with self.subTest(phrase=phrase[:30], length=len(phrase)):
                refusal = tk_refusal(self.root.tk, phrase)
                del self.reported[:]
                if refusal:
                    # Stored, such a text is the business of test_stored_phrase_outside_the_bmp_does_not_crash.
                    self.store.write_library(new_library())
                    panel = self.make_panel()
                    with self.assertRaises(type(refusal)):
                        panel.descriptor_entries[1].insert(0, phrase)
                    panel.submit.invoke()
                    self.assertEqual((self.store.read_library(), self.reported), (new_library(), []))
                    continue
                stored = new_library({0: ["", "A", phrase] if phrase else ["A", ""]})
                self.store.write_library(stored)
                panel = self.make_panel()
                self.assertEqual(panel.saved_descriptors[0].cget("values"), tuple(stored[LABELS[0]]))
                pick(panel.saved_descriptors[0], phrase)
                self.assertEqual(panel.descriptor_entries[0].get(), phrase)
                panel.submit.invoke()
                self.assertEqual(self.store.read_library(), stored)

                panel.descriptor_entries[1].insert(0, phrase)
                panel.submit.invoke()
                added = [""] if phrase == "" else ["", phrase]
                self.assertEqual(self.store.read_library()[LABELS[1]], added)
                self.assertEqual(panel.saved_descriptors[1].cget("values"), tuple(added))

                pick(panel.saved_descriptors[0], phrase)
                self.press_yes(self.confirm_delete(panel))
                remaining = list(stored[LABELS[0]])
                if phrase:
                    remaining.remove(phrase)
                self.assertEqual(self.store.read_library()[LABELS[0]], remaining)
                self.assertEqual(self.reported, [])

    def test_stored_text_tk_cannot_hold_is_refused_without_a_crash(self):
        # The runtime's tkinter dies of a segmentation fault when it makes a Tcl list of a tuple holding a
        # surrogate (3.7 and later) or a character above U+FFFF (3.6), so the panel is built in a child.
        smile = "smile \U0001F600 wink \U0001F609"
        refusal = tk_refusal(self.root.tk, smile)
        cases = [  # (what, the text stored in category 2, the error or None, the character it names and where)
            ("outside the BMP", smile, type(refusal).__name__ if refusal else None, "U+1F600 at position 6"),
            ("a lone high surrogate", "x\ud800", "ValueError", "U+D800 at position 1"),
            ("a lone low surrogate", "\udfff", "ValueError", "U+DFFF at position 0"),
            # 3.11's tkinter would pass this one through its "surrogateescape"; 3.6 cannot read it back.
            ("an escaped byte", "caf\udce9", "ValueError", "U+DCE9 at position 3"),
            ("a pair of surrogates", "\ud83d\ude00", "ValueError", "U+D83D at position 0"),
            ("NUL inside", "a\0b", "ValueError", "U+0000 at position 1"),
            ("NUL alone", "\0", "ValueError", "U+0000 at position 0"),
        ]
        for what, phrase, error, refused in cases:
            with self.subTest(case=what):
                self.store.write_library(new_library({2: ["", "fine", phrase]}))
                on_disk = self.store.library_bytes()
                child = start_child("build", self.store.folder)
                out, err = child.communicate(timeout=60)
                self.assertEqual(child.returncode, 0, err)
                outcome = json.loads(out)
                self.assertEqual(self.store.library_bytes(), on_disk)
                if error is None:
                    self.assertEqual(outcome, {"error": None,
                                               "values": [[""]] * 2 + [["", "fine", phrase]] + [[""]] * 4})
                else:
                    self.assertEqual(outcome["error"], error)
                    self.assertIn("descriptor 2 of 'Progress' holds " + refused, outcome["message"])

    def test_typed_nul_is_never_saved(self):
        # 3.6's Tk keeps a NUL in an entry; later ones end the text there.
        panel = self.make_panel()
        entry = panel.descriptor_entries[1]
        entry.insert(0, "a\0b")
        typed, on_disk = entry.get(), self.store.library_bytes()
        panel.submit.invoke()
        if "\0" in typed:
            self.assertEqual([type(error) for error in self.reported], [ValueError])
            self.assertIn("the text for 'Interventions Used' holds U+0000", str(self.reported[0]))
            self.assertEqual(self.store.library_bytes(), on_disk)
        else:
            self.assertEqual((typed, self.reported), ("a", []))
            self.assertEqual(self.store.read_library()[LABELS[1]], ["", "a"])
        self.make_panel()


@pytest.mark.pymalloc
class LeakTest(PanelCase):
    # The first few hundred cycles still fill caches of the runtime; after them a correct cycle leaves well
    # under 200 blocks and 1 MiB per 1,000 cycles. A panel kept alive costs about 150 (3.11) to 200 (3.6)
    # blocks and 12 to 19 KiB, a replaced binding's leftover Tcl command 7 to 8 blocks.
    CYCLES, WARM_UP = 1000, 200
    MAX_BLOCKS, MAX_RSS = 2000, 4 << 20

    def growth(self, keep):
        """Run panel cycles; return the growth of allocated blocks and of resident memory after the warm-up."""
        kept = []

        def cycle(number):
            frame = ttk.Frame(self.root)
            frame.pack()
            panel = ChartDescriptor(frame, self.root)
            # One text per category, all saved in the warm-up, so that the library stops growing.
            position = number % len(LABELS)
            panel.descriptor_entries[position].insert(0, "text %d" % position)
            panel.submit.invoke()
            frame.destroy()
            self.root.update()
            if keep:
                kept.append(panel)

        for number in range(self.WARM_UP):
            cycle(number)
        gc.collect()
        blocks, resident = sys.getallocatedblocks(), resident_bytes()
        for number in range(self.CYCLES):
            cycle(number)
        gc.collect()
        self.assertEqual(self.reported, [])
        return sys.getallocatedblocks() - blocks, (resident_bytes() - resident) if resident else None

    def leaks(self, growth):
        blocks, resident = growth
        return blocks > self.MAX_BLOCKS or (resident is not None and resident > self.MAX_RSS)

    def test_panel_cycles_do_not_leak(self):
        growth = self.growth(keep=False)
        control = self.growth(keep=True)
        self.assertTrue(self.leaks(control), "the check misses a panel kept per cycle: {}".format(control))
        self.assertFalse(self.leaks(growth), "blocks, bytes per {} cycles: {}; with every panel kept: {}".format(
            self.CYCLES, growth, control))

    def test_replaced_left_alt_binding_keeps_no_panel_alive(self):
        first = self.make_panel()
        freed = weakref.ref(first)
        first.frame.destroy()
        del first
        self.make_panel()
        gc.collect()
        self.assertIsNone(freed())


class TwoInstancesTest(unittest.TestCase):
    ADDS, SECONDS = 300, 120

    @classmethod
    def setUpClass(cls):
        require_display()

    def test_two_instances_adding_at_once(self):
        tags = ("first", "second")
        with TemporaryStore() as store:
            store.write_library(new_library())
            children = [start_child("add", store.folder, tag, self.ADDS) for tag in tags]
            try:
                for child in children:
                    self.assertEqual(child.stdout.readline(), "ready\n")
                for child in children:
                    child.stdin.write("go\n")
                    child.stdin.flush()
                loads, deadline = 0, time.monotonic() + self.SECONDS
                while any(child.poll() is None for child in children):
                    self.assertLess(time.monotonic(), deadline, "the instances hang")
                    library = ledgerbox.load("Descriptors", 1)
                    self.assertIsInstance(library, dict)
                    self.assertEqual(sorted(library), sorted(LABELS))
                    self.assertTrue(all(type(texts) is list for texts in library.values()), library)
                    loads += 1
                outputs = [child.communicate(timeout=60) for child in children]
            finally:
                for child in children:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
            for child, (out, err) in zip(children, outputs):
                self.assertEqual(child.returncode, 0, err)
                self.assertEqual(json.loads(out), [])
            self.assertGreater(loads, 0)
            final = store.read_library()
        # An ADD rewrites the library it read, so the other instance's additions since can be lost; whatever
        # survives is each instance's own texts in its own order, each once, behind the placeholder.
        for position, label in enumerate(LABELS):
            with self.subTest(category=label):
                texts = final[label]
                added = {tag: [instance_text(tag, number) for number in range(position, self.ADDS, len(LABELS))]
                         for tag in tags}
                self.assertEqual(texts[0], "")
                self.assertEqual(len(set(texts)), len(texts))
                self.assertEqual(set(texts[1:]) - set(added["first"] + added["second"]), set())
                for mine in added.values():
                    kept = [text for text in texts if text in mine]
                    self.assertEqual(kept, [text for text in mine if text in kept])
        # The last write of all comes from an instance that had just added its own last text.
        last = self.ADDS - 1
        self.assertTrue(any(instance_text(tag, last) in final[LABELS[last % len(LABELS)]] for tag in tags))


class CannotMake(Exception):
    """As a result of Recogniser: the recogniser's constructor raises it."""


class Recogniser:
    """Stands in for SpeechRecognizer, one result per recogniser made: an exception is raised, anything else heard."""
    results = []

    def __init__(self):
        if isinstance(self.results[0], CannotMake):
            raise self.results.pop(0)

    def transcription(self, indicator, frame):
        result = self.results.pop(0)
        if isinstance(result, Exception):
            raise result
        return result


class DictationFailureTest(PanelCase):
    def setUp(self):
        super().setUp()
        self.panel = self.make_panel()
        patcher = mock.patch.object(phrasedesk, "SpeechRecognizer", Recogniser)
        patcher.start()
        self.addCleanup(patcher.stop)

    def dictate(self, widget, *results):
        """Press left Alt once per result with the focus on widget."""
        Recogniser.results = list(results)
        for _ in results:
            widget.focus_force()
            self.root.update()
            widget.event_generate("<KeyPress-Alt_L>")
            self.root.update()

    def test_results(self):
        smile = "smile 😀"
        smile_refused = tk_refusal(self.root.tk, smile)
        tcl_source = 'x {y} [error injected] $nosuchvar "q" \\ ;'
        cases = [  # (what, result, errors reported, text inserted at the cursor, transcription afterwards)
            ("recogniser cannot be made", CannotMake("no audio device"), [CannotMake], "", ""),
            ("None", None, [tkinter.TclError], "", None),
            # Not a string, but different from "", so it goes in: a truth test would drop it.
            ("zero", 0, [], "0", ""),
            ("Tcl source", tcl_source, [], tcl_source, ""),
            ("lines and tabs", "one\ntwo\tthree\n", [], "one\ntwo\tthree\n", ""),
            ("outside the BMP", smile, [type(smile_refused)] if smile_refused else [], "" if smile_refused else smile,
             smile if smile_refused else ""),
        ]
        entry = self.panel.descriptor_entries[2]
        text = tkinter.Text(self.panel.frame, height=2)
        text.grid(row=20, column=0)

        def reset_entry():
            entry.delete(0, "end")
            entry.insert(0, "abcd")
            entry.icursor(2)

        def reset_text():
            text.delete("1.0", "end")
            text.insert("1.0", "abcd")
            text.mark_set("insert", "1.2")

        fields = [("entry", entry, entry.get, reset_entry),
                  ("text", text, lambda: text.get("1.0", "end-1c"), reset_text)]
        for what, result, errors, inserted, transcription in cases:
            for field, widget, contents, reset in fields:
                with self.subTest(case=what, field=field):
                    reset()
                    self.panel.transcription = ""
                    del self.reported[:]
                    self.dictate(widget, result)
                    self.assertEqual([type(error) for error in self.reported], errors)
                    self.assertEqual(contents(), "ab" + inserted + "cd")
                    self.assertEqual(self.panel.transcription, transcription)

    def test_text_left_by_a_failed_dictation_is_never_inserted_later(self):
        # A listbox has an insert that refuses the index "insert", so the recognised text stays behind.
        listbox = tkinter.Listbox(self.panel.frame)
        listbox.grid(row=20, column=0)
        self.dictate(listbox, "stale")
        self.assertEqual(self.panel.transcription, "stale")
        entry = self.panel.descriptor_entries[0]
        self.dictate(entry, RuntimeError("microphone unplugged"), "")
        self.assertEqual([type(error) for error in self.reported], [tkinter.TclError, RuntimeError])
        self.assertEqual((entry.get(), listbox.get(0, "end"), self.panel.transcription), ("", (), ""))


if __name__ == "__main__":
    unittest.main()
