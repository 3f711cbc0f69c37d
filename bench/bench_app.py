"""Benchmarks of the application: start-up to the first drawn window, the phrase finder's refilter, and
a library import.

Libraries of 10, 1,000 and 10,000 phrases per category. The refilter is one keystroke's work: the
query changes, the finder filters every phrase and refills its list, and Tk redraws the list (idle
tasks). The queries cycle through what typing "review", "goals" and "x" and deleting them gives, so
that both wide and narrow results are timed; a second case times the worst keystroke, one that every
phrase matches. Start-up runs ``python -m Scrivlo --data DIR`` on a library of the middle size and
times it until xdotool sees the main window on the screen.

The import cases bring 10,000 and 100,000 new phrases (spread over the categories, with as many
already stored among them) into a library of as many: library.merge alone, and library.import_from
from the JSON file to the saved record. Each goal is a ratio, the median of the rounds' ratios: ten
times the phrases in at most IMPORT_RATIO_LIMIT times the time.

    python bench/bench_app.py                      # writes bench/results/app-X.Y.json
    python bench/bench_app.py --output FILE --startups 11

It needs a display (DISPLAY, Xvfb will do) and xdotool. Run it from a folder where no Scrivlo source
folder shadows the installed package.
"""
import argparse
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import tkinter

import harness
from Scrivlo import datafolder, ledgerbox, library
from Scrivlo.categories import LABELS
from Scrivlo.finder import PhraseFinder

SIZES = [10, 1000, 10000]
STARTUP_SIZE = 1000
GOAL_SIZE = 10000
REFILTER_LIMIT = 0.050
IMPORT_SIZES = [10000, 100000]
IMPORT_RATIO_LIMIT = 15
WORDS = ["reviewed", "goals", "client", "reported", "sleep", "anxiety", "plan", "agreed", "risk", "family",
         "session", "homework", "progress", "mood", "work", "coping", "skills", "safety"]


def typed_queries(*words):
    """The successive contents of the search field while each word is typed and then deleted."""
    queries = []
    for word in words:
        grow = [word[:length] for length in range(1, len(word) + 1)]
        queries += grow + grow[-2::-1] + [""]
    return queries


QUERIES = typed_queries("review", "goals", "x")


def phrase_entries(size):
    """size phrases per category, each a few of WORDS and a number, as (category, phrase)."""
    return [(label, "{} {} {} {}".format(WORDS[n % 18], WORDS[(n * 7 + c) % 18], WORDS[(n * 5 + 3) % 18], n))
            for c, label in enumerate(LABELS) for n in range(size)]


def keystroke_case(name, root, finder, queries, size):
    """A case whose every call puts the next of queries (cycled) into the search field and redraws."""
    queries = itertools.cycle(queries)

    def keystroke():
        finder.query.set(next(queries))
        root.update_idletasks()
    return harness.Case(name, keystroke, size=size)


def refilter_cases(root):
    cases = []
    for size in SIZES:
        entries = phrase_entries(size)
        finder = PhraseFinder(root, lambda entries=entries: entries, lambda phrase: None)
        finder.frame.pack()
        cases.append(keystroke_case("refilter at 7 x {:,}".format(size), root, finder, QUERIES, size))
        # The worst keystroke: every phrase holds a space, so both queries list them all.
        cases.append(keystroke_case("refilter listing all 7 x {:,}".format(size), root, finder, ["", " "], size))
    return cases


def spread(texts):
    """texts dealt out over the categories in turn, as a library's lists without the placeholder."""
    return {label: texts[position::len(LABELS)] for position, label in enumerate(LABELS)}


def stored_library(count):
    return {label: [""] + texts for label, texts in spread(["kept {}".format(n) for n in range(count)]).items()}


def incoming_library(count):
    """count new phrases and the count already stored, in one order."""
    return spread([text for n in range(count) for text in ("new {}".format(n), "kept {}".format(n))])


def merge_case(count):
    """Each call merges into a fresh copy of the same lists of the same strings: new strings for every
    call would churn the heap until the large case, whose phrases do not fit in the caches, slowed
    round by round (on 3.11 from 31 ms to 77 ms over 21 rounds; a plain loop stays at 17 to 24 ms)."""
    stored, incoming = stored_library(count), incoming_library(count)
    state = {"incoming": incoming}

    def setup():
        state["library"] = {label: list(texts) for label, texts in stored.items()}

    def merge():
        library.merge(state["library"], state["incoming"])
    return harness.Case("merge of {:,} new phrases".format(count), merge, setup=setup, size=count)


