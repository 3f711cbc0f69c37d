"""Offline speech recognition for dictating into the descriptor editor.

``SpeechRecognizer().transcription(indicator, frame)`` listens for one utterance on the default input
device and returns its text joined to the text before the cursor (``Scrivlo.joining``), or "" when
nothing was heard. The panel calls it inside its left-Alt handler and inserts what it returns at the
cursor. The indicator label turns green while listening and red again afterwards.

The speech engine runs in a worker process (``Scrivlo.speechworker``): its model loading, phrase
model building and decoding never hold this process's interpreter lock. While it listens, the call
keeps the Tk event loop running (keys typed meanwhile land where they are typed; the dictated text is
joined to whatever precedes the cursor when it is ready) and returns once the text is ready. A left-Alt
press made meanwhile returns "" at once: one dictation at a time.

Holding left Alt listens until the key is released, which ends the utterance at once. A tap (released
within 0.3 s) leaves the end to silence: 0.6 s of it after speech. Listening also ends after
12 seconds of audio, or when the input ends.

When dictation cannot run, the call returns "" and the indicator's text names the reason until the
next press: "no speech engine" (no engine or model for this interpreter), "no audio library"
(sounddevice or PortAudio is missing), "no microphone", "audio error", "no dictation file" or "bad
dictation file" (see below), "speech engine stopped" (the worker died or stopped answering: it is
started again at the next press). While the model still loads at a press the indicator says "loading
speech engine"; the audio is captured meanwhile and decoded once the model is ready. When the capture
device dropped audio, the indicator says how often after the press ("2 audio overruns").

Saying "scratch that" as a whole dictation removes the text that the last dictation inserted, if it is
still there unchanged in the same widget; "new line" and "new paragraph" insert line breaks.

``preload()`` starts the worker (the application calls it at start) and returns an object whose
``join(timeout=None)`` waits until the engine is loaded, or cannot be, and the phrases are built.

The user's own phrases
----------------------
``set_phrase_source(source, changed=None)`` steers recognition towards the user's saved phrases:
``source()`` returns an iterable of phrase strings. Without ``changed`` it is called at each press (on
the calling thread) and its phrases go to the worker when they differ from those it has. With
``changed``, a cheap function whose result changes whenever the phrases may have (for example the
library record's size and modification time), ``source`` is called only when that result differs from
the last press's. The worker builds the phrase model again only when the phrases change; a build that
failed is tried again at the next press. ``set_phrase_source(None)`` turns steering off.

Environment
-----------
SCRIVLO_DICTATION_FILE
    Path of a recording to dictate from instead of the microphone: a WAV file of 16 kHz mono 16-bit
    PCM, or a headerless file of 16 kHz mono signed 16-bit little-endian samples. It is read in the
    same chunks as the microphone and goes through the same end-of-speech detection and decoding, so a
    dictation can be reproduced on a machine without a sound card. The path may name a pipe that
    another program writes to as it records. Unset or empty means the microphone.
SCRIVLO_SPEECH_ENGINE
    "pocketsphinx" or "whisper" chooses the engine (see ``Scrivlo.speechworker``).

Requirements: ``pocketsphinx`` (its voice-activity detector ends the utterances, whichever engine
decodes) and ``sounddevice`` with the PortAudio library (Debian: libportaudio2) for the microphone.
Importing this module needs neither.
"""

import itertools
import os
import threading
import time

from Scrivlo import joining, steering
from Scrivlo.capture import MAX_BYTES, Capture
from Scrivlo.speechengine import RATE, SAMPLE_BYTES, Unavailable
from Scrivlo.speechworker import Worker, encode_phrases

__all__ = ["SpeechRecognizer", "preload", "set_phrase_source"]

_BLANK = " " * 22
_LOADING = "loading speech engine"
_STOPPED = "speech engine stopped"
# A release this soon after the press is a tap: the key was not held to talk.
_TAP_SECONDS = 0.3
# X repeats a held key as release-and-press pairs; a release not followed by a press this soon is real.
_REPEAT_SECONDS = 0.02
# How long the worker may take: to load its model (and build a phrase model) on a busy machine, and
# to answer once the audio has ended. Past these it is taken to hang.
_LOAD_SECONDS = 120
_ANSWER_SECONDS = 30
_MAX_SECONDS = MAX_BYTES / (RATE * SAMPLE_BYTES)
_POLL_SECONDS = 0.004
_SEQUENCES = ("<KeyRelease-Alt_L>", "<KeyPress-Alt_L>")

