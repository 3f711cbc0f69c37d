"""Benchmark dictation accuracy: the generic model against the one steered to the user's phrases.

    python bench/bench_accuracy.py [--corpus FOLDER] [--latency-every N] [--output FILE]

The corpus (bench/speech_corpus.py) is a descriptor library of session-note
phrases and new sentences that are not in it, each synthesised by espeak-ng in
several voices and rates (made into FOLDER, default a temporary folder, when
absent), and the real recording tests/data/goforward.raw as one more new
sentence.  Every recording is dictated as the application does it: one
``SpeechRecognizer().transcription`` per recording through
SCRIVLO_DICTATION_FILE, all in one process per decoder, in the corpus order
(the voices alternate, so each press starts from the last one's cepstral
mean).  Steered runs give the library as the phrase source and preload it.

Columns: saved phrases written exactly (stored spelling and case); word error
rate on library phrases and on new sentences (words compared in lower case,
without punctuation); new sentences written as a saved phrase; latency from
the end of the audio to the text, median and worst, with every Nth recording
written to a pipe at the microphone's pace.  Below the table: the library's
words that the generic model or its dictionary lacks, and how often each
decoder wrote them where they were said.

Prints the table and writes it as JSON to FILE (default: none).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench_dictation
import harness
import speech_corpus

REPO = Path(__file__).resolve().parents[1]
GO_FORWARD = ("go forward ten meters", REPO / "tests" / "data" / "goforward.raw")


def word_errors(reference, hypothesis):
    """Word-level edit distance."""
    previous = list(range(len(hypothesis) + 1))
    for index, word in enumerate(reference, 1):
        current = [index]
        for column, said in enumerate(hypothesis, 1):
            current.append(min(previous[column] + 1, current[column - 1] + 1,
                               previous[column - 1] + (word != said)))
        previous = current
    return previous[-1]


def run(steered, folder, latency_every):
    """Dictate the whole corpus in this process; return one result per recording."""
    from Scrivlo import earshot
    from Scrivlo.steering import words

    if steered:
        earshot.set_phrase_source(lambda: speech_corpus.PHRASES)
    earshot.preload().join()
    items = [(kind, text, str(path)) for kind, text, path in speech_corpus.corpus(folder)]
    items.append(("new", GO_FORWARD[0], str(GO_FORWARD[1])))
    results = []
    with tempfile.TemporaryDirectory() as workdir:
        for index, (kind, text, path) in enumerate(items):
            if index % latency_every == 0:
                got, latency = bench_dictation.paced_latency(read_audio(path), workdir)
            else:
                got, latency = bench_dictation.transcribe(path), None
            results.append({"kind": kind, "text": text, "got": got, "latency": latency,
                            "errors": word_errors(words(text), words(got)), "words": len(words(text)),
                            "phrase": got in speech_corpus.PHRASES})
    return results


def read_audio(path):
    """The samples of a WAV or headerless recording."""
    import wave

    if path.endswith(".wav"):
        with wave.open(path) as recording:
            return recording.readframes(recording.getnframes())
    return Path(path).read_bytes()


def unknown_words():
    """The library's words, those missing from the generic model and those missing from its dictionary."""
    import pocketsphinx
    from Scrivlo.steering import PhraseSet

    def model_file(name):
        return pocketsphinx.get_model_path(os.path.join("en-us", name))

    with open(model_file("cmudict-en-us.dict"), encoding="utf-8") as entries:
        dictionary = {line.split(" ", 1)[0] for line in entries}
    model = pocketsphinx.NGramModel.readfile(model_file("en-us.lm.bin"))
    # The model's probability of a word it has never seen.
    unknown = model.prob(["no-such-word"])
    vocabulary = PhraseSet(speech_corpus.PHRASES).vocabulary()
    return (vocabulary, [word for word in vocabulary if model.prob([word]) == unknown],
            [word for word in vocabulary if word not in dictionary])


def written(results, words_of, word):
    """(times ``word`` was said in a library phrase, times the text has it there)."""
    said = [result for result in results if result["kind"] == "library" and word in words_of(result["text"])]
    return len(said), sum(word in words_of(result["got"]) for result in said)


def summary(results):
    library = [result for result in results if result["kind"] == "library"]
    new = [result for result in results if result["kind"] == "new"]
    latencies = [result["latency"] for result in results if result["latency"] is not None]
    return {
        "exact": sum(result["got"] == result["text"] for result in library),
        "library": len(library),
        "wer_library": sum(result["errors"] for result in library) / sum(result["words"] for result in library),
        "wer_new": sum(result["errors"] for result in new) / sum(result["words"] for result in new),
        "wrong_phrase": sum(result["phrase"] for result in new),
        "new": len(new),
        "latency_ms": 1000 * statistics.median(latencies),
        "latency_max_ms": 1000 * max(latencies),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", help="folder of the synthesised recordings (made when absent)")
    parser.add_argument("--latency-every", type=int, default=5, metavar="N",
                        help="pace every Nth recording like a microphone to time it")
    parser.add_argument("--output", type=Path, help="write the results as JSON here")
    parser.add_argument("--run", choices=["generic", "steered"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        json.dump(run(args.run == "steered", args.corpus, args.latency_every), sys.stdout)
        return

    from Scrivlo.steering import words

    if args.output:
        harness.refuse_unpublishable(str(args.output))
    environment = harness.environment()
    vocabulary, not_modelled, not_in_dictionary = unknown_words()
    unknown = sorted(set(not_modelled) | set(not_in_dictionary))
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.corpus or scratch
        speech_corpus.corpus(folder)
        rows = {}
        for decoder in ("generic", "steered"):
            started = time.perf_counter()
            output = subprocess.check_output(
                [sys.executable, __file__, "--run", decoder, "--corpus", folder,
                 "--latency-every", str(args.latency_every)], universal_newlines=True)
            results = json.loads(output)
            rows[decoder] = dict(summary(results), seconds=round(time.perf_counter() - started),
                                 unknown_words_written={word: written(results, words, word)
                                                        for word in unknown})
    report = {"environment": environment, "pocketsphinx": bench_dictation.engine_version(),
              "voices": speech_corpus.VOICES,
              "library_words": len(vocabulary), "not_in_model": not_modelled,
              "not_in_dictionary": not_in_dictionary, "decoders": rows}
    print("python {}  pocketsphinx {}  commit {}{}".format(
        environment["python"], report["pocketsphinx"], environment["commit"],
        " with uncommitted changes" if environment["uncommitted_changes"] else ""))
    print("command: python bench/bench_accuracy.py " + " ".join(sys.argv[1:]))
    print("| decoder | exact library phrases | WER library / new | new sentence written as a saved phrase "
          "| latency median / max |")
    print("|---|---|---|---|---|")
    for decoder, row in rows.items():
        print("| {} | {exact} / {library} | {wer_library:.0%} / {wer_new:.0%} | {wrong_phrase} / {new} "
              "| {latency_ms:.0f} / {latency_max_ms:.0f} ms |".format(decoder, **row))
    print("library words: {}; missing from the generic model: {} ({}); missing from its dictionary: {} ({})"
          .format(report["library_words"], len(not_modelled), " ".join(not_modelled),
                  len(not_in_dictionary), " ".join(not_in_dictionary)))
    for decoder, row in rows.items():
        print("{} writes them where said: {}".format(decoder, ", ".join(
            "{} {}/{}".format(word, *row["unknown_words_written"][word]) for word in unknown
        )))
    if args.output:
        harness.write_json(str(args.output), report)


if __name__ == "__main__":
    main()
