"""Instructions per store call under valgrind's callgrind: the store against the plain-Python steps.

Instruction counts hardly move with the machine's load, so they show a
regression that the timings of bench_store.py would lose in the noise. Each
operation runs in two child processes that differ only in how many calls they
make; the difference of their totals, divided by the difference of the calls,
is the cost of one call without the start-up and the setup. Hash randomisation
is off so that dict layouts, and with them the counts, repeat. glibc's malloc
gets a fixed mmap threshold: with its default, sliding one, whether pickle's
growing output buffer can be enlarged in place or must be copied depends on
the heap's layout, which shifts with anything (even the length of the command
line), and the copying moved a save's count by up to 2%.

    python bench/callgrind_store.py                 # about a minute
    python bench/callgrind_store.py --size 10 --operations load "load of a missing record"
    python bench/callgrind_store.py --build before=/tmp/ledgerbox.so    # another build alongside

The system calls (the fsync above all) cost time but no counted instructions:
the counts measure the work in user space, which is what the store adds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import bench_store
import harness
import plainstore
from Scrivlo import ledgerbox

IMPLEMENTATIONS = {"ledgerbox": ledgerbox, "plain Python": plainstore}
OPERATIONS = ["replacing save", "load", "load of a missing record"]
CALLS = {"replacing save": (20, 120), "load": (50, 350), "load of a missing record": (500, 3500)}
MMAP_THRESHOLD = 64 * 1024


def child(implementation, operation, size, calls, build):
    """Set a store up and make calls calls of operation (runs under valgrind)."""
    module = bench_store.load_build(build) if build else IMPLEMENTATIONS[implementation]
    with tempfile.TemporaryDirectory(prefix="callgrind-store-") as base:
        store = bench_store.ModuleStore(implementation, module, base)
        contents = bench_store.library(size)
        cache = {bench_store.CACHE_KEY: dict(bench_store.CACHE_UPDATE), "library": contents}
        store.fill(contents, cache)
        call, setup, _ = store.cases(contents, None)[operation]
        if setup is not None:
            raise SystemExit("%s needs a setup per call, which callgrind would count" % operation)
        for _ in range(calls):
            call()


def instructions(implementation, build, operation, size, calls, folder):
    """Instructions that callgrind counts for a whole child process."""
    out = os.path.join(folder, "callgrind.out")
    tunables = [os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.mmap_threshold=%d" % MMAP_THRESHOLD]
    environment = dict(os.environ, PYTHONHASHSEED="0", GLIBC_TUNABLES=":".join(filter(None, tunables)))
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable,
               os.path.abspath(__file__), "--child", implementation, operation, str(size), str(calls), build or ""]
    finished = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
    if finished.returncode != 0:
        raise SystemExit("callgrind run failed:\n" + finished.stderr[-2000:])
    with open(out) as file:
        totals = re.search(r"^totals:\s*(\d+)", file.read(), re.MULTILINE)
    os.remove(out)
    return int(totals.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=1000, help="phrases per category (default 1000)")
    parser.add_argument("--operations", nargs="+", default=OPERATIONS, choices=sorted(CALLS))
    parser.add_argument("--output", help="JSON file (default bench/results/callgrind-store.json)")
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=PATH",
                        help="also count another build of the ledgerbox extension module")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        implementation, operation, size, calls, build = arguments.child
        child(implementation, operation, int(size), int(calls), build)
        return
    builds = [tuple(entry.split("=", 1)) for entry in arguments.build]
    implementations = [(label, None) for label in IMPLEMENTATIONS]
    implementations[1:1] = [("ledgerbox " + label, path) for label, path in builds]

    size_label = "7 x {:,}".format(arguments.size)
    rows, results = [], []
    with tempfile.TemporaryDirectory(prefix="callgrind-store-") as folder:
        for operation in arguments.operations:
            few, many = CALLS[operation]
            per_call = {}
            for implementation, build in implementations:
                print("callgrind: %s, %s, %s" % (operation, size_label, implementation), file=sys.stderr, flush=True)
                totals = [instructions(implementation, build, operation, arguments.size, calls, folder)
                          for calls in (few, many)]
                per_call[implementation] = (totals[1] - totals[0]) / (many - few)
                results.append({"operation": operation, "size": size_label, "implementation": implementation,
                                "instructions_per_call": per_call[implementation], "calls": [few, many],
                                "totals": totals})
            store = per_call["ledgerbox"]
            rows.append([operation, size_label] + ["{:,.0f}".format(per_call[label]) for label, _ in implementations]
                        + ["%.3f" % (store / per_call["plain Python"]),
                           "{:+,.0f}".format(store - per_call["plain Python"])])
    document = {"benchmark": "callgrind-store", "environment": harness.environment(),
                "module": ledgerbox.__file__, "module_sha256": harness.file_sha256(ledgerbox.__file__),
                "builds": dict(builds), "results": results}
    output = arguments.output or os.path.join(harness.RESULTS, "callgrind-store.json")
    harness.write_json(output, document)
    print("Instructions per call (user space), PYTHONHASHSEED=0, malloc mmap threshold %d KiB\n"
          % (MMAP_THRESHOLD // 1024))
    print(harness.markdown_table(["operation", "size"] + [label for label, _ in implementations]
                                 + ["ledgerbox / plain Python", "ledgerbox - plain Python"], rows))
    print("\nwritten to %s" % output)


if __name__ == "__main__":
    main()
