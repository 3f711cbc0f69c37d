"""Spell checking: which words are known, the user's dictionary on disk, and the underlines and the
correction menu in a real note."""
import os
import stat
import sys
import time
import tkinter
from unittest import mock

import pytest

from Scrivlo import spelling
from Scrivlo.notepane import NotePane
from tk_support import destroy_main_window, require_display

PHRASES = ["Discussed sertraline titration", "Zopiclone at night"]


@pytest.fixture
def personal(tmp_path):
    return str(tmp_path / "words.txt")


@pytest.fixture
def speller(personal):
    speller = spelling.Speller(personal)
    speller.set_phrase_words(spelling.phrase_words(PHRASES))
    return speller


KNOWN_CASES = [
    ("receive", True),
    ("recieve", False),
    ("Receive", True),          # a sentence start
    ("RECIEVE", True),          # all capitals reads as an acronym
    ("CBT", True),
    ("PHQ9", True),
    ("x2", True),
    ("don't", True),
    ("don\u2019t", True),
    ("mentalisation", True),    # the clinical lexicon
    ("Hypervigilance", True),
    ("zopiclone", True),        # a saved phrase, in another case
    ("Sertraline", True),
    ("behaviour", True),        # British and American spelling alike
    ("behavior", True),
    ("counselling", True),
    ("behaviuor", False),
    ("pateint", False),
    ("Pateint", False),
    ("helo", False),
]


def test_known_words(speller):
    for word, known in KNOWN_CASES:
        assert speller.known(word) is known, word


def test_lexicon_is_the_first_column_only():
    words = spelling.lexicon_words()
    assert {"anhedonia", "camhs", "psychoeducation"} <= words
    assert not {"ae", "hh", "iy"} & words


def test_words_of_a_line():
    assert spelling.words("The client's sleep_log, 3x; don\u2019t-stop") == [
        (0, 3, "The"), (4, 12, "client's"), (13, 18, "sleep"), (19, 22, "log"), (24, 26, "3x"),
        (28, 33, "don\u2019t"), (34, 38, "stop")]


def test_suggestions_keep_the_curly_apostrophe(speller):
    assert "receive" in speller.suggest("recieve")
    assert "wouldn\u2019t" in speller.suggest("would\u2019nt")
    assert "recieve" not in speller.suggest("recieve")


def test_added_word_is_kept_for_the_owner_only(personal, speller):
    speller.add("Quetiapinex")
    assert speller.known("quetiapinex")
    assert spelling.Speller(personal).known("Quetiapinex")
    assert stat.S_IMODE(os.stat(personal).st_mode) == 0o600
    assert os.listdir(os.path.dirname(personal)) == ["words.txt"]


def test_add_keeps_words_of_another_window_and_bytes_it_cannot_read(personal, speller):
    with open(personal, "wb") as file:
        file.write(b"caf\xe9\nOlanzapinex\n")
    speller.add("Quetiapinex")
    with open(personal, "rb") as file:
        assert file.read() == b"caf\xe9\nOlanzapinex\nQuetiapinex\n"
    speller.add("olanzapinex")
    with open(personal, "rb") as file:
        assert file.read().count(b"lanzapinex") == 1


def test_failed_write_keeps_the_old_dictionary(personal, speller):
    speller.add("Olanzapinex")
    with mock.patch.object(os, "replace", side_effect=OSError(28, "No space left on device")):
        with pytest.raises(OSError):
            speller.add("Quetiapinex")
    with open(personal, encoding="utf-8") as file:
        assert file.read() == "Olanzapinex\n"
    assert os.listdir(os.path.dirname(personal)) == ["words.txt"]


@pytest.fixture(scope="module")
def root():
    require_display()
    root = tkinter.Tk()
    yield root
    destroy_main_window(root)


@pytest.fixture
def note(root):
    pane = NotePane(root)
    pane.frame.pack()
    root.update()
    yield pane
    pane.frame.destroy()
    root.update()


class StandIn:
    """The host as the spell checker sees it."""

    def __init__(self, note):
        self.note = note
        self.saved = list(PHRASES)
        self.statuses = []

    def phrases(self):
        return self.saved

    def show_status(self, text):
        self.statuses.append(text)


@pytest.fixture
def host(note, personal):
    host = StandIn(note)
    host.spelling = spelling.install(host, personal)
    return host


