"""Benchmark dictation: what the window waits for, and the end of speech to the text.

    python bench/bench_dictation.py [--runs N] [--output FILE]

Every figure runs PocketSphinx (SCRIVLO_SPEECH_ENGINE=pocketsphinx) with steering on: the phrase
source is a library of 7 x 1,000 phrases (7 x 10,000 for the press cost). It needs a display (Xvfb
will do) and xdotool. The recording is tests/data/goforward.raw, through SCRIVLO_DICTATION_FILE: the
same chunks, end-pointing and decoding as the microphone.

- start-up: ``python -m Scrivlo`` on a library of 7 x 1,000 phrases until xdotool sees its window,
  with the engine loading beside it, against a start whose worker finds no engine
  (SCRIVLO_SPEECH_ENGINE=none); goal: within 1.5 times.
- stall: the longest gap between the Tk thread's 10 ms ticks while the worker loads the model and
  builds the phrase model, while it builds it again for a changed library, and during a dictation;
  goal: none over 50 ms.
- press: the Tk thread's time from the key press until the capture runs, at 7 x 10,000 phrases whose
  source reports no change (``set_phrase_source(source, changed)``), and without ``changed`` (the
  source is called and compared at every press); goal: at most 10 ms.
- release: the recording is played into a pipe at the speed of speech, and left Alt is released as
  its last sample is written; the time from the release to the text, for a process's first press
  and for the later ones; goal: at most 100 ms.
- end of input: the same without a key (``transcription`` called as a script would), the input's end
  ending the utterance; what ``bench/bench_accuracy.py`` measures per recording.

    python bench/bench_dictation.py --trails FOLDER [--every N] [--output FILE]

measures instead what a tap's trailing silence costs in accuracy: every Nth recording of
``bench/speech_corpus.py`` (made in FOLDER) followed by 2 s of room tone goes through the end-pointer
and the steered engine in this process, once per trail; the trail that ends an utterance too soon
cuts words off.

Prints a table and writes it as JSON to FILE (default bench/results/dictation.json, which
bench/harness.py writes only from a clean tree).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import harness

REPO = Path(__file__).resolve().parents[1]
RATE = 16000
BYTES_PER_SECOND = 2 * RATE
# What the microphone hands over at a time (90 ms).
CHUNK = 2880
GO_FORWARD = REPO / "tests" / "data" / "goforward.raw"
STALL_LIMIT = 0.050
PRESS_LIMIT = 0.010
RELEASE_LIMIT = 0.100
STARTUP_RATIO = 1.5



class Widget:
    """Stands in for the indicator label and the frame where no Tk is wanted."""

    def configure(self, **options):
        pass

    def update(self):
        pass

    update_idletasks = update


def transcribe(path, indicator=None, frame=None):
    os.environ["SCRIVLO_DICTATION_FILE"] = str(path)
    from Scrivlo.earshot import SpeechRecognizer
    return SpeechRecognizer().transcription(indicator or Widget(), frame or Widget())


def play(audio, pipe, ended, hold_open=0.0):
    """Make pipe a FIFO and write audio into it at the speed of speech on a thread; ended(time) at the end.

    With hold_open the pipe stays open that long after the end, as a microphone would go on.
    """
    if os.path.exists(str(pipe)):
        os.remove(str(pipe))
    os.mkfifo(str(pipe))

    def speak():
        with open(str(pipe), "wb", buffering=0) as out:
            start = time.perf_counter()
            for offset in range(0, len(audio), CHUNK):
                delay = start + (offset + CHUNK) / BYTES_PER_SECOND - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                out.write(audio[offset:offset + CHUNK])
            ended(time.perf_counter())
            time.sleep(hold_open)

    speaker = threading.Thread(target=speak)
    speaker.start()
    return speaker


def paced_latency(audio, workdir):
    """Feed audio through a pipe in real time; return (text, seconds from its end to the text)."""
    ended = []
    speaker = play(audio, Path(workdir) / "microphone.pipe", ended.append)
    text = transcribe(Path(workdir) / "microphone.pipe")
    returned = time.perf_counter()
    speaker.join()
    return text, returned - ended[0]


def library(size):
    words = ["reviewed", "goals", "client", "reported", "sleep", "anxiety", "plan", "agreed", "risk", "family",
             "session", "homework", "progress", "mood", "work", "coping", "skills", "safety", "mindfulness"]
    return ["{} {} {} {}".format(words[n % 19], words[(n * 7 + c) % 19], words[(n * 5 + 3) % 19], n).capitalize()
            for c in range(7) for n in range(size)]


class Heartbeat:
    """Ticks every 10 ms on the Tk thread and keeps the longest gap between ticks."""

    def __init__(self, root):
        self.root = root
        self.longest = 0.0
        self._last = None
        self._tick()

    def _tick(self):
        now = time.perf_counter()
        if self._last is not None:
            self.longest = max(self.longest, now - self._last)
        self._last = now
        self.root.after(10, self._tick)

    def reset(self):
        self.longest, self._last = 0.0, time.perf_counter()

    def run_until(self, done, timeout=300):
        """Run the event loop until done() is true."""
        deadline = time.perf_counter() + timeout
        while not done():
            if time.perf_counter() > deadline:
                raise SystemExit("timed out")
            self.root.update()
            time.sleep(0.001)


def stalls(root, workdir):
    """The longest Tk gaps during the load, a rebuild and a dictation."""
    import threading as threads
    from Scrivlo import earshot

    heartbeat = Heartbeat(root)
    phrases = library(1000)
    earshot.set_phrase_source(lambda: phrases)
    heartbeat.reset()
    readiness = earshot.preload()
    finished = threads.Event()
    threads.Thread(target=lambda: (readiness.join(), finished.set()), daemon=True).start()
    heartbeat.run_until(finished.is_set)
    result = {"load": heartbeat.longest}
    phrases = phrases + ["Client described feeling anxious before meetings"]
    earshot.set_phrase_source(lambda: phrases)
    heartbeat.reset()
    transcribe(GO_FORWARD, Widget(), root)  # the press sends the changed library: the rebuild
    finished.clear()
    threads.Thread(target=lambda: (earshot.preload().join(), finished.set()), daemon=True).start()
    heartbeat.run_until(finished.is_set)
    result["rebuild"] = heartbeat.longest
    heartbeat.reset()
    paced = []
    speaker = play(GO_FORWARD.read_bytes(), Path(workdir) / "stall.pipe", paced.append)
    transcribe(Path(workdir) / "stall.pipe", Widget(), root)
    speaker.join()
    result["dictation"] = heartbeat.longest
    return result


def press_costs(root, runs):
    """The Tk thread's time from the press to the running capture, with and without a change token."""
    from Scrivlo import capture, earshot

    phrases = library(10000)
    starts = []
    starting = capture.Capture.start

    def noted_start(self, deliver):
        starts.append(time.perf_counter())
        starting(self, deliver)
    capture.Capture.start = noted_start
    results = {}
    empty = Path(tempfile.mkdtemp()) / "empty.raw"
    empty.write_bytes(b"")
    try:
        for name, changed in (("with change token", lambda: (len(phrases), 1)), ("without", None)):
            earshot.set_phrase_source(lambda: phrases, changed)
            transcribe(empty, Widget(), root)  # the library goes to the worker once
            earshot.preload().join()
            costs = []
            for _ in range(runs):
                pressed = time.perf_counter()
                transcribe(empty, Widget(), root)
                costs.append(starts[-1] - pressed)
            results[name] = harness.summary(costs)
    finally:
        capture.Capture.start = starting
        shutil.rmtree(str(empty.parent))
    return results


