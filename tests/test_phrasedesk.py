"""Tests of the descriptor editor panel, driven through real Tk widgets (they need a display)."""
import ast
import gc
import os
import re
import subprocess
import sys
import textwrap
import tkinter
import unittest
import weakref
from tkinter import ttk
from unittest import mock

from Scrivlo import earshot, ledgerbox, phrasedesk
from Scrivlo.phrasedesk import ChartDescriptor
from tk_support import (LABELS, MainWindowCase, TemporaryStore, child_with_text, destroy_main_window, new_frame,
                        new_library, pick, require_display)

INSTRUCTION = "\n".join([
    "Speech recognition requires",
    "internet access. To start",
    "simply press the left alt",
    "key the indicator above will",
    "turn green then speak",
    "distinctly and avoid",
    "punctuations other then",
    "periods. The text will",
    "be inserted were ever the",
    "cursor is when you press the",
    "alt key",
])
QUESTION = "ARE YOU SURE YOU WANT TO DELETE ALL CURRENTLY SELECTED DESCRIPTORS"
METHODS = ["__init__", "saved_templates", "load_template", "clear", "save_template", "delete_template",
           "speech_recognition", "threaded_recognition"]

# Texts that Tcl quoting or a careless conversion would change.
AWKWARD = ["", " lead", "trail ", "two  spaces", "{", "}", "{open", "close}", "{a b}", "back\\slash", "\\",
           'say "hi"', "it's", "ünïcödé", "日本語", "$var [cmd]", "tab\there", "semi;colon", "#hash", "a\nb"]


def grid_cell(row, column, columnspan=1, rowspan=1, sticky="", padx=0):
    """Return the grid_info entries of a cell, as strings (Tk versions differ in value types)."""
    return {"row": str(row), "column": str(column), "columnspan": str(columnspan), "rowspan": str(rowspan),
            "sticky": sticky, "padx": str(padx), "pady": "0", "ipadx": "0", "ipady": "0"}


def grid_of(widget):
    info = widget.grid_info()
    return {key: str(info[key]) for key in grid_cell(0, 0)}


def is_open(window):
    try:
        return bool(window.winfo_exists())
    except tkinter.TclError:
        return False


class ModuleTest(unittest.TestCase):
    def test_names_come_from_the_four_imports(self):
        cases = [("load", ledgerbox), ("save", ledgerbox), ("init", ledgerbox), ("DIRS", ledgerbox),
                 ("pickle", ledgerbox), ("SpeechRecognizer", earshot), ("Tk", tkinter), ("END", tkinter),
                 ("INSERT", tkinter), ("W", tkinter), ("N", tkinter), ("E", tkinter), ("TclError", tkinter)]
        for name, source in cases:
            with self.subTest(name=name):
                self.assertIs(getattr(phrasedesk, name), getattr(source, name))
        self.assertIs(phrasedesk.ttk, tkinter.ttk)

    def test_star_import_rules(self):
        for name in ("_tkinter", "_default_root", "sys", "re", "enum", "wantobjects"):
            public = name in tkinter.__all__ if hasattr(tkinter, "__all__") else not name.startswith("_")
            with self.subTest(name=name):
                self.assertEqual(hasattr(phrasedesk, name), public and hasattr(tkinter, name))
        # Names with a leading underscore, the module's own dunders among them, stay its own.
        self.assertEqual(phrasedesk.__name__, "Scrivlo.phrasedesk")
        self.assertTrue(os.path.basename(phrasedesk.__file__).startswith("phrasedesk."), phrasedesk.__file__)

    def run_import(self, prelude, expression):
        """Import phrasedesk in a new interpreter after prelude; return expression's value there."""
        script = prelude + textwrap.dedent("""
            try:
                import Scrivlo.phrasedesk as phrasedesk
                import Scrivlo.ledgerbox as ledgerbox
                import tkinter
                print(repr({}))
            except ImportError as error:
                cause = error.__cause__ or error
                print(repr([type(cause).__name__, cause.name]))
        """).format(expression)
        done = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=os.path.dirname(os.path.abspath(__file__)), universal_newlines=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return ast.literal_eval(done.stdout.strip())

    def test_later_import_wins_and_all_is_honoured(self):
        prelude = textwrap.dedent("""
            import sys, types
            import Scrivlo
            fake = types.ModuleType("Scrivlo.earshot")
            fake.__all__ = ["SpeechRecognizer", "load", "END", "_listed"]
            fake.SpeechRecognizer = "fake recogniser"
            fake.load = "earshot's load"
            fake.END = "earshot's END"
            fake._listed = "listed"
            fake.unlisted = "public but not in __all__"
            sys.modules["Scrivlo.earshot"] = fake
        """)
        seen = self.run_import(prelude, "[phrasedesk.load, phrasedesk.END is tkinter.END, phrasedesk.save is "
                                        "ledgerbox.save, phrasedesk._listed, hasattr(phrasedesk, 'unlisted'), "
                                        "phrasedesk.SpeechRecognizer]")
        self.assertEqual(seen, ["earshot's load", True, True, "listed", False, "fake recogniser"])

    def test_failed_import_fails_the_module(self):
        prelude = "import sys\nsys.modules['Scrivlo.earshot'] = None\n"
        self.assertEqual(self.run_import(prelude, "phrasedesk.ChartDescriptor"),
                         ["ModuleNotFoundError", "Scrivlo.earshot"])

    def test_chart_descriptor_is_a_plain_class(self):
        self.assertIs(type(ChartDescriptor), type)
        self.assertEqual(ChartDescriptor.__bases__, (object,))
        self.assertEqual((ChartDescriptor.__module__, ChartDescriptor.__qualname__),
                         ("Scrivlo.phrasedesk", "ChartDescriptor"))
        self.assertIs(type(ChartDescriptor.LABELS), list)
        self.assertEqual(ChartDescriptor.LABELS, LABELS)
        self.assertEqual([name for name in vars(ChartDescriptor) if name in METHODS], METHODS)