def underlined(text):
    ranges = text.tag_ranges(spelling.TAG)
    return [text.get(start, end) for start, end in zip(ranges[0::2], ranges[1::2])]


def show(host, content, cursor="1.0"):
    host.note.text.insert("1.0", content)
    host.note.text.mark_set("insert", cursor)
    host.spelling.check()


UNDERLINE_CASES = [
    ("The pateint slept well.", ["pateint"]),
    ("Pateint reported sertraline helps. Recieve", ["Pateint", "Recieve"]),
    ("CBT and DBT, PHQ9 at 12; GAD7x.", []),
    ("She said \u201cI dont know\u201d \u2013 cafe visit.", ["dont"]),
    ("line one\n\nzopiclone recieve\nlast helo", ["recieve", "helo"]),
]


def test_misspelt_words_are_underlined(host):
    for content, expected in UNDERLINE_CASES:
        host.note.text.delete("1.0", "end")
        show(host, content)
        assert underlined(host.note.text) == expected, content


KEYSYMS = {" ": "space", ".": "period"}


def test_typed_words_are_underlined_once_finished(root, host):
    text = host.note.text
    text.focus_force()
    root.update()
    typed = "The pateint. "
    for position, character in enumerate(typed):
        for event in ("<KeyPress>", "<KeyRelease>"):
            text.event_generate(event, keysym=KEYSYMS.get(character, character))
        root.update()
        finished = position >= typed.index(".")
        assert underlined(text) == (["pateint"] if finished else []), typed[:position + 1]
    assert host.note.content() == "The pateint. "


def test_word_being_typed_waits_until_the_cursor_leaves_it(host):
    text = host.note.text
    # A short line, and a paragraph long enough to be checked only around each edit.
    for lead in ("The ", "calm " * 500):
        for typed in ("", " "):
            text.delete("1.0", "end")
            show(host, lead + "pateint", cursor="end-1c")
            assert underlined(text) == [], (len(lead), typed)
            text.mark_set("insert", "1.0")
            text.insert("insert", typed)
            host.spelling.check()
            assert underlined(text) == ["pateint"], (len(lead), typed)


def test_only_changed_lines_are_checked_again(host):
    text = host.note.text
    show(host, "\n".join("line %d of the note" % number for number in range(300)))
    asked = []
    with mock.patch.object(host.spelling.speller, "known", side_effect=lambda word: asked.append(word) or True):
        text.insert("150.0", "new words\n")
        host.spelling.check()
        assert asked == ["new", "words"]
        del asked[:]
        text.delete("20.0", "22.0")
        host.spelling.check()
        assert asked == []
        text.insert("30.5", "9")
        host.spelling.check()
        assert asked == ["line", "931", "of", "the", "note"]


SPAN_CASES = [
    ("abc def", "abc dxef", "dxef"),
    ("abc def", "abc df", "df"),
    ("abc def", "abcdef", "abcdef"),       # two words joined
    ("abc def", "abc de f", "de f"),      # one word split
    ("aaa", "aaaa", "aaaa"),              # a repeated letter: no overlap of start and end
    ("a b c", "a b c d", "c d"),
    ("", "x", "x"),
]


def test_changed_span_holds_every_word_an_edit_touched():
    for old, new, expected in SPAN_CASES:
        start, end = spelling.changed_span(old, new)
        assert new[start:end] == expected, (old, new)


def test_long_paragraph_is_checked_only_around_the_edit(host):
    text = host.note.text
    paragraph = "The pateint slept. " + "She reported calm days and fewer worries. " * 100
    show(host, paragraph)
    asked = []
    known = host.spelling.speller.known
    with mock.patch.object(host.spelling.speller, "known", side_effect=lambda word: asked.append(word) or known(word)):
        text.insert("1.%d" % paragraph.index(" ", 2000), " recieve")
        host.spelling.check()
    assert len(paragraph) > spelling.LONG_LINE and 1 <= len(asked) <= 3, asked
    assert underlined(text) == ["pateint", "recieve"]


REWRITE_CASES = [
    # (the note, where the edit puts text, the text, the underlines after it)
    ("A pateint\nB", "1.0", "A pateint\n", ["pateint", "pateint"]),               # a line pasted twice
    ("A pateint\n\nB", "2.0", "\nA pateint\n", ["pateint", "pateint"]),
    ("I recieve\nB helo", "1.7", "x\ny", ["reciex", "yve", "helo"]),              # pasted inside a word
]