def release_latencies(root, runs, workdir):
    """Seconds from the key release, at the recording's last sample, to the text: the first press, then the rest."""
    import tkinter
    from Scrivlo import earshot

    # A fresh worker, so that the first press is the first utterance its engine hears.
    earshot._worker.stop()
    earshot.set_phrase_source(lambda: library(1000))
    earshot.preload().join()
    entry = tkinter.Entry(root)
    entry.pack()
    root.deiconify()
    entry.focus_force()
    root.update()
    audio = GO_FORWARD.read_bytes()
    latencies, texts = [], []
    for _ in range(runs + 1):
        ended = []
        pipe = Path(workdir) / "release.pipe"
        # The key, not the end of the input, ends the utterance.
        speaker = play(audio, pipe, ended.append, hold_open=0.5)
        released = []

        def watch():
            if ended and not released:
                released.append(time.perf_counter())
                root.event_generate("<KeyRelease-Alt_L>")
            else:
                root.after(1, watch)
        root.after(1, watch)
        texts.append(transcribe(pipe, Widget(), root))
        latencies.append(time.perf_counter() - released[0])
        speaker.join()
    return {"first": latencies[0], "later": harness.summary(latencies[1:]), "texts": texts}


def startups(folder, runs):
    """Seconds from the start to the drawn window, with the engine loading and with none, in turns."""
    times = {"pocketsphinx": [], "none": []}
    for _ in range(runs):
        for engine in times:
            env = dict(os.environ, SCRIVLO_SPEECH_ENGINE=engine)
            start = time.perf_counter()
            app = subprocess.Popen([sys.executable, "-m", "Scrivlo", "--data", folder], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Scrivlo$"],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.strip():
                    if app.poll() is not None:
                        raise SystemExit("the application ended before its window showed")
                times[engine].append(time.perf_counter() - start)
            finally:
                app.terminate()
                app.wait()
    return {engine: harness.summary(samples) for engine, samples in times.items()}


def library_folder():
    from Scrivlo import datafolder, ledgerbox
    from Scrivlo.library import LABELS

    folder = tempfile.mkdtemp(prefix="scrivlo-bench-dictation-")
    datafolder.use(folder)
    phrases = library(1000)
    ledgerbox.save("Descriptors", {label: [""] + phrases[index * 1000:(index + 1) * 1000]
                                   for index, label in enumerate(LABELS)}, True, 1)
    return folder


TRAILS = [(33, 3), (25, 2), (20, 2), (15, 1)]


def word_errors(reference, heard):
    previous = list(range(len(heard) + 1))
    for row, word in enumerate(reference, 1):
        current = [row]
        for column, said in enumerate(heard, 1):
            current.append(min(previous[column] + 1, current[column - 1] + 1, previous[column - 1] + (word != said)))
        previous = current
    return previous[-1]


def trails(folder, every):
    """Word errors and exact phrases for each trailing-silence rule, over a share of the corpus."""
    import wave

    import speech_corpus
    from Scrivlo import capture, speechworker, steering
    from Scrivlo.sphinxengine import SphinxEngine

    engine = SphinxEngine()
    engine.set_phrases(speech_corpus.PHRASES)
    is_speech = speechworker._voice_detector()
    room = noise(2.0)
    items = speech_corpus.corpus(folder)[::every]
    results = {}
    for frames, voiced in TRAILS:
        errors = words = exact = phrases = 0
        for kind, text, path in items:
            with wave.open(str(path)) as recording:
                audio = recording.readframes(recording.getnframes()) + room
            utterance = capture.Utterance(is_speech, frames, voiced)
            engine.start()
            for offset in range(0, len(audio), CHUNK):
                engine.feed(utterance.add(audio[offset:offset + CHUNK]))
                if utterance.over:
                    break
            engine.feed(utterance.rest())
            got = engine.finish()
            errors += word_errors(steering.words(text), steering.words(got))
            words += len(steering.words(text))
            if kind == "library":
                phrases += 1
                exact += got == text
        results["{:.2f} s".format(frames * 0.03)] = {
            "frames": frames, "voiced": voiced, "word_error_rate": errors / words, "exact": exact, "phrases": phrases}
        print("trail {:.2f} s (at most {} of {} frames voiced): word error rate {:.1%}, phrases exact {}/{}".format(
            frames * 0.03, voiced, frames, errors / words, exact, phrases))
    return {"recordings": len(items), "every": every, "trails": results}


def noise(seconds, level=10):
    import array
    import random

    rng = random.Random(1)
    samples = array.array("h", (int(rng.gauss(0, level)) for _ in range(int(seconds * RATE))))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


def main():
    import tkinter

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="runs per measurement (median is reported)")
    parser.add_argument("--output", default=None, help="default: bench/results/dictation.json, or "
                        "dictation-trails.json with --trails")
    parser.add_argument("--trails", metavar="FOLDER", help="measure the trailing silence's effect on accuracy")
    parser.add_argument("--every", type=int, default=3, help="with --trails: every Nth recording")
    args = parser.parse_args()
    # Set here, not on import: bench_accuracy.py imports this module and runs every engine.
    os.environ.setdefault("SCRIVLO_SPEECH_ENGINE", "pocketsphinx")
    output = args.output or os.path.join(harness.RESULTS, "dictation-trails.json" if args.trails else "dictation.json")
    harness.refuse_unpublishable(output)
    environment = harness.environment()
    if args.trails:
        harness.write_json(output, dict(trails(args.trails, args.every), benchmark="dictation-trails",
                                        environment=environment, engine="pocketsphinx", steering=True))
        print(output)
        return

    folder = library_folder()
    try:
        startup = startups(folder, args.runs)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    root = tkinter.Tk()
    with tempfile.TemporaryDirectory() as workdir:
        stall = stalls(root, workdir)
        press = press_costs(root, args.runs)
        release = release_latencies(root, args.runs, workdir)
        ends = [paced_latency(GO_FORWARD.read_bytes(), workdir) for _ in range(args.runs)]
    root.destroy()
    end_of_input = harness.summary([latency for _, latency in ends])

    ratio = startup["pocketsphinx"]["median"] / startup["none"]["median"]
    goals = {
        "start-up within 1.5 x": ratio <= STARTUP_RATIO,
        "no Tk stall over 50 ms": max(stall.values()) <= STALL_LIMIT,
        "press at most 10 ms (with change token)": press["with change token"]["median"] <= PRESS_LIMIT,
        "release to text at most 100 ms (later presses)": release["later"]["median"] <= RELEASE_LIMIT,
    }
    rows = [["start-up to the drawn window, engine loading", harness.format_seconds(startup["pocketsphinx"]["median"])],
            ["start-up to the drawn window, no engine", harness.format_seconds(startup["none"]["median"])],
            ["start-up ratio", "{:.2f}".format(ratio)]]
    rows += [["longest Tk stall during the {}".format(name), harness.format_seconds(value)]
             for name, value in stall.items()]
    rows += [["press to capture at 7 x 10,000, {}".format(name), harness.format_seconds(value["median"])]
             for name, value in press.items()]
    rows += [["release to text, first press", harness.format_seconds(release["first"])],
             ["release to text, later presses", harness.format_seconds(release["later"]["median"])],
             ["end of input to text (no key)", harness.format_seconds(end_of_input["median"])]]
    print(harness.markdown_table(["case", "median"], rows))
    for goal, met in goals.items():
        print("goal {}: {}".format(goal, "met" if met else "MISSED"))
    print("texts:", sorted(set(release["texts"] + [text for text, _ in ends])))
    harness.write_json(output, {
        "benchmark": "dictation", "environment": environment, "engine": "pocketsphinx", "steering": True,
        "runs": args.runs, "startup": dict(startup, ratio=ratio), "stall": stall, "press": press,
        "release": release, "end_of_input": end_of_input, "goals": goals})
    print(output)


if __name__ == "__main__":
    main()
