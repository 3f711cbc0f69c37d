"""Support for the dictation tests.

Recordings are made here or kept in tests/data (the folder
SCRIVLO_SPEECH_DIR, when set, stands in for it).  Each
dictation runs in a child process (this file run as a script), because ALSA
and PortAudio read their configuration once per process: the child gets a
HOME whose ~/.asoundrc makes ALSA's default device play a recording through
the "file" plugin, builds real Tk widgets, presses the dictation key and
reports what it saw as JSON.
"""

import array
import json
import os
import random
import subprocess
import sys
import time
import wave
from pathlib import Path

RATE = 16000
BYTES_PER_SECOND = 2 * RATE
BLANK = " " * 22


def speech_dir():
    return Path(os.environ.get("SCRIVLO_SPEECH_DIR", str(Path(__file__).resolve().parent / "data")))


def noise(seconds, level, seed=1):
    """Seeded white noise as 16 kHz mono s16le: quiet room tone or a loud hiss."""
    rng = random.Random(seed)
    samples = array.array("h", (max(-32768, min(32767, int(rng.gauss(0, level))))
                                for _ in range(int(seconds * RATE))))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples.tobytes()


def write_wav(path, audio, rate=RATE):
    with wave.open(str(path), "wb") as recording:
        recording.setnchannels(1)
        recording.setsampwidth(2)
        recording.setframerate(rate)
        recording.writeframes(audio)
    return path


def alsa_home(directory, infile, captured=os.devnull):
    """Make a HOME whose default ALSA device captures from ``infile``.

    The plugin also copies what is captured into ``captured``.
    """
    home = Path(directory) / "home"
    home.mkdir()
    (home / ".asoundrc").write_text(
        'pcm.!default {{ type file; slave.pcm "null"; file "{}";'
        ' infile "{}"; format "raw" }}\n'.format(captured, infile))
    return home


def child_env(home=None, hide=(), shim=None):
    """The environment for a child process that imports the same Scrivlo as the tests.

    The child's dictation worker gets the same environment: it runs PocketSphinx, whose readings these
    tests know. ``hide`` names modules that neither can import; they are shadowed in ``shim``, a
    folder put first on the path, which also holds the decoder counter (see ``dictate``).
    """
    import Scrivlo

    env = dict(os.environ)
    # ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc after ~/.asoundrc; unset, it
    # looks under the HOME given here.
    for name in ("SCRIVLO_DICTATION_FILE", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    env["SCRIVLO_SPEECH_ENGINE"] = "pocketsphinx"
    if home is not None:
        env["HOME"] = str(home)
    path = [str(Path(Scrivlo.__file__).resolve().parents[1]), env.get("PYTHONPATH")]
    if shim is not None:
        shim.mkdir(exist_ok=True)
        for name in hide:
            (shim / (name + ".py")).write_text("raise ImportError('hidden by the test')\n")
        (shim / "sitecustomize.py").write_text(_DECODER_COUNTER)
        env["SCRIVLO_TEST_DECODERS"] = str(shim / "decoders.log")
        path.insert(0, str(shim))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, path))
    return env


# Appends a line to $SCRIVLO_TEST_DECODERS for every pocketsphinx decoder built, in whichever process.
_DECODER_COUNTER = """
import os
try:
    import pocketsphinx
except ImportError:
    pass
else:
    _building = pocketsphinx.Decoder

    def _counted(*args, **kwargs):
        with open(os.environ["SCRIVLO_TEST_DECODERS"], "a") as log:
            log.write("decoder\\n")
        return _building(*args, **kwargs)
    pocketsphinx.Decoder = _counted
"""


