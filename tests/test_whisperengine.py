import os
import shutil
import sys
import wave
from pathlib import Path

import pytest

from Scrivlo import speechengine, whisperengine
from Scrivlo.phraserule import critical_words, words

DATA = Path(__file__).resolve().parent / "data"
LIBRARY = [
    "Client denied suicidal ideation.",
    "Client reported increased alcohol use",
    "Practised mindfulness of breathing",
    "Client reports improved sleep",
    "Session held by telephone",
]


def audio(name):
    path = DATA / name
    if name.endswith(".wav"):
        with wave.open(str(path)) as recording:
            return recording.readframes(recording.getnframes())
    return path.read_bytes()


def dictate(engine, name):
    engine.start()
    recording = audio(name)
    for begin in range(0, len(recording), 2880):
        engine.feed(recording[begin:begin + 2880])
    return engine.finish()


@pytest.fixture(scope="module")
def engine():
    made = whisperengine.WhisperEngine()
    made.set_phrases(LIBRARY)
    return made


@pytest.fixture
def model_copy(tmp_path):
    """A folder of links to the packaged model's files."""
    packaged = Path(whisperengine.packaged_model_folder())
    copy = tmp_path / "model"
    copy.mkdir()
    for name in whisperengine.PACKAGED_MODEL:
        os.symlink(str(packaged / name), str(copy / name))
    return copy


@pytest.mark.parametrize("name, said", [
    ("goforward.raw", "go forward ten meters"),
    ("denied-ideation.wav", "client denied suicidal ideation"),
])
def test_the_engine_writes_the_words_said(name, said):
    generic = whisperengine.WhisperEngine()
    assert words(dictate(generic, name)) == words(said)


def test_a_saved_phrase_said_comes_out_exactly_as_saved(engine):
    assert dictate(engine, "denied-ideation.wav") == "Client denied suicidal ideation."


@pytest.mark.parametrize("name, said", [
    ("decreased-alcohol.wav", "client reported decreased alcohol use"),
    ("poor-sleep.wav", "client reports poor sleep and low appetite"),
])
def test_speech_that_differs_from_a_phrase_is_not_written_as_it(engine, name, said):
    got = dictate(engine, name)
    assert got not in LIBRARY
    assert set(critical_words(words(got))) <= set(critical_words(words(said)))


def test_silence_and_an_abandoned_utterance_write_nothing(engine):
    engine.start()
    engine.feed(b"\0\0" * 16000 + b"\0")
    assert engine.finish() == ""
    engine.start()
    engine.feed(audio("goforward.raw"))
    engine.abandon()
    engine.start()
    assert engine.finish() == ""


def test_an_utterance_longer_than_a_window_is_written_in_full(engine):
    engine.start()
    engine.feed(audio("goforward.raw"))
    engine.feed(b"\0\0" * 16000 * 26)
    engine.feed(audio("denied-ideation.wav"))
    assert words(engine.finish()) == words("go forward ten meters client denied suicidal ideation")


@pytest.mark.parametrize("change, problem", [
    (None, None),
    ("alter model.bin", "speech model changed"),
    ("alter tokenizer.json", "speech model changed"),
    ("remove config.json", "no speech model"),
])
def test_the_packaged_model_is_checked_file_by_file(model_copy, change, problem):
    if change:
        action, name = change.split()
        target = model_copy / name
        content = target.read_bytes()
        target.unlink()
        if action == "alter":
            target.write_bytes(content[:-1] + bytes([content[-1] ^ 1]))
    assert whisperengine.model_problem(str(model_copy), whisperengine.PACKAGED_MODEL) == problem


def test_a_changed_packaged_model_is_refused_with_its_reason(model_copy, monkeypatch):
    (model_copy / "model.bin").unlink()
    shutil.copyfile(whisperengine.packaged_model_folder() + "/model.bin", str(model_copy / "model.bin"))
    with open(str(model_copy / "model.bin"), "r+b") as model:
        model.seek(1000)
        model.write(b"\xff")
    monkeypatch.delenv(whisperengine.MODEL_VARIABLE, raising=False)
    monkeypatch.setattr(whisperengine, "packaged_model_folder", lambda: str(model_copy))
    with pytest.raises(speechengine.Unavailable, match="^speech model changed$"):
        whisperengine.WhisperEngine()


def test_the_variable_names_another_model_folder(model_copy, tmp_path, monkeypatch):
    monkeypatch.setenv(whisperengine.MODEL_VARIABLE, str(model_copy))
    other = whisperengine.WhisperEngine()
    assert other.folder == str(model_copy)
    assert words(dictate(other, "goforward.raw")) == words("go forward ten meters")
    monkeypatch.setenv(whisperengine.MODEL_VARIABLE, str(tmp_path / "nowhere"))
    with pytest.raises(speechengine.Unavailable, match="^no speech model$"):
        whisperengine.WhisperEngine()


# faster-whisper installs on CPython 3.9 and newer only; below it the engine is PocketSphinx and
# this module holds no tests (rather than skipped ones, which fail under CI).
if sys.version_info < (3, 9):
    for _name in [name for name in globals() if name.startswith("test_")]:
        del globals()[_name]