_worker = None
_source = None
_changed = None
_token = None      # what changed() returned when the worker was last given the phrases
_sent = None       # (list, set) of the phrases the worker has, or None when it has none yet
_press = None      # the dictation under way
_last_insert = None  # (widget, index, text) of the last dictation's text
_utterances = itertools.count(1)


def set_phrase_source(source, changed=None):
    """Steer recognition towards the phrases that source() returns; None turns steering off."""
    global _source, _changed, _token
    _source, _changed, _token = source, changed, None


def preload():
    """Start the worker, which loads the engine and builds the phrase model; returns its readiness."""
    try:
        worker = _current_worker()
    except Unavailable:
        return _Readiness(None)  # the next press tries again, and shows why it cannot
    _send_phrases(worker)
    return _Readiness(worker)


class _Readiness:
    def __init__(self, worker):
        self._worker = worker

    def join(self, timeout=None):
        """Wait until the engine is loaded (or cannot be) and the phrases sent are built."""
        if self._worker is not None:
            self._worker.wait_settled(timeout)


def _current_worker():
    global _worker, _sent, _token
    if _worker is None or not _worker.alive():
        try:
            _worker = Worker()
        except OSError:  # no process could be started (out of processes or descriptors)
            raise Unavailable(_STOPPED)
        _sent = _token = None
    return _worker


def _send_phrases(worker):
    """Give the worker the source's phrases unless it has them."""
    global _sent, _token
    if _changed is not None and _source is not None:
        token = _changed()
        if token is not None and token == _token and _sent is not None:
            return
    else:
        token = None
    # A NUL would split a phrase in the pipe: such a text is no phrase anyone can say.
    texts = [] if _source is None else [text for text in _source() if isinstance(text, str) and "\0" not in text]
    # The same list as last time costs one comparison; any other order of the same phrases, a set.
    if _sent is None or texts != _sent[0] and frozenset(texts) != _sent[1]:
        worker.send(b"P", encode_phrases(texts))
        _sent = (texts, frozenset(texts))
    _token = token


class SpeechRecognizer:
    """One dictation: listens once and returns what was said."""

    def transcription(self, indicator, frame):
        """Listen for one utterance and return its text ("" if none).

        ``indicator`` is the editor's status label and ``frame`` a frame of its window; the Tk event
        loop runs until the utterance's text is ready.
        """
        global _press
        if _press is not None:
            _press.pressed_again()
            return ""
        indicator.configure(text=_BLANK)
        _press = _Press(indicator, frame)
        try:
            return _press.run()
        except Unavailable as reason:
            indicator.configure(text=str(reason).center(len(_BLANK)))
            return ""
        finally:
            _press.close()
            _press = None
            indicator.configure(background="Red")


