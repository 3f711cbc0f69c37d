"""Benchmarks of the descriptor editor panel Scrivlo.phrasedesk.ChartDescriptor.

Libraries of 10, 1,000, 10,000 and 100,000 descriptors per category (plus the
empty placeholder each category starts with). At every size: building the
panel, the ADD round trip, a pick from a list, a confirmed delete, and, to
tell where an ADD's time goes, its store calls alone, the pickling within
them alone and its seven list refills alone; beside them a combobox refill
through configure(values=list) against the panel's one Tcl list object, on
the same list. Every case of every size runs in the same interleaved rounds, so that the shares of an ADD and its
growth from one size to the next are medians of per-round ratios. Prints
Markdown tables and the goals, and writes the results as JSON.

    python bench/bench_panel.py                    # full run, about 80 s on 3.11, 100 s on 3.6
    python bench/bench_panel.py --quick            # a first look, about 25 s
    python bench/bench_panel.py --sizes 10 1000 10000
    python bench/bench_panel.py --report bench/results/panel-3.11.json bench/results/panel-3.6.json
    python bench/bench_panel.py --plot bench/results/panel-3.11.json bench/results/panel-3.6.json

It needs a display (DISPLAY, Xvfb will do). Run it as a script from a folder
where no Scrivlo source folder shadows the installed package, so that the
installed build is timed.
"""
import argparse
import json
import math
import os
import pickle
import shutil
import sys
import tempfile
import time
import tkinter
from tkinter import ttk

import harness
from Scrivlo import ledgerbox, phrasedesk
from Scrivlo.phrasedesk import ChartDescriptor

SIZES = [10, 1000, 10000, 100000]
LABELS = ChartDescriptor.LABELS
RECORD = "Descriptors"
RECORD_FOLDER = 1
FOLDERS = ("templates", "saved_descriptors", "cache")
NEW_TEXT = "a descriptor not saved yet"
X_LABEL = "descriptors per category"

# The goals: an ADD of at most ADD_LIMIT seconds at GOAL_SIZE on the main
# interpreter, and no operation growing faster than the library.
MAIN_PYTHON = "3.11"
GOAL_SIZE = 10000
ADD_LIMIT = 0.100

PANEL = "panel"
STORE_PART = "store calls alone"
REFILL_PART = "7 list refills alone"
PICKLE_PART = "pickle alone"
CONFIGURE = "configure(values=list)"
TCL_LIST = "one Tcl list (the panel's way)"

# (operation, what one timed call does), in the order of the tables.
OPERATIONS = [
    ("construction", "ChartDescriptor(frame, root) in a fresh ttk.Frame, then update()"),
    ("ADD round trip", "submit.invoke() with one new text in the first entry, then update(): "
                       "1 library read, 1 write, 7 reads, 7 list refills, clear"),
    ("pick", "set() the first list to its last descriptor, <<ComboboxSelected>>, update()"),
    ("confirmed delete", "the delete button, update(), YES in the window it opens, update(): "
                         "a new Tk window, 1 read, 1 write, 7 reads, 7 list refills"),
    ("combobox refill", "one combobox's choices set to one category's list"),
]
PARTS = {
    STORE_PART: "the store calls an ADD makes: load, save, 7 loads",
    REFILL_PART: "the 7 refills an ADD makes, in the panel's way, with lists already loaded",
    PICKLE_PART: "the pickling inside those store calls: 8 pickle.loads and 1 pickle.dumps",
}


def library(size):
    return {label: [""] + ["descriptor %d" % number for number in range(1, size + 1)] for label in LABELS}


def set_choices_as_one_tcl_list(combobox, choices):
    """The panel's way: Tk gets one list object, with no Tcl source to quote or parse."""
    combobox.tk.call(combobox._w, "configure", "-values", tuple(choices))


def choices_of(combobox):
    return combobox.tk.splitlist(combobox.cget("values"))


def child_with_text(window, text):
    matches = [child for child in window.winfo_children()
               if "text" in child.keys() and str(child.cget("text")) == text]
    if len(matches) != 1:
        raise RuntimeError("the confirmation window has %d buttons %r" % (len(matches), text))
    return matches[0]


def is_open(window):
    try:
        return bool(window.winfo_exists())
    except tkinter.TclError:
        return False


