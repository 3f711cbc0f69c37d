"""Benchmark the steering build for a large library: what the worker spends after a change.

    python bench/bench_steering.py [--phrases N]

Makes a library of N phrases (default 7 x 1,000) of 3 to 8 words drawn from
3,000 dictionary words and a few the dictionary lacks, then measures
PocketSphinx's ``set_phrases``: the phrase model, its dictionary of only the
words it can write, and the decoder's load of both. It runs in the dictation
worker, beside the window; a press waits for it only when the library has
just changed.
"""

import argparse
import random
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--phrases", type=int, default=7000)
    args = parser.parse_args()
    sys.path.insert(0, str(REPO))
    import pocketsphinx
    from Scrivlo import steering
    from Scrivlo.sphinxengine import SphinxEngine

    engine = SphinxEngine()
    dictionary = pocketsphinx.get_model_path("en-us/cmudict-en-us.dict")
    with open(dictionary, encoding="utf-8") as entries:
        words = sorted({line.split(" ", 1)[0] for line in entries if "(" not in line.split(" ", 1)[0]})
    rng = random.Random(1)
    vocabulary = rng.sample(words, 3000) + ["mindfulness", "psychoeducation", "hypervigilance", "zorbly"]
    library = [" ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 8))).capitalize()
               for _ in range(args.phrases)]
    phrases = steering.PhraseSet(library)
    missing = [word for word in phrases.vocabulary() if engine.known(word) is None]
    started = time.perf_counter()
    engine.set_phrases(library)
    build = time.perf_counter() - started
    print("phrases {}  words {}  missing from the dictionary {}".format(len(phrases), len(phrases.vocabulary()),
                                                                     len(missing)))
    print("build {:.0f} ms (in the worker)".format(1000 * build))


if __name__ == "__main__":
    main()
