"""Benchmark dictation: model load time, latency and real-time factor.

    python bench/bench_dictation.py [--runs N] [--output FILE]

The recording is tests/data/goforward.raw; it goes through
SCRIVLO_DICTATION_FILE, i.e. the same chunk loop, end-of-speech detection and
decoder as the microphone.

- load: the first press of a fresh process minus its second press, on an
  empty recording (so the difference is the engine load alone).
- latency: the recording is written to a pipe at the rate a microphone
  delivers it; the time from the last sample written to the text returned.
- rtf: time to transcribe the whole recording read at full speed, divided
  by its duration.

Prints a table and writes it as JSON to FILE (default bench/results/dictation.json).
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
RATE = 16000
BYTES_PER_SECOND = 2 * RATE
# What the microphone hands over at a time (90 ms).
CHUNK = 2880


class Widget:
    """Stands in for the indicator label and the frame; Tk costs nothing here."""

    def configure(self, **options):
        pass

    def update(self):
        pass

    update_idletasks = update


def transcribe(path):
    os.environ["SCRIVLO_DICTATION_FILE"] = str(path)
    from Scrivlo.earshot import SpeechRecognizer
    return SpeechRecognizer().transcription(Widget(), Widget())


def load_seconds(workdir):
    """Run the load probe in a fresh process: the engine loads once per process."""
    empty = Path(workdir) / "empty.raw"
    empty.write_bytes(b"")
    output = subprocess.check_output([sys.executable, __file__, "--load-probe", str(empty)],
                                     universal_newlines=True)
    return float(output)


def load_probe(empty):
    first, second = (timed(transcribe, empty) for _ in range(2))
    print(first - second)


def timed(function, *args):
    start = time.perf_counter()
    function(*args)
    return time.perf_counter() - start


def paced_latency(audio, workdir):
    """Feed ``audio`` through a pipe in real time; return (text, seconds after its end)."""
    pipe = Path(workdir) / "microphone.pipe"
    if pipe.exists():
        pipe.unlink()
    os.mkfifo(str(pipe))
    ended = []

    def speak():
        with open(str(pipe), "wb", buffering=0) as out:
            start = time.perf_counter()
            for offset in range(0, len(audio), CHUNK):
                delay = start + (offset + CHUNK) / BYTES_PER_SECOND - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                out.write(audio[offset:offset + CHUNK])
        ended.append(time.perf_counter())

    speaker = threading.Thread(target=speak)
    speaker.start()
    text = transcribe(pipe)
    returned = time.perf_counter()
    speaker.join()
    return text, returned - ended[0]


def full_speed_rtf(audio, workdir):
    path = Path(workdir) / "recording.raw"
    path.write_bytes(audio)
    return timed(transcribe, path) / (len(audio) / BYTES_PER_SECOND)


def recordings():
    go_forward = (REPO / "tests" / "data" / "goforward.raw").read_bytes()
    return {
        "goforward": go_forward,
        # Three times over with the recording's own short pauses: one 8 s utterance.
        "goforward x3": go_forward * 3,
    }


def git_commit():
    try:
        return subprocess.check_output(["git", "rev-parse", "HEAD"], cwd=str(REPO),
                                       stderr=subprocess.DEVNULL, universal_newlines=True).strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def engine_version():
    try:
        from importlib import metadata
    except ImportError:  # Python before 3.8
        return None
    try:
        return metadata.version("pocketsphinx")
    except metadata.PackageNotFoundError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5, help="runs per measurement (median is reported)")
    parser.add_argument("--output", type=Path, default=REPO / "bench" / "results" / "dictation.json",
                        help="where to write the results as JSON")
    parser.add_argument("--load-probe", metavar="EMPTY_FILE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, str(REPO))
    if args.load_probe:
        load_probe(args.load_probe)
        return

    with tempfile.TemporaryDirectory() as workdir:
        loads = [load_seconds(workdir) for _ in range(args.runs)]
        transcribe(Path(workdir) / "absent")  # loads the engine for the runs below
        results = {}
        for name, audio in recordings().items():
            paced = [paced_latency(audio, workdir) for _ in range(args.runs)]
            results[name] = {
                "seconds": round(len(audio) / BYTES_PER_SECOND, 3),
                "text": paced[0][0],
                "latency_ms": round(1000 * statistics.median(latency for _, latency in paced), 1),
                "rtf": round(statistics.median(full_speed_rtf(audio, workdir) for _ in range(args.runs)), 4),
            }

    report = {
        "python": platform.python_version(),
        "commit": git_commit(),
        "pocketsphinx": engine_version(),
        "runs": args.runs,
        "model_load_ms": round(1000 * statistics.median(loads), 1),
        "recordings": results,
    }
    print("python {python}  pocketsphinx {pocketsphinx}  commit {commit}".format(**report))
    print("model load: {} ms (median of {})".format(report["model_load_ms"], args.runs))
    print("{:<14} {:>8} {:>12} {:>8}  text".format("recording", "seconds", "latency ms", "rtf"))
    for name, result in results.items():
        print("{:<14} {seconds:>8} {latency_ms:>12} {rtf:>8}  {text!r}".format(name, **result))
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps(report, indent=2) + "\n")


if __name__ == "__main__":
    main()