class PanelTestCase(MainWindowCase):
    """Each test also gets a fresh host frame."""

    def setUp(self):
        super().setUp()
        self.frame = self.make_frame()

    def library(self):
        return new_library({0: ["", "A", "B"], 3: ["", "Both"], 4: ["", "Both"]})

    def make_frame(self):
        return new_frame(self.root)

    def drop_category(self, position):
        """Rewrite the stored library without the list of category position."""
        library = self.library()
        del library[LABELS[position]]
        self.store.write_library(library)

    def make_panel(self, panel_class=ChartDescriptor, frame=None):
        return super().make_panel(panel_class, frame or self.frame)

    def record_store_calls(self):
        """Wrap phrasedesk's load and save so that each call is logged; return the log."""
        calls = []

        def logging(name, real):
            def logged(*args, **kwargs):
                calls.append((name, args, kwargs))
                return real(*args, **kwargs)
            return logged

        for name in ("load", "save"):
            patcher = mock.patch.object(phrasedesk, name, logging(name, getattr(phrasedesk, name)))
            patcher.start()
            self.addCleanup(patcher.stop)
        return calls

    def fail_saves(self):
        """Make every save of phrasedesk raise; return the error it raises."""
        error = OSError("disk full")
        patcher = mock.patch.object(phrasedesk, "save", side_effect=error)
        patcher.start()
        self.addCleanup(patcher.stop)
        return error

    @staticmethod
    def fill_entries(panel, texts):
        for entry, text in zip(panel.descriptor_entries, texts):
            entry.delete(0, "end")
            entry.insert(0, text)

    def reads(self, count):
        return [("load", ("Descriptors", 1), {})] * count


