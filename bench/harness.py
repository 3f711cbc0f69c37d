"""A small benchmark harness: interleaved runs, medians, ratios, and the run's context.

The machines here are shared and noisy, so the things being compared run in turns
inside one process (A B C, C A B, B C A, ... in a fresh random order each round):
a slow spell then hits every case alike instead of whichever happened to run
during it, and no case always follows the same other one (on a file system, the
one after a writer can pay for flushing the writer's data). Each turn yields one
sample per case, the mean cost of one call over a batch; results quote the median
and the interquartile range of those samples, and a ratio is the median of the
per-round ratios, which cancels the drift between rounds.

Runs on every interpreter the project supports (3.6 onwards).

    cases = [harness.Case("mine", lambda: mine(x)), harness.Case("theirs", lambda: theirs(x))]
    results = harness.compare(cases, rounds=21)
    harness.ratio(results["mine"], results["theirs"])      # {"median": ..., "q1": ..., "q3": ...}
    harness.write_json(path, {"environment": harness.environment(), ...})

What is published (JSON under bench/results/) is measured on a clean tree: write_json refuses to
write there while tracked files differ from the commit that environment() records, so every
published figure can be traced to a commit. An experiment on a changed tree goes to a file of its
own elsewhere (each benchmark's --output).
"""
import datetime
import gc
import hashlib
import json
import math
import os
import platform
import random
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(REPO, "bench", "results")
# What no measurement depends on: the published results and figures and the prose. Regenerating one
# result after another leaves the tree clean for the next.
NOT_MEASURED = ("bench/results", "docs", "*.md")


class Case:
    """One thing to time: call() is timed, setup() (if given) runs untimed before every call."""

    def __init__(self, name, call, setup=None, **info):
        self.name = name
        self.call = call
        self.setup = setup
        self.info = info

    def time_batch(self, number):
        """Seconds per call, averaged over number calls."""
        if self.setup is None:
            call = self.call
            start = time.perf_counter()
            for _ in range(number):
                call()
            return (time.perf_counter() - start) / number
        total = 0.0
        for _ in range(number):
            self.setup()
            start = time.perf_counter()
            self.call()
            total += time.perf_counter() - start
        return total / number


def quantile(values, fraction):
    """Linear interpolation between the closest ranks, as numpy's default does."""
    ordered = sorted(values)
    position = (len(ordered) - 1) * fraction
    low = int(math.floor(position))
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def summary(values):
    return {"median": quantile(values, 0.5), "q1": quantile(values, 0.25), "q3": quantile(values, 0.75)}


def calibrate(case, min_time, max_number):
    """Calls per sample so that one sample lasts about min_time (the first call also warms up)."""
    once = case.time_batch(1)
    once = min(once, case.time_batch(1))
    if once <= 0:
        return max_number
    return int(max(1, min(max_number, math.ceil(min_time / once))))


def compare(cases, rounds=21, min_time=0.005, max_number=10000, settle=None, seed=0):
    """Time the cases in interleaved rounds; return {name: result} in the order given.

    A result holds the calls per sample ("number"), every sample in seconds per
    call ("samples", in round order, so that samples of one round pair up across
    cases), and their median and quartiles. settle(), if given, runs untimed
    before every batch, to clear what the previous one left behind (os.sync
    for file writers). The collector is off while a batch runs, as timeit does,
    so that one case's garbage is not collected on another's clock. The order
    of each round comes from random.Random(seed), so a run can be repeated.
    """
    numbers = [calibrate(case, min_time, max_number) for case in cases]
    samples = [[] for _ in cases]
    order = list(range(len(cases)))
    shuffler = random.Random(seed)
    for _ in range(rounds):
        shuffler.shuffle(order)
        for index in order:
            if settle is not None:
                settle()
            collecting = gc.isenabled()
            gc.disable()
            try:
                samples[index].append(cases[index].time_batch(numbers[index]))
            finally:
                if collecting:
                    gc.enable()
    results = {}
    for case, number, taken in zip(cases, numbers, samples):
        result = {"name": case.name, "number": number, "rounds": rounds, "samples": taken}
        result.update(summary(taken))
        result.update(case.info)
        results[case.name] = result
    return results


def ratio(result, baseline):
    """Median and quartiles of result / baseline, round by round."""
    return summary([mine / theirs for mine, theirs in zip(result["samples"], baseline["samples"])])


def _git(*arguments):
    try:
        return subprocess.check_output(("git", "-C", REPO) + arguments, stderr=subprocess.DEVNULL,
                                       universal_newlines=True).strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def tk_version():
    try:
        import tkinter
    except ImportError:
        return None
    return tkinter.TkVersion


def changed_files():
    """The tracked files, outside NOT_MEASURED, that differ from the commit; None without git."""
    status = _git("status", "--porcelain", "--untracked-files=no", "--", ".",
                  *(":(exclude)" + pattern for pattern in NOT_MEASURED))
    return None if status is None else [line.split(None, 1)[1] for line in status.splitlines()]


def environment():
    """What a result depends on: interpreter, Tk, commit (and whether the tree had changes), date."""
    changed = changed_files()
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version.split()[0],
        "implementation": platform.python_implementation(),
        "executable": sys.executable,
        "tk": tk_version(),
        "commit": _git("rev-parse", "HEAD"),
        "uncommitted_changes": None if changed is None else bool(changed),
        "platform": platform.platform(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
    }


def file_sha256(path):
    """Names the exact build that a result measured, where the commit alone cannot (a rebuilt tree)."""
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def publishing_problem(path, recorded=None):
    """Why path may not receive a result now, or None: results under RESULTS come from a clean tree
    at a known commit, both now and, by recorded (the result's environment()), when the run began."""
    if os.path.commonpath([os.path.abspath(path), RESULTS]) != RESULTS:
        return None
    changed, commit = changed_files(), _git("rev-parse", "HEAD")
    if changed is None or commit is None:
        return "no git commit to tie the result to"
    if changed:
        return "the tree differs from its commit in %s" % ", ".join(changed)
    if recorded is not None and (recorded.get("uncommitted_changes") is not False
                                 or recorded.get("commit") != commit):
        return "the tree was not at this clean commit when the run began"
    return None


def refuse_unpublishable(path, document=None):
    """Stop when path may not receive a result: a benchmark calls it before measuring, so that a
    refusal costs no run, and write_json again with the result."""
    problem = publishing_problem(path, (document or {}).get("environment"))
    if problem:
        raise SystemExit("refusing to publish a result in %s: %s. Commit first, or write the result "
                         "elsewhere with --output." % (os.path.relpath(path), problem))


def write_json(path, document):
    """Write document to path as JSON; under RESULTS only from a clean tree (refuse_unpublishable)."""
    refuse_unpublishable(path, document)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(path, "w") as file:
        json.dump(document, file, indent=1, sort_keys=False)
        file.write("\n")


def format_seconds(seconds):
    """Three significant figures in the unit that suits: ns, µs, ms or s."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines.extend("| " + " | ".join(str(cell) for cell in row) + " |" for row in rows)
    return "\n".join(lines)
