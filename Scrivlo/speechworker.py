"""The dictation worker: a process of its own that loads the speech engine, builds its steering and decodes.

PocketSphinx holds the interpreter lock in its C calls for up to seconds, so none of that may run in
the Tk process. ``Worker()`` starts a Python process that runs ``main()`` here with pipes for its
standard input and output and no other descriptor (the data folder's lock stays with the application alone);
the worker exits at the end of its input, and on Linux also when its parent dies (kill -9 included).

The pipe protocol: each message is one kind byte, a 4-byte big-endian length and that many bytes.

    to the worker                              from the worker
    P  the saved phrases, NUL-separated UTF-8  R  the engine is loaded (payload: its name)
    S  start an utterance (payload: its id)    U  no engine (payload: the indicator's reason)
    A  audio: 16 kHz mono s16le                B  a phrase set was taken (b"1") or failed (b"0")
    H  the key is held: silence ends nothing   T  an utterance's text: JSON {"id", "text", "heard"}
    E  the input ended, or the key was released

Every S is answered by exactly one T. The worker ends an utterance by itself at a tap's trailing
silence or at the length limit, and drops any A, H or E that follows until the next S. A phrase set
that failed to build is built again at the next S.

The engine: Whisper (``Scrivlo.whisperengine``) on CPython 3.9 and newer, PocketSphinx
(``Scrivlo.sphinxengine``) before; SCRIVLO_SPEECH_ENGINE=pocketsphinx or =whisper chooses one. The
end-pointer is PocketSphinx's voice-activity detector whichever engine decodes.
"""

import json
import os
import queue
import signal
import struct
import subprocess
import sys
import threading

from Scrivlo import capture, speechengine

_HEADER = struct.Struct(">cI")


def write_message(stream, kind, payload=b""):
    stream.write(_HEADER.pack(kind, len(payload)) + payload)
    stream.flush()


def read_message(stream):
    """The next (kind, payload), or None at the end of the stream."""
    header = _read_exactly(stream, _HEADER.size)
    if header is None:
        return None
    kind, length = _HEADER.unpack(header)
    payload = _read_exactly(stream, length)
    return None if payload is None else (kind, payload)


def _read_exactly(stream, size):
    data = b""
    while len(data) < size:
        more = stream.read(size - len(data))
        if not more:
            return None
        data += more
    return data


def encode_phrases(texts):
    return "\0".join(texts).encode("utf-8")


def decode_phrases(payload):
    return payload.decode("utf-8").split("\0") if payload else []


# --- the worker process ---

def choose_engine():
    """The engine this interpreter runs, loaded; raises speechengine.Unavailable."""
    wanted = os.environ.get("SCRIVLO_SPEECH_ENGINE") or ("whisper" if sys.version_info >= (3, 9) else "pocketsphinx")
    try:
        if wanted == "whisper":
            from Scrivlo.whisperengine import WhisperEngine as Engine
        elif wanted == "pocketsphinx":
            from Scrivlo.sphinxengine import SphinxEngine as Engine
        else:
            raise speechengine.Unavailable("no speech engine")
    except ImportError:
        raise speechengine.Unavailable("no speech engine")
    return Engine()


def _voice_detector():
    try:
        import pocketsphinx
    except ImportError:
        raise speechengine.Unavailable("no speech engine")
    # The looser modes take steady room noise (fans, hum) for speech.
    return pocketsphinx.Vad(mode=pocketsphinx.Vad.MEDIUM_STRICT, sample_rate=speechengine.RATE,
                            frame_length=capture.FRAME_SECONDS).is_speech


def _die_with_parent(parent):
    """Ask Linux to end this process when its parent ends; elsewhere the end of stdin does it."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    if os.getppid() != parent:  # the parent died before the request was made
        os._exit(0)


class _Session:
    """The worker's side of the protocol."""

    def __init__(self, out):
        self._out = out
        self._engine = None
        self._is_speech = None
        self._pending = None  # a phrase set still to build
        self._utterance = None
        self._id = None
        self._decoding = False

    def load(self):
        try:
            self._engine = choose_engine()
            self._is_speech = _voice_detector()
        except speechengine.Unavailable as reason:
            write_message(self._out, b"U", str(reason).encode("utf-8"))
            return False
        write_message(self._out, b"R", self._engine.name.encode("utf-8"))
        return True

    def handle(self, kind, payload):
        if kind == b"P":
            self._pending = decode_phrases(payload)
            self._build()
        elif kind == b"S":
            if self._decoding:
                self._engine.abandon()  # the host gave up on the utterance before
            if self._pending is not None:
                self._build()
            self._id = payload.decode("ascii")
            self._utterance = capture.Utterance(self._is_speech)
            self._decoding = False
        elif self._utterance is None:
            return  # what is left of an utterance that has ended
        elif kind == b"A":
            self._feed(self._utterance.add(payload))
            if self._utterance.over:
                self._finish()
        elif kind == b"H":
            self._utterance.hold = True
        elif kind == b"E":
            self._feed(self._utterance.rest())
            self._finish()

    def _build(self):
        try:
            self._engine.set_phrases(self._pending)
        except Exception:  # the engine refused the model: dictation goes on as steered before
            write_message(self._out, b"B", b"0")
            return
        self._pending = None
        write_message(self._out, b"B", b"1")

    def _feed(self, speech):
        if not speech:
            return
        if not self._decoding:
            self._engine.start()
            self._decoding = True
        self._engine.feed(speech)

    def _finish(self):
        heard = self._decoding
        self._decoding = False
        try:
            text = self._engine.finish() if heard else ""
        except Exception:
            self._engine.abandon()
            raise
        self._utterance = None
        answer = {"id": self._id, "text": text, "heard": heard}
        write_message(self._out, b"T", json.dumps(answer).encode("utf-8"))


