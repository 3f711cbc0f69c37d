"""Benchmarks of the record store Scrivlo.ledgerbox.

Every store operation runs beside its floor (the same pickle and file calls made
directly, nothing else), the same steps in plain Python (plainstore.py) and the
standard library's shelve, at libraries of 7 x 10, 7 x 1,000 and 7 x 100,000
short strings; saved_templates() runs over 10 and 1,000 template files. Prints
a Markdown table and writes the results as JSON for plot.py.

    python bench/bench_store.py                  # full run, about three minutes
    python bench/bench_store.py --quick          # a first look, about half a minute
    python bench/bench_store.py --report bench/results/store.json   # the tables of a saved run
    python bench/bench_store.py --build before=/tmp/ledgerbox.so   # another build alongside

Run it as a script (not with -m from the repository root), so that the
installed Scrivlo is timed and not the source folder.
"""
import argparse
import dbm.dumb
import importlib.util
import json
import os
import pathlib
import pickle
import shelve
import shutil
import sys
import tempfile

import harness
import plainstore
from Scrivlo import ledgerbox

try:
    import dbm.gnu as dbm_gnu
except ImportError:
    dbm_gnu = None

CATEGORIES = ["Focus of Session", "Interventions Used", "Progress", "Risk Assessment",
              "Actions Taken", "Plan", "General"]
SIZES = [10, 1000, 100000]
TEMPLATE_COUNTS = [10, 1000]
RECORD = "Descriptors"
ABSENT = "Never saved"
CACHE_KEY = "session"
CACHE_UPDATE = {"last template": "Intake"}
FOLDERS = ("templates", "saved_descriptors", "cache")

# (operation, what a call does); the record folder is 1 (saved_descriptors) throughout.
OPERATIONS = [
    ("new save", "save(name, library) of a record that does not exist"),
    ("replacing save", "save(name, library, True) over an existing record"),
    ("refused save", "save(name, library) of an existing record: returns False"),
    ("load", "load(name) of an existing record"),
    ("load of a missing record", "load(name) returns False"),
    ("delete", "delete(name) of an existing record"),
    ("save_cache", "save_cache(small dict, key) into a cache record that also holds the library"),
    ("load_cache", "load_cache() of that cache record"),
    ("load_data_cache", "load_data_cache(key) from that cache record"),
]
LISTING = ("saved_templates", "saved_templates() over a folder of small template records")
# Operations whose setup puts the record in place, or takes it away, before every call.
REWRITING_SETUP = ("new save", "delete")

FSYNC_RENAME = "fsync + atomic rename + folder fsync"
# The floor once more without the folder's fsync, in the groups that change a folder: the
# difference is what the fsync that makes a save or delete survive a power cut costs.
NO_FOLDER_FSYNC = "floor without folder fsync"
FOLDER_CHANGES = ("new save", "replacing save", "delete")


def library(size):
    """Seven categories of size short, distinct phrases, as the descriptor library holds them."""
    return {category: ["%s phrase %d" % (category.split()[0], index) for index in range(size)]
            for category in CATEGORIES}


def make_folders(root):
    for folder in FOLDERS:
        os.makedirs(os.path.join(root, folder))
    return root


def write_plain(path, data):
    """Put a record's bytes in place quickly, for untimed setup."""
    with open(path, "wb") as file:
        file.write(data)