class SizedPanel:
    """One library size: its own store folder, a panel to use and the cases that time it.

    ledgerbox.ROOTDIR is a single module global, so every case that reaches the
    store points it at this folder in its untimed setup. The sizes' panels lie
    side by side in one main window wider than the screen: all stay mapped, and
    Tk draws the ones past the edge as it draws the others.
    """

    def __init__(self, root, column, size, folder, opened):
        self.root = root
        self.column = column
        self.size = size
        self.folder = folder
        self.opened = opened
        self.library = library(size)
        self.pickled = pickle.dumps(self.library)
        self.last = "descriptor %d" % size
        for name in FOLDERS:
            os.makedirs(os.path.join(folder, name))
        self.restore()
        self.frame = ttk.Frame(root)
        self.frame.grid(row=0, column=column)
        self.panel = ChartDescriptor(self.frame, root)
        self.built = self.constructed = None
        self.configured = ttk.Combobox(root, state="readonly")
        self.listed = ttk.Combobox(root, state="readonly")
        root.update()

    def restore(self):
        """Point the store here and put back the library as first saved, which the last ADD or delete changed."""
        ledgerbox.ROOTDIR = self.folder
        ledgerbox.save(RECORD, self.library, True, RECORD_FOLDER)

    def stored_first_list(self):
        ledgerbox.ROOTDIR = self.folder
        return ledgerbox.load(RECORD, RECORD_FOLDER)[LABELS[0]]

    # Every setup ends with update(), and so does every timed call that changes
    # what the window shows, so that no call is charged for redrawing another's
    # changes.

    def fresh_frame(self):
        ledgerbox.ROOTDIR = self.folder
        if self.built is not None:
            self.built.destroy()
        self.built = ttk.Frame(self.root)
        self.built.grid(row=1, column=self.column)
        self.root.update()

    def construct(self):
        self.constructed = ChartDescriptor(self.built, self.root)
        self.root.update()

    def was_constructed(self):
        return (self.constructed.frame is self.built
                and len(choices_of(self.constructed.saved_descriptors[0])) == self.size + 1)

    def type_new_text(self):
        self.restore()
        self.panel.clear()
        self.panel.descriptor_entries[0].insert(0, NEW_TEXT)
        self.root.update()

    def add(self):
        self.panel.submit.invoke()
        self.root.update()

    def added(self):
        return (self.stored_first_list() == self.library[LABELS[0]] + [NEW_TEXT]
                and self.panel.descriptor_entries[0].get() == ""
                and choices_of(self.panel.saved_descriptors[0])[-1] == NEW_TEXT)

    def blank(self):
        self.panel.clear()
        self.root.update()

    def pick(self):
        combobox = self.panel.saved_descriptors[0]
        combobox.set(self.last)
        combobox.event_generate("<<ComboboxSelected>>")
        self.root.update()

    def picked(self):
        return self.panel.descriptor_entries[0].get() == self.last

    def select_last(self):
        self.restore()
        self.panel.clear()
        self.panel.saved_descriptors[0].set(self.last)
        self.root.update()

    def confirmed_delete(self):
        self.panel.delete.invoke()
        self.root.update()
        window = self.opened.pop()
        try:
            child_with_text(window, "YES").invoke()
            self.root.update()
        finally:
            # YES closes the window; one left open by a failure would stay for the rest of the run.
            if is_open(window):
                window.destroy()

    def deleted(self):
        return (self.stored_first_list() == self.library[LABELS[0]][:-1]
                and self.panel.saved_descriptors[0].get() == "" and self.opened == [])

    def store_calls(self):
        changed = ledgerbox.load(RECORD, RECORD_FOLDER)
        changed[LABELS[0]].append(NEW_TEXT)
        ledgerbox.save(RECORD, changed, True, RECORD_FOLDER)
        for _ in LABELS:
            ledgerbox.load(RECORD, RECORD_FOLDER)

    def stored_calls_done(self):
        return self.stored_first_list() == self.library[LABELS[0]] + [NEW_TEXT]

    def unpickle_and_pickle(self):
        for _ in range(1 + len(LABELS)):
            pickle.loads(self.pickled)
        return pickle.dumps(self.library)

    def refill_panel(self):
        for combobox, label in zip(self.panel.saved_descriptors, LABELS):
            set_choices_as_one_tcl_list(combobox, self.library[label])

    def refilled(self):
        return all(list(choices_of(combobox)) == self.library[label]
                   for combobox, label in zip(self.panel.saved_descriptors, LABELS))

    def configure_values(self):
        self.configured.configure(values=self.library[LABELS[0]])

    def tcl_list_values(self):
        set_choices_as_one_tcl_list(self.listed, self.library[LABELS[0]])

    def shows_first_list(self, combobox):
        return list(choices_of(combobox)) == self.library[LABELS[0]]

    def cases(self):
        """[(Case, check)]: check() tells, after one setup and call, whether the call did its work."""
        table = [
            ("construction", PANEL, self.construct, self.fresh_frame, self.was_constructed),
            ("ADD round trip", PANEL, self.add, self.type_new_text, self.added),
            ("ADD round trip", STORE_PART, self.store_calls, self.restore, self.stored_calls_done),
            ("ADD round trip", REFILL_PART, self.refill_panel, None, self.refilled),
            ("ADD round trip", PICKLE_PART, self.unpickle_and_pickle, None,
             lambda: pickle.loads(self.unpickle_and_pickle()) == self.library),
            ("pick", PANEL, self.pick, self.blank, self.picked),
            ("confirmed delete", PANEL, self.confirmed_delete, self.select_last, self.deleted),
            ("combobox refill", TCL_LIST, self.tcl_list_values, None,
             lambda: self.shows_first_list(self.listed)),
            ("combobox refill", CONFIGURE, self.configure_values, None,
             lambda: self.shows_first_list(self.configured)),
        ]
        return [(harness.Case("%s: %s at %d" % (operation, label, self.size), call, setup,
                              operation=operation, label=label, size=self.size), check)
                for operation, label, call, setup, check in table]


