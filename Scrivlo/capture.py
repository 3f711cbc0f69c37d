"""Audio for dictation: the microphone or a recording, read by a thread of its own; and the end-pointer.

    Capture(path).start(deliver)   reads chunks on a thread and hands each to deliver(chunk); None at the end
    Utterance(is_speech, ...)      finds one utterance's speech in the chunks, with its margins

The capture thread keeps reading whatever the rest of the process does, so no audio is lost while the
Tk thread is busy; PortAudio's overflow flags are counted in ``Capture.overruns``. Opening the source
happens on the calling thread, so that its failure can be shown at once: ``Unavailable`` names it.
"""

import collections
import contextlib
import itertools
import os
import stat
import sys
import threading
import wave

from Scrivlo.speechengine import RATE, SAMPLE_BYTES, Unavailable

# The voice-activity detector takes 30 ms frames; the capture chunk is three of them, short enough
# that the end of speech is noticed promptly.
FRAME_BYTES = 480 * SAMPLE_BYTES
CHUNK_BYTES = 3 * FRAME_BYTES
FRAME_SECONDS = 0.03
# History searched for a replayed buffer; capture buffers are far smaller (PortAudio's default on
# ALSA holds 0.13 s at this rate).
_REPLAY_BYTES = 2 * RATE * SAMPLE_BYTES


