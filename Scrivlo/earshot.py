"""Offline speech recognition for dictating into the descriptor editor.

``SpeechRecognizer().transcription(indicator, frame)`` listens for one
utterance on the default input device, recognises it with the US English
model that ships inside the ``pocketsphinx`` package and returns the words
as the engine spells them (lower case), or "" when nothing was heard.  The
indicator label turns green while listening and red again afterwards.

Listening stops after about one second of silence following speech, after
12 seconds in all, or when the input ends.

When dictation cannot run, the call returns "" and the indicator's text
names the reason until the next press: "no speech engine" (pocketsphinx or
its model is missing), "no audio library" (sounddevice or PortAudio is
missing), "no microphone" (no default input device), "audio error" (the
device failed), "no dictation file" or "bad dictation file" (see below).

The speech engine is loaded on the first press and kept for the life of
the process, so only the first press waits for it (a fraction of a second).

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
import sys
import threading
import wave

__all__ = ["SpeechRecognizer"]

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

_engine_lock = threading.Lock()
_engine = None


class _Unavailable(Exception):
    """Dictation cannot run; the message is what the indicator shows."""


def _load_engine():
    """Return (pocketsphinx module, decoder), loading the decoder once per process."""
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
                decoder = pocketsphinx.Decoder(samprate=_RATE, loglevel="FATAL", **model)
            except (RuntimeError, ValueError):
                raise _Unavailable("no speech engine")
            _engine = (pocketsphinx, decoder)
        return _engine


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


def _utterance(chunks, vad, redraw):
    """Consume chunks until the utterance is over; return its speech with margins.

    Returns b"" when no speech was heard.  ``redraw`` runs after every chunk.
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
            elif sum(voiced) <= _TRAIL_VOICED:
                return _span(audio, start, end)
        if len(audio) >= _MAX_BYTES:
            break
        redraw()
    return b"" if start is None else _span(audio, start, end)


def _span(audio, start, end):
    end = min(len(audio), end + _MARGIN_BYTES)
    return bytes(audio[max(0, start - _MARGIN_BYTES):end - end % _SAMPLE_BYTES])


def _decode(decoder, speech):
    # One call for the whole utterance: the decoder then normalises the
    # cepstral mean over that utterance.  Fed in chunks, it starts from a
    # generic mean and, in trials, misheard the first utterance of a process.
    decoder.start_utt()
    try:
        decoder.process_raw(speech, False, True)
    finally:
        decoder.end_utt()
    hypothesis = decoder.hyp()
    return hypothesis.hypstr if hypothesis is not None else ""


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
        pocketsphinx, decoder = _load_engine()
        # The looser modes take steady room noise (fans, hum) for speech.
        vad = pocketsphinx.Vad(mode=pocketsphinx.Vad.MEDIUM_STRICT,
                               sample_rate=_RATE, frame_length=0.03)
        path = os.environ.get("SCRIVLO_DICTATION_FILE")
        with (_recording(path) if path else _microphone()) as chunks:
            indicator.configure(background="Green")
            frame.update()
            # Repaint without handling input: another key press taken here
            # would start a second dictation inside this one.
            speech = _utterance(chunks, vad, frame.update_idletasks)
        return _decode(decoder, speech) if speech else ""