def verify(pairs, errors):
    """Run every case once and check its effect, so that no timing is of a call that failed."""
    for case, check in pairs:
        if case.setup is not None:
            case.setup()
        case.call()
        if errors or not check():
            raise SystemExit("%s did not do its work%s" % (case.name, ": %s" % errors if errors else ""))


def run(sizes, rounds, min_time, folder, log):
    """Time every case of every size in one interleaved run; return the results by case name."""
    base = tempfile.mkdtemp(prefix="bench-panel-", dir=folder)
    saved_rootdir, saved_tk = ledgerbox.ROOTDIR, phrasedesk.Tk
    errors = []

    def collect(kind, error, traceback):
        errors.append(repr(error))

    root = tkinter.Tk()
    root.report_callback_exception = collect
    opened = []

    def open_window():
        window = tkinter.Tk()
        window.report_callback_exception = collect
        opened.append(window)
        return window

    # The panel makes its confirmation window through its module global Tk; this is how the
    # window is found to answer it.
    phrasedesk.Tk = open_window
    sync = getattr(os, "sync", None)

    # Before every batch: what the last batch left to Tk's idle loop is drawn, and the file
    # system writes out what is dirty, so that no case pays for another's redraws or, at its
    # own fsync, for another's data.
    def settle():
        root.update()
        if sync is not None:
            sync()

    try:
        pairs = []
        for column, size in enumerate(sizes):
            log("  building the panel at {:,} descriptors per category".format(size))
            pairs.extend(SizedPanel(root, column, size, os.path.join(base, str(size)), opened).cases())
        verify(pairs, errors)
        log("  timing %d cases in %d rounds" % (len(pairs), rounds))
        results = harness.compare([case for case, _ in pairs], rounds=rounds, min_time=min_time, settle=settle)
        if errors:
            raise SystemExit("callbacks failed while timing: %s" % errors)
        return results, root.tk.call("info", "patchlevel")
    finally:
        phrasedesk.Tk = saved_tk
        ledgerbox.ROOTDIR = saved_rootdir
        # As tests/tk_support.destroy_main_window: Tk 8.6 forgets a destroyed main window's
        # focus only if the focus is on it when it goes.
        root.focus_force()
        root.destroy()
        shutil.rmtree(base)


def growth(result, smaller, size, smaller_size):
    ratio = harness.ratio(result, smaller)
    ratio["size_ratio"] = size / float(smaller_size)
    ratio["exponent"] = math.log(ratio["median"]) / math.log(ratio["size_ratio"])
    return ratio