_START = ("import sys\n"
          "sys.path.insert(0, sys.argv[1])\n"
          "import Scrivlo\n"
          "del sys.path[0]\n"
          "from Scrivlo import speechworker\n"
          "speechworker.main(int(sys.argv[2]))\n")


def main(parent):
    """Serve the protocol on stdin and stdout until stdin ends; parent is the application's process id."""
    _die_with_parent(parent)
    messages = sys.stdin.buffer
    out = sys.stdout.buffer
    # The pipe carries the protocol alone; a stray print of a library goes to stderr.
    sys.stdout = sys.stderr
    session = _Session(out)
    loaded = session.load()
    while True:
        message = read_message(messages)
        if message is None:
            return
        if loaded:
            session.handle(*message)


# --- the application's side ---

class Worker:
    """The worker process seen from the Tk process: nothing here blocks the calling thread.

    Messages to the worker wait in a queue for a writer thread; a reader thread keeps the state that
    the worker reports (``state``: "loading", "ready", "unavailable" or "stopped").
    """

    def __init__(self):
        import Scrivlo

        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(Scrivlo.__file__)))
        # The worker imports this process's Scrivlo, wherever it came from, and finds every other
        # module on the path as this process does; it runs from the root so that no file in the
        # user's current folder shadows a module.
        self._process = subprocess.Popen(
            [sys.executable, "-c", _START, package_parent, str(os.getpid())], cwd=os.path.abspath(os.sep),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, close_fds=True)
        self._changed = threading.Condition()
        self.state = "loading"
        self.reason = ""
        self.engine = None
        self._builds = 0
        self._answers = {}
        self._outbox = queue.Queue()
        threading.Thread(target=self._write, name="earshot-worker-writer", daemon=True).start()
        threading.Thread(target=self._read, name="earshot-worker-reader", daemon=True).start()

    def send(self, kind, payload=b""):
        if kind == b"P":
            with self._changed:
                self._builds += 1
        self._outbox.put((kind, payload))

    def answer(self, utterance):
        """The worker's answer to utterance (its id) if it has come, else None."""
        with self._changed:
            return self._answers.pop(utterance, None)

    def alive(self):
        return self.state != "stopped"

    def building(self):
        """Whether a phrase set sent is still being built."""
        with self._changed:
            return self._builds > 0

    def wait_settled(self, timeout=None):
        """Wait until the engine is loaded (or cannot be) and the phrase sets sent are built; True if so."""
        with self._changed:
            return self._changed.wait_for(
                lambda: self.state in ("unavailable", "stopped") or (self.state == "ready" and not self._builds),
                timeout)

    def stop(self):
        """End the worker (it may hang in a C call: it is killed) and mark it stopped."""
        self._stopped()
        try:
            self._process.kill()
        except OSError:
            pass
        self._process.wait()

    def _stopped(self):
        with self._changed:
            self.state = "stopped"
            self._changed.notify_all()
        self._outbox.put(None)

    def _write(self):
        stdin = self._process.stdin
        try:
            while True:
                message = self._outbox.get()
                if message is None:
                    break
                write_message(stdin, *message)
        except (OSError, ValueError):
            self._stopped()
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _read(self):
        stdout = self._process.stdout
        while True:
            try:
                message = read_message(stdout)
            except (OSError, ValueError):
                message = None
            if message is None:
                break
            kind, payload = message
            with self._changed:
                if kind == b"R":
                    self.state, self.engine = "ready", payload.decode("utf-8")
                elif kind == b"U":
                    self.state, self.reason = "unavailable", payload.decode("utf-8")
                elif kind == b"B":
                    self._builds -= 1
                elif kind == b"T":
                    answer = json.loads(payload.decode("utf-8"))
                    self._answers[answer["id"]] = answer
                self._changed.notify_all()
        self._process.stdout.close()
        self._process.wait()
        self._stopped()


