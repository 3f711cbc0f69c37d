"""Benchmark the steering rebuild for a large library: what a press after ADD waits for.

    python bench/bench_steering.py [--phrases N]

Makes a library of N phrases (default 7 x 1,000) of 3 to 8 words drawn from
3,000 dictionary words and a few the dictionary lacks, then measures:

- check: what every press costs for it, calling the phrase source and taking
  the phrase set's fingerprint;
- build: the rebuild of the steering after a change, which runs in a
  background thread;
- stall: the longest the calling (Tk) thread went without running while the
  build ran beside it (it ticks every 2 ms), i.e. the worst wait of a press
  or an ADD during a rebuild.
"""

import argparse
import random
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phrases", type=int, default=7000)
    args = parser.parse_args()
    sys.path.insert(0, str(REPO))
    from Scrivlo import earshot, steering

    engine = earshot._load_engine()
    with open(engine.model["dict"], encoding="utf-8") as entries:
        words = sorted({line.split(" ", 1)[0] for line in entries if "(" not in line.split(" ", 1)[0]})
    rng = random.Random(1)
    vocabulary = rng.sample(words, 3000) + ["mindfulness", "psychoeducation", "hypervigilance", "zorbly"]
    library = [" ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 8))).capitalize()
               for _ in range(args.phrases)]

    started = time.perf_counter()
    phrases = steering.PhraseSet(list(library))
    check = time.perf_counter() - started

    stalls = []
    built = []

    def build():
        begun = time.perf_counter()
        built.append(earshot._Steering(engine, phrases))
        built.append(time.perf_counter() - begun)

    builder = threading.Thread(target=build)
    last = time.perf_counter()
    builder.start()
    while builder.is_alive():
        time.sleep(0.002)
        now = time.perf_counter()
        stalls.append(now - last)
        last = now
    builder.join()
    print("phrases {}  words {}  missing from the dictionary {}".format(
        len(phrases), len(phrases.vocabulary()), len(built[0].added)))
    print("check per press {:.1f} ms  build {:.0f} ms (background)  longest stall {:.0f} ms".format(
        1000 * check, 1000 * built[1], 1000 * max(stalls)))


if __name__ == "__main__":
    main()