class ConstructionTest(PanelTestCase):
    def test_layout(self):
        panel = self.make_panel()
        rows = [  # (what, widget, parent, widget class, grid cell, options)
            ("window_label", panel.window_label, panel.frame, "TLabel", grid_cell(0, 0, columnspan=2),
             {"text": "Descriptors"}),
            ("saveFrame", panel.saveFrame, panel.frame, "TFrame", grid_cell(8, 0, columnspan=2), {}),
            ("submit", panel.submit, panel.saveFrame, "TButton", grid_cell(0, 0, sticky="e"), {"text": "ADD"}),
            ("savedFrame", panel.savedFrame, panel.frame, "TFrame",
             grid_cell(1, 2, rowspan=10, sticky="n", padx=10), {}),
            ("saved_templates_label", panel.saved_templates_label, panel.savedFrame, "TLabel",
             grid_cell(0, 0, columnspan=2), {"text": "Saved Descriptors"}),
            ("delete", panel.delete, panel.savedFrame, "TButton", grid_cell(8, 0, columnspan=2),
             {"text": "Delete Selected Descriptors"}),
            ("speech_recognition_label", panel.speech_recognition_label, panel.savedFrame, "TLabel",
             grid_cell(9, 0, columnspan=2, sticky="w"), {"text": "Listening: "}),
            ("speech_recognition_status", panel.speech_recognition_status, panel.savedFrame, "TLabel",
             grid_cell(9, 0, columnspan=2, sticky="e"), {"text": " " * 22, "background": "Red"}),
            ("speech_recognition_instruction", panel.speech_recognition_instruction, panel.savedFrame, "TLabel",
             grid_cell(10, 0, columnspan=2), {"text": INSTRUCTION}),
        ]
        for i, label in enumerate(LABELS):
            rows += [
                ("label %d" % i, child_with_text(panel.frame, label + ": "), panel.frame, "TLabel",
                 grid_cell(i + 1, 0, sticky="w"), {}),
                ("entry %d" % i, panel.descriptor_entries[i], panel.frame, "TEntry",
                 grid_cell(i + 1, 1, sticky="w"), {"width": 50}),
                ("saved label %d" % i, child_with_text(panel.savedFrame, "Saved " + label + ": "),
                 panel.savedFrame, "TLabel", grid_cell(i + 1, 0, sticky="w"), {}),
                ("combobox %d" % i, panel.saved_descriptors[i], panel.savedFrame, "TCombobox",
                 grid_cell(i + 1, 1, sticky="w"), {"state": "readonly", "style": "spacing.TCombobox"}),
            ]
        for what, widget, parent, widget_class, cell, options in rows:
            with self.subTest(widget=what):
                self.assertEqual(widget.winfo_parent(), str(parent))
                self.assertEqual(widget.winfo_class(), widget_class)
                self.assertEqual(grid_of(widget), cell)
                self.assertEqual({key: str(widget.cget(key)) for key in options},
                                 {key: str(value) for key, value in options.items()})
        self.assertEqual(len(panel.frame.winfo_children()), 17)
        self.assertEqual(len(panel.savedFrame.winfo_children()), 19)
        self.assertEqual(str(ttk.Style(self.root).configure("spacing.TCombobox", "pady")), "10")

    def test_state_after_construction(self):
        self.root.focus_force()
        self.root.update()
        with mock.patch.object(phrasedesk, "index", 99):
            panel = self.make_panel()
            self.assertEqual(phrasedesk.index, 6)
        self.assertEqual(panel.transcription, "")
        self.assertIs(panel.frame, self.frame)
        self.assertIs(panel.root, self.root)
        self.assertEqual(self.root.focus_get(), self.frame)
        self.assertEqual([type(panel.descriptor_entries), type(panel.saved_descriptors)], [list, list])
        self.assertEqual([combobox.cget("values") for combobox in panel.saved_descriptors],
                         [tuple(descriptors) for descriptors in self.library().values()])

    def test_arguments_bind_like_a_python_function(self):
        forms = [((self.frame, self.root), {}), ((self.frame,), {"root": self.root}),
                 ((), {"frame": self.frame, "root": self.root}), ((), {"root": self.root, "frame": self.frame})]
        for args, kwargs in forms:
            with self.subTest(args=args, kwargs=sorted(kwargs)):
                panel = ChartDescriptor(*args, **kwargs)
                self.assertEqual((panel.frame, panel.root), (self.frame, self.root))

    def test_wrong_arguments_raise_type_error_before_anything_is_created(self):
        frame = self.make_frame()
        calls = [((), {}), ((frame,), {}), ((frame, self.root, frame), {}), ((frame, self.root), {"extra": 1}),
                 ((frame,), {"frame": frame}), ((frame, self.root), {"root": self.root}),
                 ((), {"root": self.root})]
        for args, kwargs in calls:
            with self.subTest(args=len(args), kwargs=sorted(kwargs)), mock.patch.object(phrasedesk, "index", 99):
                with self.assertRaises(TypeError):
                    ChartDescriptor(*args, **kwargs)
                self.assertEqual(frame.winfo_children(), [])
                self.assertEqual(phrasedesk.index, 99)

    def test_methods_take_no_arguments(self):
        panel = self.make_panel()
        for name in METHODS[1:]:
            with self.subTest(method=name):
                with self.assertRaises(TypeError):
                    getattr(panel, name)("surplus")

    def test_handlers_look_the_method_up_when_they_fire(self):
        class Recording(ChartDescriptor):
            def __init__(self, frame, root):
                self.calls = []
                super().__init__(frame, root)

            def saved_templates(self):
                self.calls.append("saved_templates")

            def save_template(self):
                self.calls.append("save_template")
                return "saved"

            def load_template(self):
                self.calls.append("load_template")

            def delete_template(self):
                self.calls.append("delete_template")

            def speech_recognition(self):
                self.calls.append("speech_recognition")

        panel = self.make_panel(Recording)
        # The constructor's one refresh went through the override, so the lists are still empty.
        self.assertEqual(panel.calls, ["saved_templates"])
        self.assertEqual({combobox.cget("values") for combobox in panel.saved_descriptors}, {""})

        def press_left_alt():
            panel.descriptor_entries[0].focus_force()
            self.root.update()
            panel.descriptor_entries[0].event_generate("<KeyPress-Alt_L>")

        triggers = [("ADD", panel.submit.invoke, "save_template"),
                    ("delete", panel.delete.invoke, "delete_template"),
                    ("left Alt", press_left_alt, "speech_recognition")]
        triggers += [("pick %d" % i, lambda c=combobox: c.event_generate("<<ComboboxSelected>>"), "load_template")
                     for i, combobox in enumerate(panel.saved_descriptors)]
        for what, trigger, method in triggers:
            with self.subTest(trigger=what):
                del panel.calls[:]
                trigger()
                self.root.update()
                self.assertEqual(panel.calls, [method])
        self.assertEqual(panel.submit.invoke(), "saved")
        panel.save_template = lambda: panel.calls.append("set on the instance")
        panel.submit.invoke()
        self.assertEqual(panel.calls[-1], "set on the instance")
        self.assertEqual(self.reported, [])


