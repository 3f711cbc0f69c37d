"""Offline speech recognition for dictating into the descriptor editor.

``SpeechRecognizer().transcription(indicator, frame)`` listens for one
utterance on the default input device, recognises it with the US English
model that ships inside the ``pocketsphinx`` package and returns the words
as the engine spells them (lower case), or "" when nothing was heard.  The
indicator label turns green while listening and red again afterwards.

Listening stops after about one second of silence following speech, after
12 seconds in all, or when the input ends.  The audio is decoded as it
arrives, so the text is ready soon after the speech ends.

When dictation cannot run, the call returns "" and the indicator's text
names the reason until the next press: "no speech engine" (pocketsphinx or
its model is missing), "no audio library" (sounddevice or PortAudio is
missing), "no microphone" (no default input device), "audio error" (the
device failed), "no dictation file" or "bad dictation file" (see below).

The speech engine is kept for the life of the process.  ``preload()``
loads it in the background (the application calls it at start), so the
first press does not wait for it; without that the first press loads it.

The user's own phrases
----------------------
``set_phrase_source(source)`` steers recognition towards the user's saved
phrases: ``source()`` returns an iterable of phrase strings and is called
on each press (on the calling thread).  When the speech fits a saved
phrase word for word, the phrase is returned exactly as saved (spelling,
case, punctuation); anything else is written as without steering.  Every
word of the phrases is writable, with a pronunciation made for the words
that the engine's dictionary lacks (see ``Scrivlo.pronounce``).  The
steering is rebuilt in a background thread whenever the phrase set
changes (a press made meanwhile is steered from the moment it is ready);
a press whose phrase set has not changed costs only the call to
``source`` and a fingerprint of its phrases.  ``set_phrase_source(None)``
turns steering off.

Dictated text that would follow a letter or digit in the focused widget
(``frame.focus_get()``) starts with one space.

Environment
-----------
SCRIVLO_DICTATION_FILE
    Path of a recording to dictate from instead of the microphone: a WAV
    file of 16 kHz mono 16-bit PCM, or a headerless file of 16 kHz mono
    signed 16-bit little-endian samples.  It is read in the same chunks as
    the microphone and goes through the same end-of-speech detection and
    decoding, so a dictation can be reproduced on a machine without a sound
    card.  The path may name a pipe that another program writes to as it
    records.  Unset or empty means the microphone.

Requirements: ``pocketsphinx`` for recognition and ``sounddevice`` with the
PortAudio library (Debian: libportaudio2) for the microphone.  Importing
this module needs neither.
"""

import collections
import contextlib
import itertools
import os
import re
import sys
import tempfile
import threading
import wave

from Scrivlo import pronounce, steering

__all__ = ["SpeechRecognizer", "preload", "set_phrase_source"]

_RATE = 16000
_SAMPLE_BYTES = 2
# The voice-activity detector takes 30 ms frames; the capture chunk is three
# of them, short enough that the end of speech is noticed promptly.
_FRAME_BYTES = 480 * _SAMPLE_BYTES
_CHUNK_BYTES = 3 * _FRAME_BYTES
# Speech starts when 90 % of the last 0.3 s is voiced and ends when at most
# 10 % of the last second is, so a click or a breath in a pause neither
# starts nor prolongs an utterance.
_ONSET_FRAMES, _ONSET_VOICED = 10, 9
_TRAIL_FRAMES, _TRAIL_VOICED = 33, 3
# Audio kept on either side of the voiced span, so the decoder hears the
# onset of the first word and the release of the last one.
_MARGIN_BYTES = 3 * _RATE // 10 * _SAMPLE_BYTES
_MAX_BYTES = 12 * _RATE * _SAMPLE_BYTES
# History searched for a replayed buffer; capture buffers are far smaller
# (PortAudio's default on ALSA holds 0.13 s at this rate).
_REPLAY_BYTES = 2 * _RATE * _SAMPLE_BYTES

_BLANK = " " * 22

# A cepstral mean of real speech through a desk microphone.  The decoder
# normalises each utterance by a running mean that starts here; the model's
# own starting mean is far enough from speech that the first utterance of a
# process was misheard.
_SPEECH_MEAN = "40,-5.8,-0.2,4.6,2.3,-3.8,-1.2,-1.0,-4.9,-1.9,-6.4,-1.0,1.4"

_engine_lock = threading.Lock()
_engine = None
_preloading = None

# The phrase source and the steering built for it, guarded by _steering_lock.
_steering_lock = threading.Lock()
_source = None
_wanted = None     # fingerprint of the phrase set the last press asked for
_steering = None   # the _Steering built last, or None


class _Unavailable(Exception):
    """Dictation cannot run; the message is what the indicator shows."""


