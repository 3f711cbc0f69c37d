"""The dictation worker's side of the pipe protocol, with an engine that stands in for a real one."""
import io
import json

import pytest

from Scrivlo import speechworker
from Scrivlo.capture import CHUNK_BYTES, MARGIN_BYTES

SPEECH, QUIET = b"\x10\x00" * (CHUNK_BYTES // 2), b"\x00\x00" * (CHUNK_BYTES // 2)


class Engine:
    """Says how many bytes it heard; its first phrase builds fail as many times as asked."""

    name = "stand-in"

    def __init__(self, failures):
        self.failures = failures
        self.phrases = None
        self.heard = 0
        self.abandoned = 0

    def set_phrases(self, texts):
        if self.failures:
            self.failures -= 1
            raise RuntimeError("the engine refused the model")
        self.phrases = texts

    def start(self):
        self.heard = 0

    def feed(self, pcm):
        self.heard += len(pcm)

    def finish(self):
        return "{} bytes".format(self.heard)

    def abandon(self):
        self.abandoned += 1


def session(failures=0):
    out = io.BytesIO()
    worker = speechworker._Session(out)
    worker._engine = Engine(failures)
    worker._is_speech = lambda frame: frame[:2] != b"\x00\x00"
    return worker, out


def replies(out):
    stream = io.BytesIO(out.getvalue())
    messages = []
    while True:
        message = speechworker.read_message(stream)
        if message is None:
            return messages
        kind, payload = message
        messages.append((kind, json.loads(payload.decode()) if kind == b"T" else payload))


def test_a_failed_build_is_tried_again_at_the_next_press():
    worker, out = session(failures=1)
    worker.handle(b"P", speechworker.encode_phrases(["Mood low", "Plan reviewed"]))
    assert worker._engine.phrases is None
    worker.handle(b"S", b"1")
    assert worker._engine.phrases == ["Mood low", "Plan reviewed"]
    worker.handle(b"E", b"")
    worker.handle(b"S", b"2")
    worker.handle(b"E", b"")
    assert [(kind, payload if kind == b"B" else payload["id"]) for kind, payload in replies(out)] == [
        (b"B", b"0"), (b"B", b"1"), (b"T", "1"), (b"T", "2")]


SPOKEN_TWICE = [(b"A", SPEECH)] * 20 + [(b"A", QUIET)] * 40 + [(b"A", SPEECH)] * 20 + [(b"E", b""), (b"E", b"")]


@pytest.mark.parametrize("messages, heard", [
    # Silence ends a tap's utterance by itself; what the capture sends after it belongs to no utterance.
    (SPOKEN_TWICE, 20 * CHUNK_BYTES),
    # A held key: silence ends nothing, the release does.
    ([(b"H", b"")] + SPOKEN_TWICE, 80 * CHUNK_BYTES),
    ([(b"A", QUIET)] * 5 + [(b"E", b"")], 0),
])
def test_every_utterance_is_answered_once(messages, heard):
    worker, out = session()
    worker.handle(b"S", b"7")
    for kind, payload in messages:
        worker.handle(kind, payload)
    answer, = [payload for kind, payload in replies(out) if kind == b"T"]
    assert answer["id"] == "7" and answer["heard"] is bool(heard)
    if heard:
        # From the margin before the speech to the margin after the last of it that belongs to the utterance.
        assert heard <= int(answer["text"].split()[0]) <= heard + 2 * MARGIN_BYTES


def test_an_utterance_the_host_gave_up_is_abandoned_before_the_next():
    worker, out = session()
    worker.handle(b"S", b"1")
    for _ in range(20):
        worker.handle(b"A", SPEECH)
    worker.handle(b"S", b"2")
    worker.handle(b"A", QUIET)
    worker.handle(b"E", b"")
    assert worker._engine.abandoned == 1
    assert [(payload["id"], payload["heard"]) for kind, payload in replies(out) if kind == b"T"] == [("2", False)]


def test_phrases_survive_the_pipe():
    texts = ["Client's mood: LOW.", "Self-harm denied", "Ça va", ""]
    stream = io.BytesIO()
    speechworker.write_message(stream, b"P", speechworker.encode_phrases(texts))
    stream.seek(0)
    kind, payload = speechworker.read_message(stream)
    assert (kind, speechworker.decode_phrases(payload)) == (b"P", texts)
    assert speechworker.read_message(stream) is None
