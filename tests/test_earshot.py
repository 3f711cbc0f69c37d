"""Dictation through the real capture path: PortAudio reading ALSA's default
device, which plays a recording, or SCRIVLO_DICTATION_FILE."""

import importlib
import json
import subprocess
import sys

import pytest

import speech_support as support
from speech_support import BLANK, BYTES_PER_SECOND
from tk_support import require_display

GO_FORWARD = "go forward ten meters"
MAX_SECONDS = 12


def importable(name):
    try:
        importlib.import_module(name)
    except (ImportError, OSError):  # sounddevice raises OSError without PortAudio
        return False
    return True


needs_engine = pytest.mark.skipif(not importable("pocketsphinx"),
                                  reason="pocketsphinx is not installed for this interpreter")


@pytest.fixture(scope="module")
def display():
    require_display()


@pytest.fixture
def alsa():
    if not sys.platform.startswith("linux"):
        pytest.skip("the capture tests drive ALSA")
    if not importable("sounddevice"):
        pytest.skip("sounddevice or the PortAudio library is missing")


@pytest.fixture(scope="module")
def go_forward():
    return (support.speech_dir() / "goforward.raw").read_bytes()


def check_listened(press):
    assert press["background"] == "Red"
    assert press["indicator"] == BLANK
    # Every redraw while listening showed a green, blank indicator.
    assert press["redraws"] and all(redraw == ["Green", BLANK] for redraw in press["redraws"])


def check_refused(report, stderr, reason):
    press, = report["presses"]
    assert press["text"] == ""
    assert press["indicator"].strip() == reason and len(press["indicator"]) == len(BLANK)
    assert press["background"] == "Red"
    assert press["redraws"] == []
    assert stderr == ""


def test_import_needs_neither_engine_nor_audio():
    probe = ("import json, sys\n"
             "names = {}\n"
             "exec('from Scrivlo.earshot import *', names)\n"
             "print(json.dumps([sorted(set(names) - {'__builtins__'}),\n"
             "                  sorted({'pocketsphinx', 'sounddevice'} & set(sys.modules))]))\n")
    output = subprocess.check_output([sys.executable, "-c", probe], env=support.child_env(),
                                     universal_newlines=True)
    assert json.loads(output) == [["SpeechRecognizer", "preload", "set_phrase_source"], []]


@needs_engine
@pytest.mark.parametrize("recording, text, stop", [
    pytest.param(lambda speech: speech, GO_FORWARD, len, id="speech"),
    pytest.param(lambda speech: support.noise(3, 10), "", len, id="silence"),
    # Hiss that sounds like speech throughout: only the length limit ends it.
    pytest.param(lambda speech: support.noise(MAX_SECONDS + 8, 3000), None,
                 lambda audio: MAX_SECONDS * BYTES_PER_SECOND, id="endless"),
])
def test_microphone(tmp_path, display, alsa, go_forward, recording, text, stop):
    audio = recording(go_forward)
    infile = tmp_path / "microphone.raw"
    infile.write_bytes(audio)
    report, stderr = support.dictate([{}], home=support.alsa_home(tmp_path, infile), count_reads=True)
    press, = report["presses"]
    if text is not None:
        assert press["text"] == text
    check_listened(press)
    # Listening ended where the input did (or at the limit), not after
    # waiting for a second of silence.
    read = report["frames_read"] * 2
    assert stop(audio) <= read < stop(audio) + BYTES_PER_SECOND // 4
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("recorded, remove_after_audio_init, hide, reason", [
    pytest.param(False, False, (), "no microphone", id="no-device"),
    pytest.param(True, True, (), "audio error", id="device-fails-to-open"),
    pytest.param(True, False, ("sounddevice",), "no audio library", id="no-sounddevice"),
])
def test_microphone_unavailable(tmp_path, display, alsa, go_forward, recorded, remove_after_audio_init,
                                hide, reason):
    infile = tmp_path / "microphone.raw"
    if recorded:
        infile.write_bytes(go_forward)
    report, stderr = support.dictate([{}], home=support.alsa_home(tmp_path, infile), hide=hide,
                                     remove_after_audio_init=infile if remove_after_audio_init else None)
    check_refused(report, stderr, reason)


@pytest.mark.parametrize("make_file, hide, reason", [
    pytest.param(lambda tmp_path, speech: tmp_path / "missing.wav", (), "no dictation file",
                 marks=needs_engine, id="missing-file"),
    pytest.param(lambda tmp_path, speech: support.write_wav(tmp_path / "phone.wav", speech, rate=8000),
                 (), "bad dictation file", marks=needs_engine, id="wrong-rate"),
    pytest.param(lambda tmp_path, speech: support.write_wav(tmp_path / "speech.wav", speech),
                 ("pocketsphinx",), "no speech engine", id="no-engine"),
])
def test_dictation_unavailable(tmp_path, display, go_forward, make_file, hide, reason):
    path = make_file(tmp_path, go_forward)
    report, stderr = support.dictate([{"file": str(path)}], hide=hide)
    check_refused(report, stderr, reason)