class _Engine:
    """The speech engine: its module, the generic decoder and what steering needs of them."""

    def __init__(self, pocketsphinx, model):
        self.pocketsphinx = pocketsphinx
        self.model = model
        # Without the second, flat pass the text is ready about 100 ms sooner
        # after the speech ends, at no cost in accuracy on our recordings.
        self.generic = self.decoder(lm=model["lm"], fwdflat=False)
        self._common = None

    def decoder(self, **search):
        """A new decoder of the shared acoustic model and dictionary, with the search given."""
        return self.pocketsphinx.Decoder(
            samprate=_RATE, loglevel="FATAL", hmm=self.model["hmm"], dict=self.model["dict"],
            cmninit=_SPEECH_MEAN, **search)

    def known(self, word):
        """The dictionary's pronunciation of ``word``, or None."""
        return self.generic.lookup_word(word)

    def common_words(self):
        """The generic model's most frequent words and their probabilities."""
        if self._common is None:
            model = self.generic.get_lm()
            logmath = self.generic.get_logmath()
            scored = []
            with open(self.model["dict"], encoding="utf-8") as entries:
                for line in entries:
                    word = line.split(" ", 1)[0]
                    # "(2)" marks a word's second pronunciation.
                    if "(" not in word and re.match(r"[a-z']+$", word):
                        scored.append((model.prob([word]), word))
            scored.sort(reverse=True)
            self._common = {word: logmath.exp(score) for score, word in scored[:steering.COMMON_WORDS]}
        return self._common


def _load_engine():
    """Return the engine, loading it once per process."""
    global _engine
    with _engine_lock:
        if _engine is None:
            try:
                import pocketsphinx
            except ImportError:
                raise _Unavailable("no speech engine")
            model = {
                "hmm": pocketsphinx.get_model_path(os.path.join("en-us", "en-us")),
                "lm": pocketsphinx.get_model_path(os.path.join("en-us", "en-us.lm.bin")),
                "dict": pocketsphinx.get_model_path(os.path.join("en-us", "cmudict-en-us.dict")),
            }
            if not all(os.path.exists(path) for path in model.values()):
                raise _Unavailable("no speech engine")
            try:
                engine = _Engine(pocketsphinx, model)
                engine.common_words()
            except (RuntimeError, ValueError):
                raise _Unavailable("no speech engine")
            _engine = engine
        return _engine


def preload():
    """Start loading the speech engine, and the steering for the phrase source, in the background.

    Returns the loading thread (a daemon) at once; a press made before the
    loading ends waits for the engine.  A later call returns the same
    thread.  The phrase source, if any, is called here, on the calling
    thread.
    """
    global _preloading
    if _preloading is None:
        phrases = _current_phrases()
        _preloading = threading.Thread(target=_preload, args=(phrases,), name="earshot-preload", daemon=True)
        _preloading.start()
    return _preloading


def _preload(phrases):
    try:
        engine = _load_engine()
    except _Unavailable:
        return  # the first press shows why
    if phrases is not None:
        _build(engine, phrases)


def set_phrase_source(source):
    """Steer recognition towards the phrases that ``source()`` returns; None turns steering off."""
    global _source, _wanted, _steering
    with _steering_lock:
        _source = source
        if source is None:
            _wanted = _steering = None


def _current_phrases():
    """The phrase set of the source, or None without one."""
    source = _source
    return None if source is None else steering.PhraseSet(source())


def _steering_for(engine, phrases):
    """The steering for ``phrases`` if it is built; otherwise start building it and return None."""
    global _wanted
    with _steering_lock:
        if _steering is not None and _steering.fingerprint == phrases.fingerprint:
            return _steering
        if _wanted == phrases.fingerprint:
            return None  # already being built
        _wanted = phrases.fingerprint
    threading.Thread(target=_build, args=(engine, phrases), name="earshot-steering", daemon=True).start()
    return None


def _ready_steering(fingerprint):
    with _steering_lock:
        return _steering if _steering is not None and _steering.fingerprint == fingerprint else None


def _build(engine, phrases):
    """Build the steering for ``phrases`` and make it current unless the phrases changed meanwhile."""
    global _wanted, _steering
    with _steering_lock:
        _wanted = phrases.fingerprint
    try:
        built = _Steering(engine, phrases) if len(phrases) else _Steering.empty(phrases)
    except (RuntimeError, ValueError):
        return  # the engine refused the model: dictation goes on unsteered
    with _steering_lock:
        if _wanted == phrases.fingerprint and _source is not None:
            _steering = built