class SavedDescriptorTest(PanelTestCase):
    def test_add_appends_only_texts_not_saved_yet(self):
        cases = [  # (stored list, typed text, list after ADD), one per category
            (["", "Calm"], "", ["", "Calm"]),
            (["", "Calm"], "Calm", ["", "Calm"]),
            (["", "Calm"], "calm", ["", "Calm", "calm"]),
            (["", "Calm"], " Calm", ["", "Calm", " Calm"]),
            (["Zeta", "Alpha"], "Alpha ", ["Zeta", "Alpha", "Alpha "]),
            (["Shared"], "", ["Shared", ""]),
            ([""], "Shared", ["", "Shared"]),
        ]
        library = new_library({i: stored for i, (stored, _, _) in enumerate(cases)})
        library["Retired category"] = ["kept"]
        self.store.write_library(library)
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "Calm")
        self.fill_entries(panel, [typed for _, typed, _ in cases])
        calls = self.record_store_calls()
        panel.submit.invoke()
        expected = new_library({i: after for i, (_, _, after) in enumerate(cases)})
        expected["Retired category"] = ["kept"]
        self.assertEqual(self.reported, [])
        self.assertEqual(self.store.read_library(), expected)
        self.assertEqual(calls, self.reads(1) + [("save", ("Descriptors", expected, True, 1), {})] + self.reads(7))
        self.assertEqual(self.widgets_state(panel),
                         ([""] * 7, [""] * 7, [tuple(after) for _, _, after in cases]))

    def test_add_with_every_field_empty_writes_the_library_back(self):
        panel = self.make_panel()
        calls = self.record_store_calls()
        panel.submit.invoke()
        self.assertEqual(calls, self.reads(1) + [("save", ("Descriptors", self.library(), True, 1), {})] +
                         self.reads(7))
        self.assertEqual(self.store.read_library(), self.library())

    def test_construction_reads_the_library_once_per_category(self):
        calls = self.record_store_calls()
        self.make_panel()
        self.assertEqual(calls, self.reads(7))

    def test_pick_loads_what_every_list_shows(self):
        panel = self.make_panel()
        self.fill_entries(panel, ["", "", "", "typed, never saved"])
        pick(panel.saved_descriptors[0], "B")
        self.assertEqual([entry.get() for entry in panel.descriptor_entries], ["B"] + [""] * 6)
        pick(panel.saved_descriptors[3], "Both")
        self.assertEqual([entry.get() for entry in panel.descriptor_entries], ["B", "", "", "Both", "", "", ""])

    def test_refresh_keeps_a_shown_text_that_left_its_list(self):
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "A")
        self.store.write_library(new_library({0: ["", "B"]}))
        panel.saved_templates()
        self.assertEqual(panel.saved_descriptors[0].get(), "A")
        self.assertEqual(panel.saved_descriptors[0].cget("values"), ("", "B"))

    def test_clear_blanks_fields_and_lists_but_keeps_the_choices(self):
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "A")
        pick(panel.saved_descriptors[4], "Both")
        choices = self.widgets_state(panel)[2]
        panel.clear()
        self.assertEqual(self.widgets_state(panel), ([""] * 7, [""] * 7, choices))

    def test_awkward_texts_survive_the_round_trip(self):
        big = ["descriptor %d" % n for n in range(10000)]
        self.store.write_library(new_library({0: AWKWARD, 6: big}))
        panel = self.make_panel()
        combobox = panel.saved_descriptors[0]
        self.assertEqual((combobox.cget("values"), combobox["values"]), (tuple(AWKWARD), tuple(AWKWARD)))
        self.assertEqual(panel.saved_descriptors[6].cget("values"), tuple(big))
        for text in AWKWARD:
            with self.subTest(text=text):
                pick(combobox, text)
                self.assertEqual(panel.descriptor_entries[0].get(), text)
        for text in AWKWARD[1:]:
            panel.descriptor_entries[2].insert(0, text)
            panel.submit.invoke()
        self.assertEqual(self.reported, [])
        self.assertEqual(self.store.read_library()[LABELS[2]], AWKWARD)

    def test_refresh_failures_stop_at_the_failing_category(self):
        def remove_library(library):
            os.remove(self.store.library_path)

        def drop_plan(library):
            del library["Plan"]
            self.store.write_library(library)

        def plan_as(value):
            def change(library):
                library["Plan"] = value
                self.store.write_library(library)
            return change

        cases = [  # (what, change to the library, error, categories refreshed, words of the message)
            ("library missing", remove_library, TypeError, 0, []),
            ("no list for Plan", drop_plan, KeyError, 5, []),
            ("Plan is a string", plan_as("abc"), TypeError, 5, ["'Plan'", "list", "str"]),
            ("Plan is a tuple", plan_as(("", "new")), TypeError, 5, ["'Plan'", "list", "tuple"]),
            ("Plan holds NUL", plan_as(["", "new", "a\0b"]), ValueError, 5,
             ["descriptor 2 of 'Plan'", "U+0000 at position 1"]),
        ]
        for what, break_library, error, refreshed, words in cases:
            with self.subTest(case=what):
                self.store.write_library(new_library({i: ["", "old"] for i in range(7)}))
                panel = self.make_panel(frame=self.make_frame())
                changed = new_library({i: ["", "new"] for i in range(7)})
                self.store.write_library(changed)
                break_library(changed)
                with self.assertRaises(error) as caught:
                    panel.saved_templates()
                for word in words:
                    self.assertIn(word, str(caught.exception))
                self.assertEqual(self.widgets_state(panel)[2],
                                 [("", "new")] * refreshed + [("", "old")] * (7 - refreshed))

    def test_failed_add_writes_nothing_and_leaves_the_panel_alone(self):
        def remove_library():
            os.remove(self.store.library_path)

        def drop_category():
            self.drop_category(5)

        cases = [("library missing", remove_library, TypeError), ("no list for Plan", drop_category, KeyError),
                 ("save fails", self.fail_saves, OSError)]  # last: saves stay failing to the end of the test
        for what, break_store, error in cases:
            with self.subTest(case=what):
                self.store.write_library(self.library())
                panel = self.make_panel(frame=self.make_frame())
                pick(panel.saved_descriptors[0], "A")
                self.fill_entries(panel, ["new %d" % i for i in range(7)])
                before = self.widgets_state(panel)
                break_store()
                on_disk = self.store.library_bytes()
                del self.reported[:]
                panel.submit.invoke()
                self.assertEqual([type(reported) for reported in self.reported], [error])
                self.assertEqual(self.store.library_bytes(), on_disk)
                self.assertEqual(self.widgets_state(panel), before)

    def test_store_errors_pass_through_unchanged(self):
        panel = self.make_panel()
        error = self.fail_saves()
        with self.assertRaises(OSError) as caught:
            panel.save_template()
        self.assertIs(caught.exception, error)