def import_case(folder, count):
    source = os.path.join(folder, "incoming-{}.json".format(count))
    with open(source, "w", encoding="utf-8") as file:
        json.dump(incoming_library(count), file)
    stored = stored_library(count)

    def setup():
        datafolder.use(folder)
        ledgerbox.save(library.NAME, stored, True, library.FOLDER)

    def import_all():
        library.import_from(source)
    return harness.Case("import of {:,} new phrases".format(count), import_all, setup=setup, size=count)


def scaling(results, kind):
    """The goal of one kind of import case: the large size's time over the small one's, round by round."""
    small, large = (results["{} of {:,} new phrases".format(kind, count)] for count in IMPORT_SIZES)
    ratio = harness.ratio(large, small)
    return {"kind": kind, "sizes": IMPORT_SIZES, "ratio": ratio, "limit": IMPORT_RATIO_LIMIT,
            "met": ratio["median"] <= IMPORT_RATIO_LIMIT}


def time_startup(folder, runs):
    """Seconds from starting the application until its main window is on the screen, once per run."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        app = subprocess.Popen([sys.executable, "-m", "Scrivlo", "--data", folder], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Scrivlo$"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip():
                if app.poll() is not None:
                    raise SystemExit("the application ended before its window showed")
            times.append(time.perf_counter() - start)
        finally:
            app.terminate()
            app.wait()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(
        harness.RESULTS, "app-{}.{}.json".format(*sys.version_info[:2])))
    parser.add_argument("--startups", type=int, default=11, help="start-ups to time (median is reported)")
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--import-rounds", type=int, default=21)
    arguments = parser.parse_args()
    harness.refuse_unpublishable(arguments.output)

    root = tkinter.Tk()
    results = harness.compare(refilter_cases(root), rounds=arguments.rounds)
    root.destroy()

    folder = tempfile.mkdtemp(prefix="scrivlo-bench-app-")
    try:
        imports = harness.compare([merge_case(count) for count in IMPORT_SIZES]
                                  + [import_case(folder, count) for count in IMPORT_SIZES],
                                  rounds=arguments.import_rounds, min_time=0.05)
        datafolder.use(folder)
        library = {label: [""] for label in LABELS}
        for label, phrase in phrase_entries(STARTUP_SIZE):
            library[label].append(phrase)
        ledgerbox.save("Descriptors", library, True, 1)
        startups = time_startup(folder, arguments.startups)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    rows = [[name, harness.format_seconds(result["median"]),
             "{} to {}".format(harness.format_seconds(result["q1"]), harness.format_seconds(result["q3"]))]
            for name, result in list(results.items()) + list(imports.items())]
    startup = harness.summary(startups)
    rows.append(["start-up to the drawn window, 7 x {:,}".format(STARTUP_SIZE),
                 harness.format_seconds(startup["median"]),
                 "{} to {}".format(harness.format_seconds(startup["q1"]), harness.format_seconds(startup["q3"]))])
    print(harness.markdown_table(["case", "median", "interquartile range"], rows))
    goal = max(results[name.format(GOAL_SIZE)]["median"]
               for name in ("refilter at 7 x {:,}", "refilter listing all 7 x {:,}"))
    print("\ngoal: every keystroke's refilter at 7 x {:,} under {}: {} at the worst ({})".format(
        GOAL_SIZE, harness.format_seconds(REFILTER_LIMIT), harness.format_seconds(goal),
        "met" if goal < REFILTER_LIMIT else "MISSED"))
    import_goals = [scaling(imports, kind) for kind in ("merge", "import")]
    for scaled in import_goals:
        print("goal: {} of {:,} new phrases in at most {}x the time of {:,}: {:.1f}x, {:.1f}x to {:.1f}x ({})".format(
            scaled["kind"], IMPORT_SIZES[1], IMPORT_RATIO_LIMIT, IMPORT_SIZES[0], scaled["ratio"]["median"],
            scaled["ratio"]["q1"], scaled["ratio"]["q3"], "met" if scaled["met"] else "MISSED"))
    harness.write_json(arguments.output, {
        "benchmark": "app", "environment": harness.environment(), "queries": QUERIES,
        "refilter": results, "startup": dict(startup, samples=startups, size=STARTUP_SIZE),
        "goal": {"size": GOAL_SIZE, "limit": REFILTER_LIMIT, "median": goal, "met": goal < REFILTER_LIMIT},
        "imports": imports, "import_goals": import_goals})
    print(arguments.output)


if __name__ == "__main__":
    main()