class _Steering:
    """A decoder of the phrase model and the phrases it decodes to."""

    def __init__(self, engine, phrases, decoder=True):
        self.fingerprint = phrases.fingerprint
        self.phrases = phrases
        self.decoder = None
        # Words the dictionary lacked, with the pronunciation given to them.
        self.added = {}
        if not decoder:
            return
        self.decoder = engine.decoder(lm=None)
        for word in phrases.vocabulary():
            if engine.known(word) is None:
                self.added[word] = pronounce.pronunciation(word, engine.known)
        # One update at the end: each one rebuilds the search.
        for word, phones in self.added.items():
            self.decoder.add_word(word, phones, False)
        model = steering.arpa(phrases, engine.common_words())
        handle, path = tempfile.mkstemp(prefix="scrivlo-phrases-", suffix=".arpa")
        try:
            with os.fdopen(handle, "w", encoding="utf-8") as out:
                out.write(model)
            self.decoder.add_lm_file("phrases", path)
        finally:
            os.remove(path)
        self.decoder.activate_search("phrases")

    @classmethod
    def empty(cls, phrases):
        """The steering of a library without phrases: nothing to steer to."""
        return cls(None, phrases, decoder=False)


@contextlib.contextmanager
def _stderr_silenced():
    """Send file descriptor 2 to /dev/null while the block runs.

    ALSA, JACK and PortAudio report device trouble by writing straight to
    the process's stderr (PortAudio's "Expression ... failed" lines bypass
    ALSA's error handler), and the condition is already shown in the
    indicator.
    """
    if sys.stderr is not None:
        sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:
        # No stderr to protect (e.g. started without a console).
        yield
        return
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