class DeleteTest(PanelTestCase):
    def setUp(self):
        super().setUp()
        self.collect_confirmation_windows()

    def open_confirmation(self, panel):
        count = len(self.windows)
        panel.delete.invoke()
        self.root.update()
        self.assertEqual(len(self.windows), count + 1)
        return self.windows[-1]

    def answer(self, window, text):
        child_with_text(window, text).invoke()
        self.root.update()

    def test_confirmation_window(self):
        panel = self.make_panel()
        calls = self.record_store_calls()
        window = self.open_confirmation(panel)
        self.assertIsInstance(window, tkinter.Tk)
        self.assertIsNot(window, self.root)
        rows = [(QUESTION, "TLabel", grid_cell(0, 0, columnspan=2)), ("YES", "TButton", grid_cell(1, 0)),
                ("NO", "TButton", grid_cell(1, 1))]
        self.assertEqual([str(child.cget("text")) for child in window.children.values()],
                         [text for text, _, _ in rows])
        for text, widget_class, cell in rows:
            with self.subTest(widget=text):
                widget = child_with_text(window, text)
                self.assertEqual((widget.winfo_class(), grid_of(widget)), (widget_class, cell))
        self.assertEqual(calls, [])

    def test_yes_removes_what_the_lists_show_when_pressed(self):
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "A")
        pick(panel.saved_descriptors[3], "Both")
        window = self.open_confirmation(panel)
        pick(panel.saved_descriptors[0], "B")
        self.answer(window, "YES")
        self.assertEqual(self.reported, [])
        self.assertEqual(self.store.read_library(), new_library({0: ["", "A"], 3: [""], 4: ["", "Both"]}))
        self.assertFalse(is_open(window))
        entries, shown, choices = self.widgets_state(panel)
        self.assertEqual((entries, shown), ([""] * 7, [""] * 7))
        self.assertEqual((choices[0], choices[3], choices[4]), (("", "A"), ("",), ("", "Both")))

    def test_yes_with_every_list_blank_writes_the_library_back(self):
        panel = self.make_panel()
        self.fill_entries(panel, ["typed"])
        window = self.open_confirmation(panel)
        calls = self.record_store_calls()
        self.answer(window, "YES")
        self.assertEqual(calls, self.reads(1) + [("save", ("Descriptors", self.library(), True, 1), {})] +
                         self.reads(7))
        self.assertFalse(is_open(window))
        self.assertEqual(panel.descriptor_entries[0].get(), "")

    def test_no_closes_only_its_window(self):
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "A")
        self.fill_entries(panel, ["", "typed"])
        first, second = self.open_confirmation(panel), self.open_confirmation(panel)
        before, on_disk = self.widgets_state(panel), self.store.library_bytes()
        calls = self.record_store_calls()
        self.answer(first, "NO")
        self.assertEqual((is_open(first), is_open(second)), (False, True))
        self.assertEqual((self.widgets_state(panel), self.store.library_bytes(), calls), (before, on_disk, []))

    def test_second_window_finds_nothing_left_to_remove(self):
        panel = self.make_panel()
        pick(panel.saved_descriptors[0], "A")
        first, second = self.open_confirmation(panel), self.open_confirmation(panel)
        self.answer(first, "YES")
        after_first = new_library({0: ["", "B"], 3: ["", "Both"], 4: ["", "Both"]})
        self.assertEqual(self.store.read_library(), after_first)
        self.assertEqual([combobox.get() for combobox in panel.saved_descriptors], [""] * 7)
        calls = self.record_store_calls()
        self.answer(second, "YES")
        self.assertEqual(calls[:2], self.reads(1) + [("save", ("Descriptors", after_first, True, 1), {})])
        self.assertFalse(is_open(second))

    def test_failed_yes_keeps_its_window_open(self):
        def remove_library():
            os.remove(self.store.library_path)

        def drop_category():
            self.drop_category(3)

        def forget_shown_text():
            self.store.write_library(new_library({0: ["First", "A"], 3: [""]}))

        def shown_list_as_tuple():
            self.store.write_library(new_library({0: ["First", "A"], 3: ("", "Both")}))

        cases = [  # (what, change to the store after the picks, picks, error, entry 0 and list 0 afterwards)
            ("library missing, a text shown", remove_library, {0: "A", 3: "Both"}, TypeError, "typed", "A"),
            ("library missing, every list blank", remove_library, {}, TypeError, "", ""),
            ("no list for a shown text", drop_category, {0: "A", 3: "Both"}, KeyError, "typed", "First"),
            ("shown text no longer saved", forget_shown_text, {0: "A", 3: "Both"}, ValueError, "typed", "First"),
            ("a shown text's list is a tuple", shown_list_as_tuple, {0: "A", 3: "Both"}, TypeError, "typed", "First"),
            # last: saves stay failing to the end of the test
            ("save fails", self.fail_saves, {0: "A", 3: "Both"}, OSError, "typed", "First"),
        ]
        for what, break_store, picks, error, entry, shown in cases:
            with self.subTest(case=what):
                self.store.write_library(new_library({0: ["First", "A"], 3: ["", "Both"]}))
                panel = self.make_panel(frame=self.make_frame())
                for position, text in picks.items():
                    pick(panel.saved_descriptors[position], text)
                self.fill_entries(panel, ["typed"])
                window = self.open_confirmation(panel)
                break_store()
                on_disk = self.store.library_bytes()
                del self.reported[:]
                self.answer(window, "YES")
                self.assertEqual([type(reported) for reported in self.reported], [error])
                self.assertTrue(is_open(window))
                self.assertEqual(self.store.library_bytes(), on_disk)
                # A category handled before the failure shows the first entry of its list, not refreshed.
                self.assertEqual([state[0] for state in self.widgets_state(panel)], [entry, shown, ("First", "A")])