def groups_of(results, sizes):
    """One group per operation and size, as plot.py reads them, with the shares and the growth."""
    groups = []
    for operation, what in OPERATIONS:
        previous = None
        for size in sizes:
            found = {result["label"]: result for result in results.values()
                     if result["operation"] == operation and result["size"] == size}
            group = {"operation": operation, "what": what, "x": size, "x_label": X_LABEL,
                     "size": "{:,}".format(size), "results": found}
            if STORE_PART in found:
                group["parts"] = dict(PARTS)
                group["shares"] = {part: harness.ratio(found[part], found[PANEL]) for part in PARTS}
            if CONFIGURE in found:
                group["configure / Tcl list"] = harness.ratio(found[CONFIGURE], found[TCL_LIST])
            if previous is not None:
                group["growth"] = {label: growth(result, previous["results"][label], size, previous["x"])
                                   for label, result in found.items()}
            groups.append(group)
            previous = group
    return groups


def group(document, operation, size):
    for candidate in document["groups"]:
        if candidate["operation"] == operation and candidate["x"] == size:
            return candidate
    return None


def python_of(document):
    return document["environment"]["python"]


def is_main(document):
    return python_of(document).startswith(MAIN_PYTHON + ".")


def median_cell(result):
    return harness.format_seconds(result["median"])


def growth_cell(found, label):
    if "growth" not in found:
        return "–"
    ratio = found["growth"][label]
    return "×%.3g (×%g)" % (ratio["median"], ratio["size_ratio"])


def share_cell(found, part):
    return "%.0f%% (%s)" % (found["shares"][part]["median"] * 100, median_cell(found["results"][part]))


def sizes_of(documents):
    return sorted(set(candidate["x"] for document in documents for candidate in document["groups"]))


def size_table(documents, header, operation, cells):
    """A Markdown table with a row per size and document that timed operation: the size, the Python,
    then cells(found, document, size) of its group found."""
    rows = []
    for size in sizes_of(documents):
        for document in documents:
            found = group(document, operation, size)
            if found is not None:
                rows.append(["{:,}".format(size), python_of(document)] + cells(found, document, size))
    return harness.markdown_table(header, rows)


def panel_table(documents):
    header = ["descriptors per category", "Python", "construction", "ADD round trip",
              "ADD growth (size growth)", "store calls' share of ADD", "of it, pickling",
              "Tk refill share of ADD", "pick",
              "confirmed delete"]

    def cells(add, document, size):
        return [median_cell(group(document, "construction", size)["results"][PANEL]),
                median_cell(add["results"][PANEL]), growth_cell(add, PANEL),
                share_cell(add, STORE_PART), share_cell(add, PICKLE_PART), share_cell(add, REFILL_PART),
                median_cell(group(document, "pick", size)["results"][PANEL]),
                median_cell(group(document, "confirmed delete", size)["results"][PANEL])]
    return size_table(documents, header, "ADD round trip", cells)


def refill_table(documents):
    header = ["descriptors per category", "Python", CONFIGURE, TCL_LIST, "configure / Tcl list",
              "Tcl list growth (size growth)"]

    def cells(refill, document, size):
        return [median_cell(refill["results"][CONFIGURE]), median_cell(refill["results"][TCL_LIST]),
                "%.2f" % refill["configure / Tcl list"]["median"], growth_cell(refill, TCL_LIST)]
    return size_table(documents, header, "combobox refill", cells)


def verdict(observed, limit):
    """Holds, holds within the noise (the interquartile range reaches the limit), or fails by how much."""
    if observed["median"] <= limit:
        return "holds"
    if observed["q1"] <= limit:
        return "holds within the noise (first quartile %.3g)" % observed["q1"]
    return "FAILS by %.0f%%" % ((observed["median"] / limit - 1) * 100)


def goals(document):
    lines = []
    add = group(document, "ADD round trip", GOAL_SIZE)
    if add is not None:
        result = add["results"][PANEL]
        lines.append("- ADD at {:,} per category under {}: {} median, {} to {}: {}{}".format(
            GOAL_SIZE, harness.format_seconds(ADD_LIMIT), median_cell(result), harness.format_seconds(result["q1"]),
            harness.format_seconds(result["q3"]),
            verdict(result, ADD_LIMIT),
            "" if is_main(document) else " (the goal is for Python %s)" % MAIN_PYTHON))
    for candidate in document["groups"]:
        # The panel's own operations, and the parts of an ADD; the refill ways are in their table.
        for label, ratio in candidate.get("growth", {}).items():
            if label not in (PANEL,) + tuple(PARTS):
                continue
            lines.append("- %s, %s, %s: ×%.3g for ×%g descriptors (exponent %.2f): no faster than linear %s" % (
                candidate["operation"], label, "{:,} from {:,}".format(
                    candidate["x"], int(candidate["x"] / ratio["size_ratio"])),
                ratio["median"], ratio["size_ratio"], ratio["exponent"],
                verdict(ratio, ratio["size_ratio"])))
    return lines


