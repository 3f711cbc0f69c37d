"""Benchmarks of the Open dialog: reading the saved notes once, and one keystroke in its search field.

1,000 saved notes of about 2 KB each, with their headers, in a temporary record folder. Opening reads
every note from the store (notes.listing) and builds the dialog with all its rows; a keystroke puts
the next query into the search field, filters title, client and text, refills the list and lets Tk
redraw it (idle tasks). The queries cycle through typing "client 4", "anxiety" and "zz" and deleting
them, so that wide, narrow and empty results are all timed.

    python bench/bench_notes.py                      # writes bench/results/notes-X.Y.json
    python bench/bench_notes.py --output FILE --rounds 11

It needs a display (DISPLAY, Xvfb will do). Run it from a folder where no Scrivlo source folder shadows
the installed package.
"""
import argparse
import datetime
import itertools
import os
import shutil
import sys
import tempfile
import tkinter
from unittest import mock

import harness
from bench_app import WORDS, typed_queries
from Scrivlo import datafolder, dialogs, notes

NOTES = 1000
NOTE_BYTES = 2048
KEYSTROKE_LIMIT = 0.100


QUERIES = typed_queries("client 4", "anxiety", "zz")


def note_text(number):
    words = (WORDS[(number * 7 + position) % len(WORDS)] for position in itertools.count())
    text = ""
    for word in words:
        if len(text) >= NOTE_BYTES:
            return text[:NOTE_BYTES]
        text += word + (".\n" if len(text) % 97 < 8 else " ")


def save_notes():
    start = datetime.datetime(2026, 1, 1, 9, 0)
    for number in range(NOTES):
        notes.save("Session {:04}".format(number), note_text(number), start + datetime.timedelta(hours=number),
                   header={"client": "Client {}".format(number % 60), "date": "2026-01-01",
                           "session_type": "Progress review"})


def open_dialog(root):
    """Build the Open dialog over the saved notes as the application does, without waiting for a choice."""
    with mock.patch.object(dialogs.OpenNote, "wait_window", lambda dialog, *args: None):
        dialog = dialogs.OpenNote(root, notes.listing())
    root.update_idletasks()
    return dialog


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(
        harness.RESULTS, "notes-{}.{}.json".format(*sys.version_info[:2])))
    parser.add_argument("--rounds", type=int, default=21)
    arguments = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="scrivlo-bench-notes-")
    root = tkinter.Tk()
    try:
        datafolder.use(folder)
        save_notes()
        dialog = open_dialog(root)
        queries = itertools.cycle(QUERIES)

        def keystroke():
            dialog.query.set(next(queries))
            root.update_idletasks()

        def open_and_close():
            open_dialog(root).destroy()

        results = harness.compare([harness.Case("keystroke in the search, {:,} notes".format(NOTES), keystroke),
                                   harness.Case("open: read {:,} notes, list them".format(NOTES), open_and_close)],
                                  rounds=arguments.rounds, max_number=50)
    finally:
        root.destroy()
        shutil.rmtree(folder, ignore_errors=True)

    rows = [[name, harness.format_seconds(result["median"]),
             "{} to {}".format(harness.format_seconds(result["q1"]), harness.format_seconds(result["q3"]))]
            for name, result in results.items()]
    print(harness.markdown_table(["case", "median", "interquartile range"], rows))
    goal = results["keystroke in the search, {:,} notes".format(NOTES)]["median"]
    print("\ngoal: a keystroke in the search over {:,} notes of {:,} bytes under {}: {} ({})".format(
        NOTES, NOTE_BYTES, harness.format_seconds(KEYSTROKE_LIMIT), harness.format_seconds(goal),
        "met" if goal < KEYSTROKE_LIMIT else "MISSED"))
    harness.write_json(arguments.output, {
        "benchmark": "notes", "environment": harness.environment(), "queries": QUERIES, "results": results,
        "goal": {"notes": NOTES, "note_bytes": NOTE_BYTES, "limit": KEYSTROKE_LIMIT, "median": goal,
                 "met": goal < KEYSTROKE_LIMIT}})
    print(arguments.output)


if __name__ == "__main__":
    main()