class _Press:
    """One dictation, from the key press to the text."""

    def __init__(self, indicator, frame):
        self.indicator = indicator
        self.frame = frame
        self.capture = None
        self.utterance = str(next(_utterances))
        self._gate = threading.Lock()
        self._open = True
        self._ended_at = None
        self._mode = "tap"
        self._bindings = []
        self._repeated = False

    def run(self):
        worker = _current_worker()
        if worker.state == "unavailable":
            raise Unavailable(worker.reason)
        try:
            widget = self.frame.focus_get()
        except (AttributeError, KeyError):
            widget = None
        _send_phrases(worker)
        self.capture = Capture(os.environ.get("SCRIVLO_DICTATION_FILE"))
        self.pressed_at = time.monotonic()
        worker.send(b"S", self.utterance.encode("ascii"))
        self.capture.start(self._deliver)
        self._bind_release()
        answer = self._wait(worker)
        self.indicator.configure(text=_BLANK)
        overruns = self.capture.overruns
        if overruns:
            self.indicator.configure(text="{} audio overrun{}".format(overruns, "s" if overruns > 1 else "")
                                     .center(len(_BLANK)))
        if not answer["heard"]:
            return ""
        return _inserted(answer["text"], widget)

    def _deliver(self, chunk):
        """Runs on the capture thread: hands the audio to the worker while this press listens."""
        with self._gate:
            if not self._open:
                return
            if chunk is None:
                self._ended_at = time.monotonic()
                _worker.send(b"E")
            else:
                _worker.send(b"A", chunk)

    def _wait(self, worker):
        shown = None
        idle_since = self.pressed_at
        while True:
            answer = worker.answer(self.utterance)
            if answer is not None:
                return answer
            if self.capture.failure is not None:
                raise self.capture.failure
            if worker.state == "unavailable":
                raise Unavailable(worker.reason)
            now = time.monotonic()
            loading = worker.state == "loading"
            if loading or worker.building():
                idle_since = now
            deadline = idle_since + _MAX_SECONDS + _ANSWER_SECONDS
            with self._gate:
                if self._ended_at is not None:
                    deadline = min(deadline, max(idle_since, self._ended_at) + _ANSWER_SECONDS)
            if not worker.alive() or now > deadline or now - self.pressed_at > _LOAD_SECONDS + _MAX_SECONDS:
                worker.stop()
                raise Unavailable(_STOPPED)
            if self._mode == "pending" and now - self.pressed_at >= _TAP_SECONDS:
                self._mode = "hold"
                worker.send(b"H")
            state = (_LOADING.center(len(_BLANK)) if loading else _BLANK)
            if state != shown:
                self.indicator.configure(text=state, background="Green")
                shown = state
            self.frame.update()
            time.sleep(_POLL_SECONDS)

    def _bind_release(self):
        """Hold-to-talk: watch left Alt on the window, keeping whatever else is bound to it."""
        try:
            top = self.frame.winfo_toplevel()
        except AttributeError:
            return  # not a Tk window: the utterance ends with silence
        handlers = {"<KeyRelease-Alt_L>": self._key_released, "<KeyPress-Alt_L>": self.pressed_again}
        for sequence in _SEQUENCES:
            self._bindings.append((top, sequence, top.bind(sequence), top.bind(sequence, handlers[sequence], "+")))
        self._mode = "pending"

    def pressed_again(self, event=None):
        self._repeated = True

    def _key_released(self, event=None):
        self._repeated = False
        self.frame.after(int(_REPEAT_SECONDS * 1000), self._release_if_real)

    def _release_if_real(self):
        if self._repeated or not self._open:
            return
        if self._mode == "pending":
            self._mode = "tap"
        elif self._mode == "hold":
            self._mode = "released"
            with self._gate:
                if self._open and self._ended_at is None:
                    self._ended_at = time.monotonic()
                    _worker.send(b"E")

    def close(self):
        with self._gate:
            if self._open and self._ended_at is None and _worker is not None and _worker.alive():
                # The press ends without the worker's answer (the audio failed): it ends the utterance too.
                _worker.send(b"E")
            self._open = False
        if self.capture is not None:
            self.capture.stop()
        for top, sequence, script, command in self._bindings:
            top.tk.call("bind", str(top), sequence, script)
            top.deletecommand(command)


def _text_before_cursor(widget):
    """What precedes the text cursor of widget, or None if it has none."""
    import tkinter

    try:
        if widget is None:
            return None
        try:
            return widget.get("1.0", "insert")  # a text widget
        except TypeError:
            return widget.get()[:widget.index("insert")]  # an entry
    except (AttributeError, TypeError, tkinter.TclError):
        # A widget that takes no text (a button, a frame): the text goes nowhere.
        return None


def _inserted(heard, widget):
    """The text to return for what was heard: joined to what precedes the cursor, or a command's result."""
    global _last_insert
    if steering.words(heard) == ("scratch", "that"):
        _scratch(widget)
        return ""
    text = joining.spoken(heard)
    before = _text_before_cursor(widget)
    if before is None:
        return text  # nowhere to join it: the panel inserts nothing
    text = joining.join(before, text)
    _last_insert = (widget, widget.index("insert"), text)
    return text


def _scratch(widget):
    """Remove the last dictation's text from widget if it is still there as it was inserted."""
    global _last_insert
    if _last_insert is None or _last_insert[0] is not widget:
        return
    widget, index, text = _last_insert
    _last_insert = None
    import tkinter

    try:
        if isinstance(index, str):  # a text widget's "line.column"
            end = "{} + {} chars".format(index, len(text))
            if widget.get(index, end) == text:
                widget.delete(index, end)
        elif widget.get()[index:index + len(text)] == text:
            widget.delete(index, index + len(text))
    except tkinter.TclError:
        pass  # the widget is gone
