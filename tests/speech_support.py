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


def child_env(home=None):
    """The environment for a child process that imports the same Scrivlo as the tests."""
    import Scrivlo

    env = dict(os.environ)
    # ALSA reads $XDG_CONFIG_HOME/alsa/asoundrc after ~/.asoundrc; unset, it
    # looks under the HOME given here.
    for name in ("SCRIVLO_DICTATION_FILE", "XDG_CONFIG_HOME"):
        env.pop(name, None)
    if home is not None:
        env["HOME"] = str(home)
    package_parent = str(Path(Scrivlo.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))
    return env


def dictate(presses, home=None, hide=(), remove_after_audio_init=None, count_reads=False, preload=False):
    """Run the presses in one child process; return (report, stderr).

    ``presses`` is a list of dicts with optional "file" (the dictation file;
    absent means the microphone), "text" (the indicator's text before the
    press), "phrases" (from this press on, the phrase source returns this
    list; None turns steering off) and "focus" (a widget to give the focus:
    {"widget": "entry" or "text" or "button", "text": ..., "cursor": index}).
    With ``preload`` the child preloads the recogniser (after the first
    press's phrase source is set) and waits for it.  ``hide`` names modules
    the child cannot import.  The report holds one entry per press plus
    "decoders", the number of pocketsphinx decoders the child built once
    the recogniser's background work is done, and with ``count_reads`` the
    number of frames it read from the capture stream.
    """
    options = {"presses": presses, "hide": list(hide),
               "remove_after_audio_init": remove_after_audio_init and str(remove_after_audio_init),
               "count_reads": count_reads, "preload": preload}
    child = subprocess.run(
        [sys.executable, __file__, json.dumps(options)], env=child_env(home),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout), child.stderr


def _child(options):
    import tkinter
    from tkinter import ttk

    for name in options["hide"]:
        sys.modules[name] = None
    report = {"decoders": 0, "frames_read": 0, "presses": []}
    try:
        import pocketsphinx
    except ImportError:
        pass
    else:
        building = pocketsphinx.Decoder

        def counted_decoder(*args, **kwargs):
            report["decoders"] += 1
            return building(*args, **kwargs)
        pocketsphinx.Decoder = counted_decoder
    if options["count_reads"] or options["remove_after_audio_init"]:
        import sounddevice  # initialises PortAudio, which reads the ALSA setup
        reading = sounddevice.RawInputStream.read

        def counted_read(stream, frames):
            report["frames_read"] += frames
            return reading(stream, frames)
        sounddevice.RawInputStream.read = counted_read
    if options["remove_after_audio_init"]:
        os.remove(options["remove_after_audio_init"])

    import threading
    from Scrivlo import earshot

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

    def set_phrases(press):
        if "phrases" in press:
            phrases[:] = press["phrases"] or []
            earshot.set_phrase_source(None if press["phrases"] is None else lambda: list(phrases))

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
                widget.mark_set("insert", "1.{}".format(focus["cursor"]))
            widget.focus_force()
            root.update()
        if press.get("file"):
            os.environ["SCRIVLO_DICTATION_FILE"] = press["file"]
        else:
            os.environ.pop("SCRIVLO_DICTATION_FILE", None)
        indicator.configure(text=press.get("text", BLANK))
        del redraws[:]
        text = earshot.SpeechRecognizer().transcription(indicator, frame)
        background, shown = state()
        report["presses"].append({"text": text, "redraws": list(redraws),
                                  "indicator": shown, "background": background})
    for thread in threading.enumerate():
        if thread.name.startswith("earshot"):
            thread.join()
    root.destroy()
    print(json.dumps(report))


if __name__ == "__main__":
    _child(json.loads(sys.argv[1]))