@needs_engine
def test_dictation_files_share_one_decoder(tmp_path, display, go_forward):
    wav = support.write_wav(tmp_path / "speech.wav", go_forward)
    raw = tmp_path / "speech.raw"
    raw.write_bytes(go_forward)
    left_by_failure = "no microphone".center(len(BLANK))
    report, stderr = support.dictate([{"file": str(wav), "text": left_by_failure}, {"file": str(raw)}])
    for press in report["presses"]:
        assert press["text"] == GO_FORWARD
        check_listened(press)
    assert report["decoders"] == 1
    assert stderr == ""


@needs_engine
def test_second_of_silence_ends_the_utterance(tmp_path, display, go_forward):
    twice = tmp_path / "twice.raw"
    twice.write_bytes(go_forward + support.noise(2, 10) + go_forward)
    report, _ = support.dictate([{"file": str(twice)}])
    assert [press["text"] for press in report["presses"]] == [GO_FORWARD]


# A library in which the recording mindfulness.wav says the second phrase and
# poor-sleep.wav ("Client reports poor sleep and low appetite") says none,
# though it shares most of its words with the first.
LIBRARY = ["", "Client reports improved sleep", "Practised Mindfulness of Breathing.",
           "Session held by telephone", "Client denied suicidal ideation"]
MINDFULNESS = "Practised Mindfulness of Breathing."


def recording(name):
    return str(support.speech_dir() / name)


def unsteered(name):
    report, _ = support.dictate([{"file": recording(name)}])
    return report["presses"][0]["text"]


@needs_engine
@pytest.mark.parametrize("presses, expected", [
    pytest.param([{"phrases": LIBRARY}], MINDFULNESS, id="saved-phrase-as-stored"),
    pytest.param([{}], None, id="no-source"),
    pytest.param([{"phrases": LIBRARY}, {"phrases": None}], None, id="steering-turned-off"),
])
def test_saved_phrase_is_written_as_stored(display, presses, expected):
    presses = [dict(press, file=recording("mindfulness.wav")) for press in presses]
    report, stderr = support.dictate(presses, preload=True)
    text = report["presses"][-1]["text"]
    if expected is None:
        # Without steering the generic model has neither "practised" nor
        # "mindfulness" and writes something else.
        assert text and text != MINDFULNESS and "mindfulness" not in text.lower()
    else:
        assert text == expected
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("name", ["poor-sleep.wav", "goforward.raw"])
def test_other_speech_is_written_as_without_steering(display, name):
    report, stderr = support.dictate([{"file": recording(name), "phrases": LIBRARY}], preload=True)
    text = report["presses"][0]["text"]
    assert text not in LIBRARY
    assert text == unsteered(name)
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("libraries, decoders", [
    # One generic decoder and one steering decoder, built by the preload.
    pytest.param([LIBRARY, list(reversed(LIBRARY)), LIBRARY + LIBRARY[1:2]], 2, id="unchanged"),
    pytest.param([LIBRARY, LIBRARY + ["Crisis numbers provided"], LIBRARY + ["Crisis numbers provided"]], 3,
                 id="one-change"),
    pytest.param([LIBRARY, [MINDFULNESS.lower()], LIBRARY], 4, id="spelling-changed-and-back"),
])
def test_steering_is_rebuilt_only_when_the_phrases_change(display, libraries, decoders):
    presses = [{"file": recording("mindfulness.wav"), "phrases": library} for library in libraries]
    report, stderr = support.dictate(presses, preload=True)
    assert report["decoders"] == decoders
    assert report["presses"][0]["text"] == MINDFULNESS
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("widget, text, cursor, space", [
    ("entry", "AB", 2, True),
    ("entry", "A1", 2, True),
    ("entry", "AB", 1, True),
    ("entry", "AB ", 3, False),
    ("entry", "AB", 0, False),
    ("entry", "", 0, False),
    ("entry", "AB,", 3, False),
    ("text", "x9", 2, True),
    ("text", "x9\n", 0, False),
    ("button", "", 0, False),
])
def test_leading_space_after_a_letter_or_digit(display, go_forward, widget, text, cursor, space):
    press = {"file": recording("goforward.raw"), "focus": {"widget": widget, "text": text, "cursor": cursor}}
    report, stderr = support.dictate([press])
    assert report["presses"][0]["text"] == (" " if space else "") + GO_FORWARD
    assert stderr == ""