@contextlib.contextmanager
def _stderr_silenced():
    """Send file descriptor 2 to /dev/null while the block runs.

    ALSA, JACK and PortAudio report device trouble by writing straight to the process's stderr
    (PortAudio's "Expression ... failed" lines bypass ALSA's error handler), and the condition is
    already shown in the indicator.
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


class _Microphone:
    """The default input device, started."""

    def __init__(self):
        with _stderr_silenced():
            try:
                import sounddevice
            except (ImportError, OSError):
                raise Unavailable("no audio library")
            self._error = sounddevice.PortAudioError
            try:
                sounddevice.query_devices(kind="input")
            except (sounddevice.PortAudioError, ValueError):
                raise Unavailable("no microphone")
            try:
                self._stream = sounddevice.RawInputStream(samplerate=RATE, channels=1, dtype="int16",
                                                          blocksize=CHUNK_BYTES // SAMPLE_BYTES)
            except (sounddevice.PortAudioError, ValueError):
                raise Unavailable("audio error")
            try:
                self._stream.start()
            except sounddevice.PortAudioError:
                self._stream.close()
                raise Unavailable("audio error")
        self.overruns = 0

    def chunks(self):
        """Read chunks until the source runs dry.

        A capture device whose source has run out keeps handing out its last buffer unchanged:
        ALSA's file plugin does so at the end of its infile, and so does a stalled driver. A live
        microphone never repeats a block that varies bit for bit, so such a block marks the end of
        the input. Constant blocks (digital silence) prove nothing and are left to the silence and
        length limits.
        """
        recent = bytearray()
        while True:
            try:
                data, overflowed = self._stream.read(CHUNK_BYTES // SAMPLE_BYTES)
            except self._error:
                raise Unavailable("audio error")
            self.overruns += bool(overflowed)
            chunk = bytes(data)
            if chunk != chunk[:SAMPLE_BYTES] * (len(chunk) // SAMPLE_BYTES) and chunk in recent:
                return
            recent += chunk
            del recent[:-_REPLAY_BYTES]
            yield chunk

    def close(self):
        with _stderr_silenced():
            self._stream.close()


class _Recording:
    """A WAV or headerless recording (or a pipe), read in the microphone's chunk size."""

    overruns = 0

    def __init__(self, path):
        try:
            self._source = open(path, "rb")
        except OSError:
            raise Unavailable("no dictation file")
        # Peeking rather than seeking back lets the path name a pipe; on a pipe it waits for the
        # first bytes, as a microphone waits for its first buffer.
        header = self._source.peek(12)[:12]
        self._read = lambda: self._source.read(CHUNK_BYTES)
        if header[:4] == b"RIFF" and header[8:] == b"WAVE":
            try:
                recording = wave.open(self._source)
            except (wave.Error, EOFError):
                self._source.close()
                raise Unavailable("bad dictation file")
            layout = (recording.getnchannels(), recording.getsampwidth(),
                      recording.getframerate(), recording.getcomptype())
            if layout != (1, SAMPLE_BYTES, RATE, "NONE"):
                self._source.close()
                raise Unavailable("bad dictation file")
            self._read = lambda: recording.readframes(CHUNK_BYTES // SAMPLE_BYTES)

    def chunks(self):
        return iter(self._read, b"")

    def close(self):
        self._source.close()


class Capture:
    """One dictation's audio: SCRIVLO_DICTATION_FILE's recording when path is given, else the microphone.

    A pipe is opened on the capture thread, since opening it waits for its writer and its first
    bytes; any other source is opened here.
    """

    def __init__(self, path=None):
        self._path = path
        self._source = None
        if not (path and _is_pipe(path)):
            self._source = _Recording(path) if path else _Microphone()
        self._stopped = threading.Event()
        self._thread = None
        self.failure = None

    @property
    def overruns(self):
        return 0 if self._source is None else self._source.overruns

    def start(self, deliver):
        """Read on a daemon thread, handing each chunk to deliver, then None at the end of the input."""
        self._thread = threading.Thread(target=self._run, args=(deliver,), name="earshot-capture", daemon=True)
        self._thread.start()

    def _run(self, deliver):
        try:
            if self._source is None:
                self._source = _Recording(self._path)
            try:
                for chunk in self._source.chunks():
                    if self._stopped.is_set():
                        break
                    deliver(chunk)
            finally:
                self._source.close()
        except Unavailable as reason:
            self.failure = reason
        finally:
            deliver(None)

    def stop(self):
        """Ask the thread to stop; it closes the source after the chunk it is reading."""
        self._stopped.set()

    def join(self, timeout=None):
        if self._thread is not None:
            self._thread.join(timeout)


def _is_pipe(path):
    try:
        return stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        return False


# Speech starts when 90 % of the last 0.3 s is voiced, so a click or a breath does not start it.
ONSET_FRAMES, ONSET_VOICED = 10, 9
# A tapped key leaves the end to silence: the utterance ends when at most TRAIL_VOICED of the last
# TRAIL_FRAMES frames (0.6 s) are voiced, so a breath in a pause does not prolong it. On synthesised
# speech 0.6 s and 0.45 s lost nothing against 1 s (bench_dictation.py --trails); the longer of the
# two leaves a speaker's pause between words some room.
TRAIL_FRAMES, TRAIL_VOICED = 20, 2
# Audio kept on either side of the voiced span, so the decoder hears the onset of the first word and
# the release of the last one.
MARGIN_BYTES = 3 * RATE // 10 * SAMPLE_BYTES
MAX_BYTES = 12 * RATE * SAMPLE_BYTES


class Utterance:
    """Finds one utterance in audio that arrives in chunks.

    ``add(chunk)`` returns the audio that now belongs to the utterance (from the margin before its
    first speech up to the margin after its latest); ``over`` turns true when silence (unless
    ``hold`` is set) or the length limit ends it, and ``rest()`` returns what is still to be decoded.
    """

    def __init__(self, is_speech, trail_frames=TRAIL_FRAMES, trail_voiced=TRAIL_VOICED):
        self._is_speech = is_speech
        self._trail_voiced = trail_voiced
        self._audio = bytearray()
        self._voiced = collections.deque(maxlen=trail_frames)
        self._scanned = 0
        self._end = 0
        self._given = None
        self.hold = False
        self.over = False

    @property
    def started(self):
        return self._given is not None

    def add(self, chunk):
        if self.over:
            return b""
        self._audio += chunk
        while self._scanned + FRAME_BYTES <= len(self._audio) and not self.over:
            speech = self._is_speech(bytes(self._audio[self._scanned:self._scanned + FRAME_BYTES]))
            self._scanned += FRAME_BYTES
            self._voiced.append(speech)
            if speech:
                self._end = self._scanned
            if self._given is None:
                if sum(itertools.islice(reversed(self._voiced), ONSET_FRAMES)) >= ONSET_VOICED:
                    self._given = max(0, self._scanned - ONSET_FRAMES * FRAME_BYTES - MARGIN_BYTES)
            elif not self.hold and sum(self._voiced) <= self._trail_voiced:
                self.over = True
        if len(self._audio) >= MAX_BYTES:
            self.over = True
        return self._take()

    def rest(self):
        """End the utterance; the audio not yet returned that belongs to it."""
        self.over = True
        return self._take()

    def _take(self):
        # Only what may still belong to the utterance: audio after the last voiced frame's margin
        # waits until more speech claims it.
        if self._given is None:
            return b""
        upto = min(len(self._audio), self._end + MARGIN_BYTES)
        upto -= upto % SAMPLE_BYTES
        if upto <= self._given:
            return b""
        taken = bytes(self._audio[self._given:upto])
        self._given = upto
        return taken