def remove_if_present(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


class ModuleStore:
    """ledgerbox, or anything with its functions (plainstore, another build), in its own folder."""

    durability = FSYNC_RENAME

    def __init__(self, label, module, root):
        self.label = label
        self.module = module
        module.ROOTDIR = make_folders(root)
        self.record = os.path.join(root, "saved_descriptors", RECORD + ".pkl")
        self.cache = os.path.join(root, "cache", "cache.pkl")

    def cases(self, contents, data):
        """{operation: (call, setup, check)}; check(result) tells whether a call did its work."""
        store = self.module
        save, load, delete = store.save, store.load, store.delete
        save_cache, load_cache, load_data_cache = store.save_cache, store.load_cache, store.load_data_cache
        return {
            "new save": (lambda: save(RECORD, contents, False, 1), lambda: remove_if_present(self.record),
                         lambda result: result is True),
            "replacing save": (lambda: save(RECORD, contents, True, 1), None, lambda result: result is True),
            "refused save": (lambda: save(RECORD, contents, False, 1), None, lambda result: result is False),
            "load": (lambda: load(RECORD, 1), None, lambda result: result == contents),
            "load of a missing record": (lambda: load(ABSENT, 1), None, lambda result: result is False),
            "delete": (lambda: delete(RECORD, 1), lambda: write_plain(self.record, data),
                       lambda result: result is True and not os.path.exists(self.record)),
            "save_cache": (lambda: save_cache(CACHE_UPDATE, CACHE_KEY), None, lambda result: result is None),
            "load_cache": (load_cache, None, lambda result: result["library"] == contents),
            "load_data_cache": (lambda: load_data_cache(CACHE_KEY), None, lambda result: result == CACHE_UPDATE),
        }

    def fill(self, contents, cache):
        self.module.save(RECORD, contents, True, 1)
        self.module.save("cache", cache, True, 2)

    def listing(self, count):
        for index in range(count):
            self.module.save("Template %04d" % index, {"Plan": ["review"]}, True, 0)
        return self.module.saved_templates, lambda result: len(result) == count


class Floor:
    """The pickle and file calls that an operation cannot do without, made directly on fixed paths."""

    label = "floor"
    durability = FSYNC_RENAME

    def __init__(self, root):
        make_folders(root)
        self.root = root
        self.record = os.path.join(root, "saved_descriptors", RECORD + ".pkl")
        self.absent = os.path.join(root, "saved_descriptors", ABSENT + ".pkl")
        self.cache = os.path.join(root, "cache", "cache.pkl")
        self.temp = os.path.join(root, "saved_descriptors", ".floor.tmp")

    @staticmethod
    def sync_folder(path):
        descriptor = os.open(os.path.dirname(path), os.O_RDONLY)
        os.fsync(descriptor)
        os.close(descriptor)

    def write(self, path, contents, sync_folder=True):
        data = pickle.dumps(contents)
        file = open(self.temp, "xb")
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
        file.close()
        os.replace(self.temp, path)
        if sync_folder:
            self.sync_folder(path)

    def remove(self, path, sync_folder=True):
        os.remove(path)
        if sync_folder:
            self.sync_folder(path)

    @staticmethod
    def read(path):
        file = open(path, "rb")
        contents = pickle.load(file)
        file.close()
        return contents

    def save_cache(self):
        cache = self.read(self.cache)
        cache[CACHE_KEY].update(CACHE_UPDATE)
        self.write(self.cache, cache)

    def cases(self, contents, data, sync_folder=True):
        record, exists = self.record, os.path.exists
        return {
            "new save": (lambda: self.write(record, contents, sync_folder), lambda: remove_if_present(record), None),
            "replacing save": (lambda: self.write(record, contents, sync_folder), None, None),
            "refused save": (lambda: exists(record), None, None),
            "load": (lambda: self.read(record), None, None),
            "load of a missing record": (lambda: exists(self.absent), None, None),
            "delete": (lambda: self.remove(record, sync_folder), lambda: write_plain(record, data), None),
            "save_cache": (self.save_cache, None, None),
            "load_cache": (lambda: self.read(self.cache), None, None),
            "load_data_cache": (lambda: self.read(self.cache)[CACHE_KEY], None, None),
        }

    def fill(self, contents, cache):
        self.write(self.record, contents)
        self.write(self.cache, cache)

    def listing(self, count):
        folder = os.path.join(self.root, "templates")
        for index in range(count):
            write_plain(os.path.join(folder, "Template %04d.pkl" % index), pickle.dumps({"Plan": ["review"]}))
        walk, splitext = os.walk, os.path.splitext

        def names():
            return [splitext(name)[0] for walked in walk(folder) for name in walked[2]]
        return names, None


class ShelfStore:
    """What a user might pick instead: a shelve over one dbm file, with or without sync() per change."""

    def __init__(self, label, opener, sync, durability, root):
        self.label = label
        self.durability = durability
        os.makedirs(root)
        self.shelf = shelve.Shelf(opener(os.path.join(root, "store"), "c"))
        self.sync = sync

    def store(self, key, value):
        self.shelf[key] = value
        if self.sync:
            self.shelf.sync()

    def save(self, contents, override):
        if RECORD in self.shelf and not override:
            return False
        self.store(RECORD, contents)
        return True

    def delete(self):
        if RECORD in self.shelf:
            del self.shelf[RECORD]
            if self.sync:
                self.shelf.sync()
        return True

    def save_cache(self):
        cache = self.shelf["cache"]
        cache[CACHE_KEY].update(CACHE_UPDATE)
        self.store("cache", cache)

    def put_raw(self, data):
        """The record's pickle straight into the database, for untimed setup."""
        self.shelf.dict[RECORD.encode()] = data

    def drop_raw(self):
        if RECORD in self.shelf:
            del self.shelf.dict[RECORD.encode()]

    def cases(self, contents, data):
        shelf = self.shelf
        return {
            "new save": (lambda: self.save(contents, False), self.drop_raw,
                         lambda result: result is True),
            "replacing save": (lambda: self.save(contents, True), None, lambda result: result is True),
            "refused save": (lambda: self.save(contents, False), None, lambda result: result is False),
            "load": (lambda: shelf.get(RECORD, False), None, lambda result: result == contents),
            "load of a missing record": (lambda: shelf.get(ABSENT, False), None, lambda result: result is False),
            "delete": (self.delete, lambda: self.put_raw(data), lambda result: RECORD not in shelf),
            "save_cache": (self.save_cache, None, lambda result: shelf["cache"][CACHE_KEY] == CACHE_UPDATE),
            "load_cache": (lambda: shelf.get("cache", {}), None, lambda result: result["library"] == contents),
            "load_data_cache": (lambda: shelf.get("cache", {}).get(CACHE_KEY, ""), None,
                                lambda result: result == CACHE_UPDATE),
        }

    def fill(self, contents, cache):
        self.store(RECORD, contents)
        self.store("cache", cache)

    def listing(self, count):
        for index in range(count):
            self.store("Template %04d" % index, {"Plan": ["review"]})
        return lambda: list(self.shelf.keys()), lambda result: len(result) == count

    def close(self):
        self.shelf.close()


_builds = {}


def load_build(path):
    """Another build of the store, loaded from its file beside the installed one as a module of its own.

    Each build gets a name of its own: pybind11 (from 3.0) hands back the module it made before
    under a name, whichever file asks, so that a second build loaded as "ledgerbox" was the
    first one again. The last part of the name stays "ledgerbox", the module's init function.
    """
    path = os.path.realpath(path)
    if path not in _builds:
        module_spec = importlib.util.spec_from_file_location("build%d.ledgerbox" % len(_builds), path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        if any(module is other for other in list(_builds.values()) + [ledgerbox]):
            raise RuntimeError("the build %s loaded as a module already loaded" % path)
        _builds[path] = module
    return _builds[path]


def implementations(base, builds):
    """The store first, then the other builds, the plain-Python steps, the floor and the peers."""
    made = [ModuleStore("ledgerbox", ledgerbox, os.path.join(base, "ledgerbox"))]
    for label, path in builds:
        made.append(ModuleStore("ledgerbox " + label, load_build(path), os.path.join(base, "build-" + label)))
    made.append(ModuleStore("plain Python", plainstore, os.path.join(base, "python")))
    made.append(Floor(os.path.join(base, "floor")))
    peers = [("dbm.dumb", dbm.dumb.open, "no fsync; index rewritten by sync()", "no fsync; index written at close")]
    if dbm_gnu is not None:
        # gdbm maps its file: sync() is an msync(MS_SYNC) of the mapping, and writes land in place.
        peers.append(("dbm.gnu", dbm_gnu.open, "msync by sync(); updated in place, no rename",
                      "no sync; updated in place, no rename"))
    for name, opener, synced, unsynced in peers:
        made.append(ShelfStore("shelve %s" % name, opener, False, unsynced, os.path.join(base, name)))
        made.append(ShelfStore("shelve %s + sync()" % name, opener, True, synced, os.path.join(base, name + "-sync")))
    return made


def run_group(cases_by_label, checks, settings):
    """Check that every case does its work once, then time them all interleaved."""
    cases = []
    for label, (call, setup) in cases_by_label.items():
        if setup is not None:
            setup()
        result = call()
        check = checks.get(label)
        if check is not None and not check(result):
            raise AssertionError("%s returned %r" % (label, result))
        cases.append(harness.Case(label, call, setup))
    return harness.compare(cases, **settings)


def time_operations(stores, size, settings, log):
    contents = library(size)
    data = pickle.dumps(contents)
    cache = {CACHE_KEY: dict(CACHE_UPDATE), "library": contents}
    for store in stores:
        store.fill(contents, cache)
    per_store = {store.label: store.cases(contents, data) for store in stores}
    floor = next(store for store in stores if isinstance(store, Floor))
    groups = []
    for operation, what in OPERATIONS:
        log("  7 x {:,}: {}".format(size, operation))
        group_settings = settings
        if operation in REWRITING_SETUP and size >= 100000:
            # dbm.dumb never reuses the space of a value it drops, so each of these setups
            # appends the whole record to its file again: a batch of a hundred fast
            # deletes grew it by 1.6 GB. Three calls a batch keep a run within 3 GB.
            group_settings = dict(settings, max_number=3)
        cases = {label: table[operation][:2] for label, table in per_store.items()}
        checks = {label: table[operation][2] for label, table in per_store.items()}
        # The parts that no implementation can skip, to tell how much of the whole they are.
        if operation == "replacing save":
            cases["pickle.dumps alone"] = (lambda: pickle.dumps(contents), None)
        if operation == "load":
            cases["pickle.loads alone"] = (lambda: pickle.loads(data), None)
        if operation == "refused save":
            cases["Path(path).exists() alone"] = (lambda: pathlib.Path(floor.record).exists(), None)
        if operation == "load of a missing record":
            cases["Path(path).exists() alone"] = (lambda: pathlib.Path(floor.absent).exists(), None)
        if operation in FOLDER_CHANGES:
            cases[NO_FOLDER_FSYNC] = floor.cases(contents, data, sync_folder=False)[operation][:2]
        groups.append({"operation": operation, "what": what, "x": 7 * size,
                       "x_label": "library size (short strings)", "size": "7 x {:,}".format(size),
                       "bytes": len(data), "results": run_group(cases, checks, group_settings)})
    return groups


def time_listing(stores, count, settings, log):
    log("  {:,} templates: saved_templates".format(count))
    cases, checks = {}, {}
    for store in stores:
        call, check = store.listing(count)
        cases[store.label] = (call, None)
        checks[store.label] = check
    return [{"operation": LISTING[0], "what": LISTING[1], "x": count, "x_label": "template files",
             "size": "{:,} files".format(count), "results": run_group(cases, checks, settings)}]


def run(sizes, template_counts, settings_for, builds, folder, log):
    """Every group, each in a fresh folder; and the durability of every implementation."""
    groups, durability = [], {}
    jobs = [(time_operations, size) for size in sizes] + [(time_listing, count) for count in template_counts]
    for timer, size in jobs:
        base = tempfile.mkdtemp(prefix="bench-store-", dir=folder)
        stores = implementations(base, builds)
        durability.update((store.label, store.durability) for store in stores)
        durability[NO_FOLDER_FSYNC] = "fsync + atomic rename"
        try:
            groups.extend(timer(stores, size, settings_for(size), log))
        finally:
            close(stores, base)
    return groups, durability


def close(stores, base):
    for store in stores:
        if isinstance(store, ShelfStore):
            store.close()
    shutil.rmtree(base)


def add_ratios(groups, builds):
    """The store against its floor, the plain-Python steps and each other build, group by group."""
    for group in groups:
        results = group["results"]
        store = results["ledgerbox"]
        for baseline in ["floor", "plain Python"] + ["ledgerbox " + label for label, _ in builds]:
            store["vs " + baseline] = harness.ratio(store, results[baseline])


def verdicts(groups, floor_limit):
    """One line per goal and group: holds, holds within the noise, or fails (and by how much)."""
    lines = []
    for group in groups:
        result = group["results"]["ledgerbox"]
        goals = [("vs plain Python", 1.0)]
        if group["operation"] != LISTING[0] and group["x"] >= 7000:
            goals.insert(0, ("vs floor", floor_limit))
        for goal, limit in goals:
            observed = result[goal]
            if observed["median"] <= limit:
                verdict = "holds"
            elif observed["q1"] <= limit:
                verdict = "holds within the noise (interquartile range reaches %.2f)" % observed["q1"]
            else:
                verdict = "FAILS by %.1f%%" % ((observed["median"] / limit - 1) * 100)
            lines.append("- %s, %s: store %s %.3fx (limit %.2fx): %s" % (
                group["operation"], group["size"], goal, observed["median"], limit, verdict))
    return lines


def table(groups, durability, omit=()):
    """Markdown: a row per operation and size, a median per implementation, and the store's ratios."""
    labels = []
    for group in groups:
        labels.extend(label for label in group["results"] if label not in labels and label not in omit)
    compared = [key[len("vs "):] for key in groups[0]["results"]["ledgerbox"]
                if key.startswith("vs ") and key[len("vs "):] not in omit]
    header = ["operation", "size"] + labels + ["ledgerbox / %s" % label for label in compared]
    rows = [["durability", ""] + [durability.get(label, "") for label in labels] + [""] * len(compared)]
    for group in groups:
        results = group["results"]
        row = [group["operation"], group["size"]]
        row += [harness.format_seconds(results[label]["median"]) if label in results else "" for label in labels]
        row += ["%.2f" % results["ledgerbox"]["vs " + label]["median"] for label in compared]
        rows.append(row)
    return harness.markdown_table(header, rows)


def shares(groups):
    """What each unavoidable part alone takes of the store's call, group by group."""
    lines = []
    for group in groups:
        results = group["results"]
        for part in (label for label in results if label.endswith(" alone")):
            share = harness.ratio(results[part], results["ledgerbox"])
            lines.append("- %s, %s: %s takes %s of the store's %s (%.0f%%)" % (
                group["operation"], group["size"], part[:-len(" alone")],
                harness.format_seconds(results[part]["median"]),
                harness.format_seconds(results["ledgerbox"]["median"]), share["median"] * 100))
    return lines


def signed_seconds(seconds):
    """A difference of times, which the noise can make negative."""
    return ("-" if seconds < 0 else "") + harness.format_seconds(abs(seconds))


def folder_fsync_costs(groups):
    """What the folder's fsync adds to a call: the floor with it less the floor without, round by round."""
    lines = []
    for group in groups:
        results = group["results"]
        if NO_FOLDER_FSYNC not in results:
            continue
        floor, without = results["floor"], results[NO_FOLDER_FSYNC]
        cost = harness.summary([a - b for a, b in zip(floor["samples"], without["samples"])])
        lines.append("- %s, %s: %s per call (interquartile range %s to %s); the floor %s with it, %s without; "
                     "the store %s" % (group["operation"], group["size"], signed_seconds(cost["median"]),
                                       signed_seconds(cost["q1"]), signed_seconds(cost["q3"]),
                                       harness.format_seconds(floor["median"]),
                                       harness.format_seconds(without["median"]),
                                       harness.format_seconds(results["ledgerbox"]["median"])))
    return lines


def report(document, omit=()):
    env = document["environment"]
    print("Python %s, Tk %s, commit %s%s, %s%s" % (
        env["python"], env["tk"], (env["commit"] or "?")[:10],
        " with uncommitted changes" if env["uncommitted_changes"] else "", env["date"],
        ", quick run" if document["quick"] else ""))
    print("Medians; ratios are medians of the per-round ratios.\n")
    print(table(document["groups"], document["durability"], omit))
    print("\nGoals:")
    print("\n".join(verdicts(document["groups"], 1.15)))
    print("\nThe parts no implementation can skip:")
    print("\n".join(shares(document["groups"])))
    print("\nThe folder fsync that makes a change survive a power cut:")
    print("\n".join(folder_fsync_costs(document["groups"])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds and short samples: a first look")
    parser.add_argument("--output", help="JSON file to write (default bench/results/store[-quick].json)")
    parser.add_argument("--dir", help="folder for the records (default: the system's temporary folder)")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=PATH",
                        help="also time another build of the ledgerbox extension module")
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES, help="phrases per category")
    parser.add_argument("--templates", type=int, nargs="*", default=TEMPLATE_COUNTS,
                        help="template files for saved_templates")
    parser.add_argument("--report", metavar="JSON", help="print the tables of an earlier run instead of timing")
    parser.add_argument("--omit", action="append", default=[], metavar="LABEL",
                        help="leave this implementation out of the printed table")
    arguments = parser.parse_args()
    if arguments.report:
        with open(arguments.report) as file:
            report(json.load(file), arguments.omit)
        return
    builds = [tuple(entry.split("=", 1)) for entry in arguments.build]

    # Before every batch the file system writes out what earlier batches left
    # dirty, so that no case pays for another's data at its own fsync.
    settle = getattr(os, "sync", None)

    def settings_for(size):
        settings = {"rounds": 15 if size >= 100000 else 31, "min_time": 0.01, "settle": settle}
        if arguments.quick:
            settings.update(rounds=5, min_time=0.002)
        return settings

    def log(text):
        print(text, file=sys.stderr, flush=True)

    log("timing %s" % ledgerbox.__file__)
    groups, durability = run(arguments.sizes, arguments.templates, settings_for, builds, arguments.dir, log)
    add_ratios(groups, builds)

    document = {
        "benchmark": "store",
        "environment": harness.environment(),
        "module": ledgerbox.__file__,
        "module_sha256": harness.file_sha256(ledgerbox.__file__),
        "builds": dict(builds),
        "quick": arguments.quick,
        "durability": durability,
        "groups": groups,
    }
    output = arguments.output or os.path.join(harness.RESULTS, "store-quick.json" if arguments.quick else "store.json")
    harness.write_json(output, document)
    report(document, arguments.omit)
    print("\nwritten to %s" % output)


if __name__ == "__main__":
    main()