def test_lines_put_in_again_are_underlined_again(host):
    text = host.note.text
    for content, where, inserted, expected in REWRITE_CASES:
        text.delete("1.0", "end")
        show(host, content)
        text.insert(where, inserted)
        host.spelling.check()
        assert underlined(text) == expected, (content, where, inserted)
        assert len(text.tag_ranges(spelling.TAG)) == 2 * len(expected), (content, where, inserted)


def test_note_shown_over_one_that_starts_alike_is_underlined(host):
    show(host, "Client pateint\nsame helo")
    host.note.show("Other", "Client pateint\nsame helo\nand more")
    host.spelling.check()
    assert underlined(host.note.text) == ["pateint", "helo"]


def test_joined_lines_are_checked_again(host):
    text = host.note.text
    show(host, "The pat\nient slept")
    assert underlined(text) == ["ient"]
    text.delete("1.end")
    host.spelling.check()
    assert underlined(text) == []


def test_insertion_by_code_is_found_by_the_poll(root, host):
    host.note.text.insert("1.0", "dictated pateint words ")
    deadline = time.monotonic() + 3 * spelling.POLL_MS / 1000
    while time.monotonic() < deadline and not underlined(host.note.text):
        root.update()
        time.sleep(0.01)
    assert underlined(host.note.text) == ["pateint"]


def test_new_phrase_is_known_after_refresh(host):
    show(host, "Started Mirtazapinex today")
    assert underlined(host.note.text) == ["Mirtazapinex"]
    host.saved.append("mirtazapinex 15 mg")
    host.spelling.refresh()
    assert underlined(host.note.text) == []


def test_underline_lands_after_characters_above_u_ffff(host):
    text = host.note.text
    try:
        text.insert("1.0", "\U0001F600 pateint \U0001F600\U0001F600 recieve")
    except tkinter.TclError:
        assert sys.version_info < (3, 7)  # only 3.6's tkinter refuses them
        return
    text.mark_set("insert", "1.0")
    host.spelling.check()
    assert underlined(text) == ["pateint", "recieve"]


def menu_labels(menu):
    return [menu.entrycget(index, "label") if menu.type(index) != "separator" else "-"
            for index in range(menu.index("end") + 1)]


def test_suggestion_replaces_the_word_and_undoes_in_one_step(host):
    text = host.note.text
    show(host, "I recieve it.")
    assert host.spelling.menu_at("1.1") is None
    menu = host.spelling.menu_at("1.5")
    labels = menu_labels(menu)
    assert labels[-2:] == ["-", "Add to dictionary"] and "receive" in labels
    menu.invoke(labels.index("receive"))
    assert host.note.content() == "I receive it."
    assert underlined(text) == []
    text.edit_undo()
    assert host.note.content() == "I recieve it."
    text.mark_set("insert", "1.0")
    host.spelling.check()
    assert menu_labels(host.spelling.menu_at("1.2")) == labels


def test_word_changed_after_the_menu_opened_is_not_replaced(host):
    text = host.note.text
    show(host, "I recieve it.")
    menu = host.spelling.menu_at("1.3")
    text.insert("1.4", "x")
    menu.invoke(menu_labels(menu).index("receive"))
    assert host.note.content() == "I rexcieve it."
    assert host.statuses and "nothing replaced" in host.statuses[-1]


def test_add_to_dictionary_clears_every_underline_of_the_word(host, personal):
    text = host.note.text
    show(host, "Quetiapinex today\nmore quetiapinex")
    menu = host.spelling.menu_at("2.7")
    menu.invoke(menu_labels(menu).index("Add to dictionary"))
    assert underlined(text) == []
    with open(personal, encoding="utf-8") as file:
        assert file.read() == "quetiapinex\n"


def test_destroyed_note_stops_the_poll(root, note, personal):
    reported = []
    root.report_callback_exception = lambda *error: reported.append(error)
    try:
        spelling.install(StandIn(note), personal)
        note.frame.destroy()
        deadline = time.monotonic() + 2 * spelling.POLL_MS / 1000
        while time.monotonic() < deadline:
            root.update()
            time.sleep(0.01)
    finally:
        del root.report_callback_exception
    assert reported == []
