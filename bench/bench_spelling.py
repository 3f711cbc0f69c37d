"""Benchmark of the spell checker: one keystroke's check in a 50 KB note, and a word check alone.

A keystroke is what typing costs the note: a character typed at the cursor (or taken back with
BackSpace), the check that <KeyRelease> runs, and Tk's redraw (idle tasks). The keys cycle through
typing "recieve the " and deleting it again, in the middle of the note, so that a misspelt word is
underlined and un-underlined on the way. Three notes of 50 KB: paragraphs of about 400 characters
(a line each, as Tk counts lines), short lines of about 60, and the worst case, one paragraph of
50 KB, which costs Tk itself the most (timed also without the checker). Beside them: the first check of a whole note (on opening it, or after the saved phrases
changed), the poll that finds nothing changed, and one word looked up in the hunspell dictionary
through pyenchant, without the checker's cache.

    python bench/bench_spelling.py                      # writes bench/results/spelling-X.Y.json
    python bench/bench_spelling.py --output FILE --rounds 11

It needs a display (DISPLAY, Xvfb will do). Run it from a folder where no Scrivlo source folder
shadows the installed package.
"""
import argparse
import itertools
import os
import shutil
import sys
import tempfile
import tkinter

import harness
from Scrivlo import spelling

NOTE_SIZE = 50 * 1024
KEYSTROKE_LIMIT = 0.020
SENTENCES = [
    "Client reported improved sleep since the last session and fewer early waking episodes.",
    "We reviewd the thought record and discussed catastrophising about work deadlines.",
    "Mood rated 6/10, anxiety 4/10; PHQ9 and GAD7 repeated, scores lower than in March.",
    "She described hypervigilance on the bus and practised grounding with the 5-4-3-2-1 exercise.",
    "No thoughts of self-harm reported; safety plan reviewed and kept as agreed with her GP.",
    "Homework: continue the activity diary, add one pleasant event a day, and note the mood after it.",
]
TYPED = "recieve the "


def note_text(line_length):
    """About NOTE_SIZE characters of clinical sentences, broken into lines of about line_length
    (None: a single line)."""
    lines, line, size = [], [], 0
    for sentence in itertools.cycle(SENTENCES):
        line.append(sentence)
        size += len(sentence) + 1
        if line_length is not None and sum(len(part) + 1 for part in line) >= line_length:
            lines.append(" ".join(line))
            line = []
        if size >= NOTE_SIZE:
            break
    if line:
        lines.append(" ".join(line))
    return "\n".join(lines)


def keys():
    """The edits of typing TYPED and deleting it: a character to type, or None for BackSpace."""
    return list(TYPED) + [None] * len(TYPED)


def keystroke_case(name, root, content, speller):
    """Keystrokes in the middle of a note of content; speller None: Tk's share alone, unchecked."""
    text = tkinter.Text(root, width=80, height=30, wrap="word")
    text.pack()
    text.insert("1.0", content)
    lines = content.split("\n")
    middle = len(lines) // 2
    text.mark_set("insert", "%d.%d" % (middle + 1, len(lines[middle]) // 2))
    text.see("insert")
    check = spelling.NoteSpelling(text, speller).check if speller is not None else lambda: None
    root.update_idletasks()
    edits = itertools.cycle(keys())

    def keystroke():
        edit = next(edits)
        if edit is None:
            text.delete("insert-1c")
        else:
            text.insert("insert", edit)
        check()
        root.update_idletasks()
    return harness.Case(name, keystroke, size=len(content))


def opening_case(name, root, content, personal):
    """The check of a whole note just opened, by a checker that has looked up none of its words."""
    state = {}

    def open_note():
        if "text" in state:
            state["text"].destroy()
        state["speller"] = spelling.Speller(personal)
        state["text"] = tkinter.Text(root, width=80, height=30, wrap="word")
        state["text"].pack()
        state["text"].insert("1.0", content)
        state["text"].mark_set("insert", "1.0")

    def first_check():
        spelling.NoteSpelling(state["text"], state["speller"])
        root.update_idletasks()
    return harness.Case(name, first_check, setup=open_note, size=len(content))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(
        harness.RESULTS, "spelling-{}.{}.json".format(*sys.version_info[:2])))
    parser.add_argument("--rounds", type=int, default=21)
    arguments = parser.parse_args()
    harness.refuse_unpublishable(arguments.output)

    folder = tempfile.mkdtemp(prefix="scrivlo-bench-spelling-")
    root = tkinter.Tk()
    try:
        personal = os.path.join(folder, "words.txt")
        speller = spelling.Speller(personal)
        notes = [("paragraphs of ~400 characters", note_text(400)), ("lines of ~60 characters", note_text(60)),
                 ("one paragraph", note_text(None))]
        cases = [keystroke_case("keystroke, 50 KB note, " + label, root, content, speller)
                 for label, content in notes]
        cases.append(keystroke_case("keystroke, 50 KB note, one paragraph, no spell checking", root, notes[2][1],
                                    None))
        cases.append(opening_case("first check of a whole 50 KB note (paragraphs)", root, notes[0][1], personal))
        idle = tkinter.Text(root, width=80, height=30, wrap="word")
        idle.insert("1.0", notes[0][1])
        idle_checker = spelling.NoteSpelling(idle, speller)
        cases.append(harness.Case("poll with nothing changed, 50 KB", idle_checker.check, size=len(notes[0][1])))
        looked_up = itertools.cycle(set(word for sentence in SENTENCES for _, _, word in spelling.words(sentence)))
        dictionary = speller._dictionary
        cases.append(harness.Case("one word looked up in hunspell (pyenchant, no cache)",
                                  lambda: dictionary.check(next(looked_up))))
        results = harness.compare(cases, rounds=arguments.rounds)
    finally:
        root.destroy()
        shutil.rmtree(folder, ignore_errors=True)

    rows = [[name, harness.format_seconds(result["median"]),
             "{} to {}".format(harness.format_seconds(result["q1"]), harness.format_seconds(result["q3"]))]
            for name, result in results.items()]
    print(harness.markdown_table(["case", "median", "interquartile range"], rows))
    worst = max(result["median"] for name, result in results.items()
                if name.startswith("keystroke") and not name.endswith("no spell checking"))
    print("\ngoal: a keystroke in a 50 KB note under {}: {} at the worst ({})".format(
        harness.format_seconds(KEYSTROKE_LIMIT), harness.format_seconds(worst),
        "met" if worst < KEYSTROKE_LIMIT else "MISSED"))
    harness.write_json(arguments.output, {
        "benchmark": "spelling", "environment": harness.environment(), "typed": TYPED, "results": results,
        "goal": {"note_size": NOTE_SIZE, "limit": KEYSTROKE_LIMIT, "worst_median": worst,
                 "met": worst < KEYSTROKE_LIMIT}})
    print(arguments.output)


if __name__ == "__main__":
    main()
