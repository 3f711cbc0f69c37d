"""Plot benchmark results: cost per call against size, log-log, one panel per operation.

Reads any result file that harness-based benchmarks write: a JSON document whose
"groups" each name an "operation", an "x" (the size) with its "x_label", and
"results" mapping an implementation to its median and quartiles. Every
implementation gets one line (the same colour in every panel), its
interquartile range a band; floors are dashed. Parts timed alone for
comparison ("... alone") are left out unless asked for.

    python bench/plot.py                                   # bench/results/store.json -> docs/bench-store.png
    python bench/plot.py bench/results/store.json bench/results/add.json --output docs/bench.png
"""
import argparse
import json
import math
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.ticker import EngFormatter, LogLocator  # noqa: E402

import harness  # noqa: E402

DEFAULT_INPUT = os.path.join(harness.RESULTS, "store.json")
DEFAULT_OUTPUT = os.path.join(harness.REPO, "docs", "bench-store.png")
COLUMNS = 3


def series(documents, with_parts, only, omit):
    """{operation: (x_label, {label: [(x, median, q1, q3), ...]})} in the order the files list them."""
    panels = {}
    for document in documents:
        for group in document["groups"]:
            operation = group["operation"]
            if only and operation not in only:
                continue
            x_label, lines = panels.setdefault(operation, (group.get("x_label", "size"), {}))
            for label, result in group["results"].items():
                if label in omit or (label.endswith(" alone") and not with_parts):
                    continue
                lines.setdefault(label, []).append((group["x"], result["median"], result["q1"], result["q3"]))
    return panels


def is_floor(label):
    return label == "floor" or label.endswith(" floor")


def plot(panels, title, output):
    labels = []
    for _, lines in panels.values():
        labels.extend(label for label in lines if label not in labels)
    palette = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    others = [label for label in labels if not is_floor(label)]
    colours = {label: palette[index % len(palette)] for index, label in enumerate(others)}
    colours.update((label, "black") for label in labels if is_floor(label))

    rows = int(math.ceil(len(panels) / float(COLUMNS)))
    figure, axes = plt.subplots(rows, COLUMNS, figsize=(5.2 * COLUMNS, 3.9 * rows), squeeze=False)
    for axis, (operation, (x_label, lines)) in zip(axes.flat, panels.items()):
        # Drawn last to first, so that the first implementation (the one under test) lies on top.
        for label, points in reversed(list(lines.items())):
            points.sort()
            xs = [point[0] for point in points]
            axis.plot(xs, [point[1] for point in points], marker="o", markersize=3.5, label=label,
                      color=colours[label], linestyle="--" if is_floor(label) else "-", linewidth=1.4)
            axis.fill_between(xs, [point[2] for point in points], [point[3] for point in points],
                              color=colours[label], alpha=0.15, linewidth=0)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(operation, fontsize=11)
        axis.set_xlabel(x_label, fontsize=9)
        axis.set_ylabel("time per call", fontsize=9)
        # Labels at 1, 2 and 5 of every decade: most panels span less than two decades.
        axis.yaxis.set_minor_locator(LogLocator(subs=(2.0, 5.0)))
        axis.yaxis.set_major_formatter(EngFormatter(unit="s"))
        axis.yaxis.set_minor_formatter(EngFormatter(unit="s"))
        axis.grid(True, which="both", linewidth=0.3, alpha=0.6)
        axis.tick_params(which="both", labelsize=8)
    handles = {}
    for axis in axes.flat:
        for handle, label in zip(*axis.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    spare = list(axes.flat)[len(panels):]
    for axis in spare:
        axis.axis("off")
    figure.suptitle(title, fontsize=12)
    if spare:
        spare[0].legend([handles[label] for label in labels], labels, loc="center", fontsize=10, frameon=False)
        figure.tight_layout(rect=(0, 0, 1, 0.97))
    else:
        figure.legend([handles[label] for label in labels], labels, loc="lower center", ncol=4, fontsize=9,
                      frameon=False)
        figure.tight_layout(rect=(0, 0.035 * math.ceil(len(labels) / 4.0) + 0.01, 1, 0.97))
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    figure.savefig(output, dpi=110)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="*", default=[DEFAULT_INPUT], help="result files (JSON)")
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="PNG to write (default docs/bench-store.png)")
    parser.add_argument("--operations", nargs="+", help="only these operations")
    parser.add_argument("--parts", action="store_true", help="also draw the parts timed alone")
    parser.add_argument("--omit", action="append", default=[], metavar="LABEL", help="leave this line out")
    arguments = parser.parse_args()
    documents = []
    for path in arguments.inputs:
        with open(path) as file:
            documents.append(json.load(file))
    env = documents[0]["environment"]
    title = "Time per call: median, band from first to third quartile (Python %s, commit %s%s, %s)" % (
        env["python"], (env["commit"] or "?")[:10], " + changes" if env["uncommitted_changes"] else "",
        env["date"][:10])
    plot(series(documents, arguments.parts, arguments.operations, arguments.omit), title, arguments.output)
    print("written to %s" % arguments.output)


if __name__ == "__main__":
    main()