def report(documents):
    for document in documents:
        env = document["environment"]
        print("Python %s, Tk %s, commit %s%s, %s, %s%s" % (
            env["python"], document["tk_patchlevel"], (env["commit"] or "?")[:10],
            " with uncommitted changes" if env["uncommitted_changes"] else "", env["date"],
            "%d rounds in %.0f s" % (document["rounds"], document["seconds"]),
            ", quick run" if document["quick"] else ""))
    print("Medians; shares and growth are medians of the per-round ratios.\n")
    print(panel_table(documents))
    print()
    print(refill_table(documents))
    for document in documents:
        print("\nGoals, Python %s:" % python_of(document))
        print("\n".join(goals(document)))


def figure(documents, output):
    """ADD and its parts against the library size, and the two refills, one line per interpreter."""
    import plot  # matplotlib only where a figure is drawn

    panels = {}
    for operation, labels in (("ADD round trip", (PANEL, STORE_PART, REFILL_PART)),
                              ("combobox refill", (TCL_LIST, CONFIGURE))):
        lines = {}
        for document in documents:
            for label in labels:
                name = "%s, Python %s" % ("ADD" if label == PANEL else label, python_of(document))
                lines[name] = [(candidate["x"], candidate["results"][label]["median"],
                                candidate["results"][label]["q1"], candidate["results"][label]["q3"])
                               for candidate in document["groups"] if candidate["operation"] == operation]
        panels[operation] = (X_LABEL, lines)
    env = documents[0]["environment"]
    title = "Descriptor panel: time per call, median, band from first to third quartile (commit %s%s, %s)" % (
        (env["commit"] or "?")[:10], " + changes" if env["uncommitted_changes"] else "", env["date"][:10])
    plot.plot(panels, title, output)


def load_documents(paths):
    documents = []
    for path in paths:
        with open(path) as file:
            documents.append(json.load(file))
    return documents


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds and short samples: a first look")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES, help="descriptors per category")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 21, quick 5)")
    parser.add_argument("--output", help="JSON file to write (default bench/results/panel-X.Y[-quick].json)")
    parser.add_argument("--dir", help="folder for the store (default: the system's temporary folder)")
    parser.add_argument("--report", nargs="+", metavar="JSON", help="print the tables of earlier runs instead")
    parser.add_argument("--plot", nargs="+", metavar="JSON", help="draw earlier runs into --figure instead")
    parser.add_argument("--figure", default=os.path.join(harness.REPO, "docs", "bench-panel.png"),
                        help="PNG that --plot writes (default docs/bench-panel.png)")
    arguments = parser.parse_args()
    if arguments.report:
        report(load_documents(arguments.report))
        return
    if arguments.plot:
        figure(load_documents(arguments.plot), arguments.figure)
        print("written to %s" % arguments.figure)
        return

    def log(text):
        print(text, file=sys.stderr, flush=True)

    version = "%d.%d" % sys.version_info[:2]
    output = arguments.output or os.path.join(
        harness.RESULTS, "panel-%s%s.json" % (version, "-quick" if arguments.quick else ""))
    harness.refuse_unpublishable(output)
    sizes = sorted(set(arguments.sizes))
    rounds = arguments.rounds or (5 if arguments.quick else 21)
    min_time = 0.002 if arguments.quick else 0.01
    log("timing %s" % phrasedesk.__file__)
    start = time.perf_counter()
    results, patchlevel = run(sizes, rounds, min_time, arguments.dir, log)
    document = {
        "benchmark": "panel",
        "environment": harness.environment(),
        "tk_patchlevel": patchlevel,
        "modules": {module.__name__: {"file": module.__file__, "sha256": harness.file_sha256(module.__file__)}
                    for module in (phrasedesk, ledgerbox)},
        "quick": arguments.quick,
        "rounds": rounds,
        "min_time": min_time,
        "seconds": time.perf_counter() - start,
        "new_text": NEW_TEXT,
        "groups": groups_of(results, sizes),
    }
    harness.write_json(output, document)
    report([document])
    print("\nwritten to %s" % output)


if __name__ == "__main__":
    main()