@contextlib.contextmanager
def _microphone():
    """Yield the default input device's audio as an iterator of chunks."""
    with _stderr_silenced():
        try:
            import sounddevice
        except (ImportError, OSError):
            raise _Unavailable("no audio library")
        try:
            sounddevice.query_devices(kind="input")
        except (sounddevice.PortAudioError, ValueError):
            raise _Unavailable("no microphone")
        try:
            stream = sounddevice.RawInputStream(
                samplerate=_RATE, channels=1, dtype="int16",
                blocksize=_CHUNK_BYTES // _SAMPLE_BYTES)
        except (sounddevice.PortAudioError, ValueError):
            raise _Unavailable("audio error")
        with contextlib.closing(stream):
            try:
                stream.start()
            except sounddevice.PortAudioError:
                raise _Unavailable("audio error")
            yield _stream_chunks(stream, sounddevice.PortAudioError)


def _stream_chunks(stream, audio_error):
    """Read chunks from a started stream until its source runs dry.

    A capture device whose source has run out keeps handing out its last
    buffer unchanged: ALSA's file plugin does so at the end of its infile,
    and so does a stalled driver.  A live microphone never repeats a block
    that varies bit for bit, so such a block marks the end of the input.
    Constant blocks (digital silence) prove nothing and are left to the
    silence and length limits.
    """
    recent = bytearray()
    while True:
        try:
            data, _overflowed = stream.read(_CHUNK_BYTES // _SAMPLE_BYTES)
        except audio_error:
            raise _Unavailable("audio error")
        chunk = bytes(data)
        if chunk != chunk[:_SAMPLE_BYTES] * (len(chunk) // _SAMPLE_BYTES) and chunk in recent:
            return
        recent += chunk
        del recent[:-_REPLAY_BYTES]
        yield chunk


@contextlib.contextmanager
def _recording(path):
    """Yield a WAV or raw recording's audio in the microphone's chunk size."""
    try:
        source = open(path, "rb")
    except OSError:
        raise _Unavailable("no dictation file")
    with source:
        # Peeking rather than seeking back lets the path name a pipe.
        header = source.peek(12)[:12]
        if header[:4] == b"RIFF" and header[8:] == b"WAVE":
            try:
                recording = wave.open(source)
            except (wave.Error, EOFError):
                raise _Unavailable("bad dictation file")
            layout = (recording.getnchannels(), recording.getsampwidth(),
                      recording.getframerate(), recording.getcomptype())
            if layout != (1, _SAMPLE_BYTES, _RATE, "NONE"):
                raise _Unavailable("bad dictation file")

            def read():
                return recording.readframes(_CHUNK_BYTES // _SAMPLE_BYTES)
        else:
            def read():
                return source.read(_CHUNK_BYTES)
        yield iter(read, b"")


def _utterance(chunks, vad, redraw, decoding):
    """Consume chunks until the utterance is over, feeding its speech with margins to ``decoding``.

    Returns False when no speech was heard.  ``redraw`` runs after every chunk.
    """
    audio = bytearray()
    voiced = collections.deque(maxlen=_TRAIL_FRAMES)
    scanned = 0
    start = None
    end = 0
    for chunk in chunks:
        audio += chunk
        while scanned + _FRAME_BYTES <= len(audio):
            speech = vad.is_speech(bytes(audio[scanned:scanned + _FRAME_BYTES]))
            scanned += _FRAME_BYTES
            voiced.append(speech)
            if speech:
                end = scanned
            if start is None:
                if sum(itertools.islice(reversed(voiced), _ONSET_FRAMES)) >= _ONSET_VOICED:
                    start = scanned - _ONSET_FRAMES * _FRAME_BYTES
                    decoding.start(max(0, start - _MARGIN_BYTES))
            elif sum(voiced) <= _TRAIL_VOICED:
                decoding.feed(audio, _span_end(audio, end))
                return True
        if start is not None:
            # Only what may still belong to the utterance: audio after the
            # last voiced frame's margin waits until more speech claims it.
            decoding.feed(audio, _span_end(audio, end))
        if len(audio) >= _MAX_BYTES:
            break
        redraw()
    if start is None:
        return False
    decoding.feed(audio, _span_end(audio, end))
    return True


def _span_end(audio, end):
    end = min(len(audio), end + _MARGIN_BYTES)
    return end - end % _SAMPLE_BYTES


class _Decoding:
    """One utterance fed to the generic decoder and, once it is ready, the steering's."""

    def __init__(self, engine, phrases):
        self.engine = engine
        self.phrases = phrases
        self.steering = None
        self.begin = self.fed = None

    def start(self, begin):
        self.begin = self.fed = begin
        self.engine.generic.start_utt()
        self._join_steering()

    def feed(self, audio, upto):
        if self.steering is None:
            self._join_steering(audio)
        if upto > self.fed:
            data = bytes(audio[self.fed:upto])
            for decoder in self._decoders():
                decoder.process_raw(data, False, False)
            self.fed = upto

    def _join_steering(self, audio=None):
        """Start the steering's decoder if it has become ready, catching it up with ``audio``."""
        if self.phrases is None:
            return
        ready = _ready_steering(self.phrases.fingerprint)
        if ready is None or ready.decoder is None:
            return
        self.steering = ready
        ready.decoder.start_utt()
        if audio is not None and self.fed > self.begin:
            ready.decoder.process_raw(bytes(audio[self.begin:self.fed]), False, False)

    def _decoders(self):
        yield self.engine.generic
        if self.steering is not None:
            yield self.steering.decoder

    def text(self):
        """End the utterance; return the saved phrase it fits, or the generic reading."""
        if self.begin is None:
            return ""
        texts = []
        for decoder in self._decoders():
            decoder.end_utt()
            hypothesis = decoder.hyp()
            texts.append(hypothesis.hypstr if hypothesis is not None else "")
        if self.steering is not None:
            phrase = self.steering.phrases.phrase(texts[1])
            if phrase is not None:
                return phrase
        return texts[0]

    def abandon(self):
        """End an utterance that failed part way, so the decoders can start the next one."""
        if self.begin is not None:
            for decoder in self._decoders():
                decoder.end_utt()
            self.begin = None


def _leading_space(text, frame):
    """``text`` with one space before it if it would follow a letter or digit in the focused widget."""
    if not text or text[0].isspace():
        return text
    import tkinter

    try:
        widget = frame.focus_get()
        if widget is None:
            return text
        try:
            before = widget.get("insert -1c", "insert")  # a text widget
        except TypeError:
            before = widget.get()[:widget.index("insert")][-1:]  # an entry
    except (AttributeError, KeyError, TypeError, tkinter.TclError):
        # No widget with a text cursor has the focus: the text goes nowhere.
        return text
    return " " + text if before[-1:].isalnum() else text


class SpeechRecognizer:
    """One dictation: listens once and returns what was said."""

    def transcription(self, indicator, frame):
        """Listen for one utterance and return its text ("" if none).

        ``indicator`` is the editor's status label and ``frame`` a frame of
        its window; blocks the calling (Tk) thread until the utterance ends.
        """
        indicator.configure(text=_BLANK)
        try:
            return self._listen(indicator, frame)
        except _Unavailable as reason:
            indicator.configure(text=str(reason).center(len(_BLANK)))
            return ""
        finally:
            indicator.configure(background="Red")

    def _listen(self, indicator, frame):
        phrases = _current_phrases()
        engine = _load_engine()
        if phrases is not None:
            _steering_for(engine, phrases)
        # The looser modes take steady room noise (fans, hum) for speech.
        vad = engine.pocketsphinx.Vad(mode=engine.pocketsphinx.Vad.MEDIUM_STRICT,
                                      sample_rate=_RATE, frame_length=0.03)
        path = os.environ.get("SCRIVLO_DICTATION_FILE")
        decoding = _Decoding(engine, phrases)
        try:
            with (_recording(path) if path else _microphone()) as chunks:
                indicator.configure(background="Green")
                frame.update()
                # Repaint without handling input: another key press taken here
                # would start a second dictation inside this one.
                heard = _utterance(chunks, vad, frame.update_idletasks, decoding)
        except BaseException:
            decoding.abandon()
            raise
        return _leading_space(decoding.text(), frame) if heard else ""