def dictate(presses, home=None, hide=(), remove_after_audio_init=None, count_reads=False, preload=False,
            workdir=None, limits=None):
    """Run the presses in one child process; return (report, stderr).

    ``presses`` is a list of dicts with optional "file" (the dictation file;
    absent means the microphone), "paced" (the file is played into a pipe at
    the speed of speech), "events" (a list of [seconds after the press, what]:
    "release" or "repeat" of left Alt (a release and press pair, as X sends
    for a held key), "press" (left Alt pressed again, into a handler that
    calls the recogniser, as the panel does), "type" (the key x, into the
    widget with the focus), "kill" or
    "freeze" (SIGKILL or SIGSTOP to the worker)), "text" (the indicator's
    text before the press), "phrases" (from this press on, the phrase source
    returns this list; None turns steering off) and "focus" (a widget to give
    the focus: {"widget": "entry" or "text" or "button", "text": ...,
    "cursor": a column, or a text widget's index}).  With ``preload`` the child preloads the recogniser
    (after the first press's phrase source is set) and waits for it.
    ``hide`` names modules the child and its worker cannot import; ``limits``
    overrides earshot's time limits ({"_ANSWER_SECONDS": 2}).  The report
    holds one entry per press (with "seconds" it took and, if a release was
    sent, "after_release", the seconds from the release to the text) plus
    "decoders", the number of pocketsphinx decoders built, and with
    ``count_reads`` the number of frames read from the capture stream.
    """
    options = {"presses": presses,
               "remove_after_audio_init": remove_after_audio_init and str(remove_after_audio_init),
               "count_reads": count_reads, "preload": preload, "limits": limits or {}}
    owned = None
    if workdir is None:
        import tempfile
        owned = tempfile.TemporaryDirectory()
        workdir = owned.name
    shim = Path(workdir) / "shim"
    try:
        env = child_env(home, hide, shim)
        child = subprocess.run(
            [sys.executable, __file__, json.dumps(options)], env=env, cwd=str(workdir),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
        assert child.returncode == 0, child.stderr
        report = json.loads(child.stdout)
        log = Path(env["SCRIVLO_TEST_DECODERS"])
        report["decoders"] = len(log.read_text().splitlines()) if log.exists() else 0
    finally:
        if owned is not None:
            owned.cleanup()
    return report, child.stderr


def paced(path, audio, chunk=2880):
    """Make path a pipe and play audio into it at the rate of speech, on a thread; return the thread,
    which ends when the audio is played or the reader has closed the pipe."""
    import threading

    if os.path.exists(path):
        os.remove(path)
    os.mkfifo(path)

    def speak():
        with open(path, "wb", buffering=0) as out:
            start = time.monotonic()
            for offset in range(0, len(audio), chunk):
                delay = start + (offset + chunk) / BYTES_PER_SECOND - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                try:
                    out.write(audio[offset:offset + chunk])
                except BrokenPipeError:
                    return  # the dictation ended before the recording
    speaker = threading.Thread(target=speak, daemon=True)
    speaker.start()
    return speaker


def read_audio(path):
    path = str(path)
    if path.endswith(".wav"):
        with wave.open(path) as recording:
            return recording.readframes(recording.getnframes())
    return Path(path).read_bytes()


def _child(options):
    import signal
    import tkinter
    from tkinter import ttk

    report = {"frames_read": 0, "presses": []}
    if options["count_reads"] or options["remove_after_audio_init"]:
        import sounddevice  # initialises PortAudio, which reads the ALSA setup
        reading = sounddevice.RawInputStream.read

        def counted_read(stream, frames):
            report["frames_read"] += frames
            return reading(stream, frames)
        sounddevice.RawInputStream.read = counted_read
    if options["remove_after_audio_init"]:
        os.remove(options["remove_after_audio_init"])

    from Scrivlo import earshot

    for name, value in options["limits"].items():
        setattr(earshot, name, value)
    root = tkinter.Tk()
    root.withdraw()
    redraws = []

    def state():
        return [str(indicator.cget("background")), str(indicator.cget("text"))]

    class WatchedFrame(ttk.Frame):
        """Notes the indicator's state whenever the recogniser redraws."""

        def update(self):
            redraws.append(state())
            super().update()

        def update_idletasks(self):
            redraws.append(state())
            super().update_idletasks()

    frame = WatchedFrame(root)
    frame.pack()
    indicator = ttk.Label(frame, text=BLANK, background="Red")
    indicator.pack()
    phrases = []
    nested = []

    def press_again(event):
        # The panel's left-Alt handler, run again by a press during a dictation.
        nested.append(earshot.SpeechRecognizer().transcription(indicator, frame))
    root.bind("<KeyPress-Alt_L>", press_again)

    def set_phrases(press):
        if "phrases" in press:
            phrases[:] = press["phrases"] or []
            earshot.set_phrase_source(None if press["phrases"] is None else lambda: list(phrases))

    def worker_signal(number):
        os.kill(earshot._worker._process.pid, number)

    actions = {
        "release": lambda: root.event_generate("<KeyRelease-Alt_L>"),
        "repeat": lambda: (root.event_generate("<KeyRelease-Alt_L>"), root.event_generate("<KeyPress-Alt_L>")),
        "press": lambda: root.event_generate("<KeyPress-Alt_L>"),
        "type": lambda: root.focus_get().event_generate("<KeyPress>", keysym="x"),
        "kill": lambda: worker_signal(signal.SIGKILL),
        "freeze": lambda: worker_signal(signal.SIGSTOP),
    }

    if options["preload"]:
        set_phrases(options["presses"][0])
        earshot.preload().join()
    for press in options["presses"]:
        set_phrases(press)
        focus = press.get("focus")
        if focus:
            root.deiconify()
            widget = {"entry": ttk.Entry, "text": tkinter.Text, "button": ttk.Button}[focus["widget"]](frame)
            widget.pack()
            if focus["widget"] == "entry":
                widget.insert(0, focus["text"])
                widget.icursor(focus["cursor"])
            elif focus["widget"] == "text":
                widget.insert("1.0", focus["text"])
                widget.mark_set("insert", focus["cursor"] if isinstance(focus["cursor"], str)
                                else "1.{}".format(focus["cursor"]))
            widget.focus_force()
            root.update()
        path = press.get("file")
        if path and press.get("paced"):
            audio = read_audio(path)
            path = os.path.abspath("paced.pipe")
            paced(path, audio)
        if path:
            os.environ["SCRIVLO_DICTATION_FILE"] = path
        else:
            os.environ.pop("SCRIVLO_DICTATION_FILE", None)
        indicator.configure(text=press.get("text", BLANK))
        del redraws[:]
        del nested[:]
        released = []

        def act(what):
            if what == "release":
                released.append(time.monotonic())
            actions[what]()
        for seconds, what in press.get("events", []):
            root.after(int(seconds * 1000), act, what)
        started = time.monotonic()
        text = earshot.SpeechRecognizer().transcription(indicator, frame)
        ended = time.monotonic()
        background, shown = state()
        entry = {"text": text, "redraws": list(redraws), "indicator": shown, "background": background,
                 "seconds": ended - started, "nested": list(nested)}
        if released:
            entry["after_release"] = ended - released[-1]
        if focus and focus["widget"] in ("entry", "text"):
            # What the panel does with the text: insert it at the cursor.
            widget.insert("insert", text)
            entry["widget"] = widget.get() if focus["widget"] == "entry" else widget.get("1.0", "end -1c")
        report["presses"].append(entry)
    # The worker's builds are done before its decoders are counted.
    earshot.preload().join()
    root.destroy()
    print(json.dumps(report))


if __name__ == "__main__":
    _child(json.loads(sys.argv[1]))