class HearsWords:
    def transcription(self, indicator, frame):
        return "words"


class FailingRecogniser:
    error = RuntimeError("microphone unplugged")

    def transcription(self, indicator, frame):
        raise self.error


class RecordingFrame(ttk.Frame):
    """A host frame that logs what dictation asks of it."""

    def __init__(self, master, log):
        super().__init__(master)
        self.log = log

    def after(self, *args):
        self.log.append(("after",) + args)
        return super().after(*args)

    def update(self):
        self.log.append(("update",))
        super().update()


class RecordingEntry(ttk.Entry):
    """A host text field that logs insertions and focus requests; insert can be made to fail."""

    def __init__(self, master, log, insert_error=None):
        super().__init__(master)
        self.log = log
        self.insert_error = insert_error

    def insert(self, index, text):
        self.log.append(("insert", index, text))
        if self.insert_error:
            raise self.insert_error
        super().insert(index, text)

    def focus_set(self):
        self.log.append(("focus_set",))
        super().focus_set()


class BindOnlyRoot:
    """A host main window that offers the panel only what it needs of one: bind, and focus_get to dictate."""

    def __init__(self, root):
        self.bind, self.focus_get = root.bind, root.focus_get


class DictationTest(PanelTestCase):
    def setUp(self):
        self.log = []
        super().setUp()

    def make_frame(self):
        frame = RecordingFrame(self.root, self.log)
        frame.pack()
        return frame

    def hear(self, *texts):
        """Patch in a recogniser class that hears texts, one per recogniser; return its instances."""
        heard, log, made = iter(texts), self.log, []

        class Recogniser:
            def __init__(self):
                made.append(self)

            def transcription(self, *args, **kwargs):
                log.append(("transcription", self, args, kwargs))
                return next(heard)

        patcher = mock.patch.object(phrasedesk, "SpeechRecognizer", Recogniser)
        patcher.start()
        self.addCleanup(patcher.stop)
        return made

    def press(self, widget, key="Alt_L"):
        widget.focus_force()
        self.root.update()
        del self.log[:]
        widget.event_generate("<KeyPress-%s>" % key)
        self.root.update()

    def test_cycle_in_order(self):
        panel = self.make_panel()
        field = RecordingEntry(self.frame, self.log)
        field.grid(row=20, column=0)
        made = self.hear("spoken words")
        self.press(field)
        self.assertEqual(self.log, [("transcription", made[0], (panel.speech_recognition_status, panel.frame), {}),
                                    ("after", 10, None), ("insert", "insert", "spoken words"), ("focus_set",),
                                    ("update",)])
        self.assertEqual((field.get(), panel.transcription, self.reported), ("spoken words", "", []))

    def test_nothing_heard_changes_nothing(self):
        panel = self.make_panel()
        field = RecordingEntry(self.frame, self.log)
        field.grid(row=20, column=0)
        made = self.hear("")
        self.press(field)
        self.assertEqual(self.log, [("transcription", made[0], (panel.speech_recognition_status, panel.frame), {}),
                                    ("after", 10, None)])
        self.assertEqual((self.root.focus_get(), panel.transcription), (field, ""))

    def test_two_dictations_insert_at_the_cursor(self):
        panel = self.make_panel()
        entry = panel.descriptor_entries[3]
        entry.insert(0, "abcd")
        entry.icursor(2)
        made = self.hear("XY", "Z")
        self.press(entry)
        self.press(entry)
        self.assertEqual(entry.get(), "abXYZcd")
        self.assertEqual((self.root.focus_get(), panel.transcription), (entry, ""))
        self.assertEqual(len(made), 2)
        self.assertIsNot(made[0], made[1])

    def test_focus_on_a_widget_without_insert(self):
        panel = self.make_panel()
        for what, widget in [("button", panel.submit), ("frame", panel.frame)]:
            with self.subTest(focus=what):
                self.hear("lost words")
                self.press(widget)
                self.assertEqual([entry.get() for entry in panel.descriptor_entries], [""] * 7)
                self.assertEqual((self.root.focus_get(), panel.transcription, self.reported), (widget, "", []))
                self.assertEqual(self.log[-1], ("update",))

    def test_no_widget_has_the_focus(self):
        panel = self.make_panel()
        self.hear("lost words")
        self.root.focus_get = lambda: None
        self.addCleanup(delattr, self.root, "focus_get")
        panel.speech_recognition()
        self.assertEqual(self.log[-2:], [("after", 10, None), ("update",)])
        self.assertEqual(panel.transcription, "")

    def test_only_the_last_panel_and_only_left_alt_dictate(self):
        earlier = []
        self.root.bind("<Alt_L>", lambda event: earlier.append(event))
        first = self.make_panel()
        second = self.make_panel(frame=self.make_frame())
        made = self.hear("spoken")
        self.press(first.descriptor_entries[0], "Alt_R")
        self.assertEqual((made, first.descriptor_entries[0].get()), ([], ""))
        self.press(first.descriptor_entries[0])
        self.assertEqual(self.log[0][2], (second.speech_recognition_status, second.frame))
        self.assertEqual((first.descriptor_entries[0].get(), earlier), ("spoken", []))

    def test_a_root_that_only_binds(self):
        root = BindOnlyRoot(self.root)
        first = ChartDescriptor(self.frame, root)
        freed = weakref.ref(first)
        first.frame.destroy()
        del first
        # The host keeps no panel: its widgets keep it, until its frame goes.
        second = weakref.ref(ChartDescriptor(self.make_frame(), root))
        gc.collect()
        # Such a root keeps the first panel's left-Alt command for good, but not the panel.
        self.assertIsNone(freed())
        made = self.hear("spoken")
        self.press(second().descriptor_entries[0])
        self.assertEqual((second().descriptor_entries[0].get(), self.reported), ("spoken", []))
        second().frame.destroy()
        gc.collect()
        self.assertIsNone(second())
        field = ttk.Entry(self.root)
        field.pack()
        self.press(field)
        self.assertEqual((len(made), field.get(), self.reported), (1, "", []))

    def test_errors(self):
        cases = [  # (what, recogniser class or None for none at all, error of insert, error reported)
            ("no recogniser", None, None, NameError),
            ("recogniser fails", FailingRecogniser, None, RuntimeError),
            ("insert fails", HearsWords, ValueError("bad index"), ValueError),
            ("insert missing", HearsWords, AttributeError("no insert"), None),
        ]
        panel = self.make_panel()
        self.addCleanup(setattr, phrasedesk, "SpeechRecognizer", phrasedesk.SpeechRecognizer)
        for what, recogniser, insert_error, error in cases:
            with self.subTest(case=what):
                if recogniser:
                    phrasedesk.SpeechRecognizer = recogniser
                else:
                    del phrasedesk.SpeechRecognizer
                field = RecordingEntry(self.frame, self.log, insert_error)
                field.grid(row=20, column=0)
                del self.reported[:]
                self.press(field)
                self.assertEqual([type(reported) for reported in self.reported], [error] if error else [])
                if recogniser is FailingRecogniser:
                    self.assertIs(self.reported[0], FailingRecogniser.error)
                if insert_error:
                    # Only a missing insert is forgiven; the cycle then ends as usual.
                    self.assertEqual(("focus_set",) in self.log, error is None)
                    self.assertEqual(panel.transcription, "" if error is None else "words")
                field.destroy()


class LifetimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_display()

    def test_panel_is_freed_once_its_window_is_destroyed(self):
        windows = []

        def new_window():
            windows.append(tkinter.Tk())
            return windows[-1]

        with TemporaryStore() as store:
            store.write_library(new_library())
            root = tkinter.Tk()
            panel = ChartDescriptor(ttk.Frame(root), root)
            with mock.patch.object(phrasedesk, "Tk", new_window):
                panel.delete.invoke()
            child_with_text(windows[0], "NO").invoke()
            freed = weakref.ref(panel)
            del panel, windows[:]
            destroy_main_window(root)
            del root
            gc.collect()
            self.assertIsNone(freed())

    def test_main_window_goes_cleanly_after_several_panels(self):
        # root.destroy deletes every command tkinter registered on root and raises TclError for one that
        # is gone already, so the command of a replaced binding must go through tkinter, never behind it.
        for host_unbinds in (False, True):
            with self.subTest(host_unbinds_the_panel_by_its_id=host_unbinds), TemporaryStore() as store:
                store.write_library(new_library())
                root = tkinter.Tk()
                for _ in range(3):
                    ChartDescriptor(ttk.Frame(root), root)
                    if host_unbinds:
                        [command] = re.findall(r"\[(\S+) ", root.bind("<Alt_L>"))
                        root.unbind("<Alt_L>", command)
                root.update()
                destroy_main_window(root)


if __name__ == "__main__":
    unittest.main()
