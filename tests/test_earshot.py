"""Dictation through the real capture path: PortAudio reading ALSA's default
device, which plays a recording, or SCRIVLO_DICTATION_FILE."""

import importlib
import json
import os
import subprocess
import sys
import time

import pytest

import speech_support as support
from Scrivlo.phraserule import distance
from speech_support import BLANK, BYTES_PER_SECOND
from tk_support import require_display

GO_FORWARD = "go forward ten meters"
LOADING = "loading speech engine".center(len(BLANK))
STOPPED = "speech engine stopped".center(len(BLANK))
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


# A first press that the next one in the same process follows warmed up.
WARM_UP = {"file": str(support.speech_dir() / "goforward.raw")}


def check_listened(press):
    assert press["background"] == "Red"
    assert press["indicator"] == BLANK
    # Every redraw while listening showed a green indicator, blank once the engine was loaded.
    assert press["redraws"] and all(redraw in (["Green", BLANK], ["Green", LOADING]) for redraw in press["redraws"])


def check_refused(report, stderr, reason, waited_for_engine=False):
    press, = report["presses"]
    assert press["text"] == ""
    assert press["indicator"].strip() == reason and len(press["indicator"]) == len(BLANK)
    assert press["background"] == "Red"
    # Refused before listening, or after waiting for the engine to load.
    assert press["redraws"] == [] or waited_for_engine and all(
        redraw == ["Green", LOADING] for redraw in press["redraws"])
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
@pytest.mark.parametrize("recording, text", [
    pytest.param(lambda speech: speech, GO_FORWARD, id="speech"),
    pytest.param(lambda speech: support.noise(3, 10), "", id="silence"),
])
def test_microphone(tmp_path, display, alsa, go_forward, recording, text):
    audio = recording(go_forward)
    infile = tmp_path / "microphone.raw"
    infile.write_bytes(audio)
    report, stderr = support.dictate([{}], home=support.alsa_home(tmp_path, infile), count_reads=True)
    press, = report["presses"]
    assert press["text"] == text
    check_listened(press)
    # Listening ended where the input did, not after waiting for more.
    read = report["frames_read"] * 2
    assert len(audio) <= read < len(audio) + BYTES_PER_SECOND // 4
    assert stderr == ""


@needs_engine
def test_length_limit_ends_endless_speech(tmp_path, display):
    # Hiss that sounds like speech throughout, played at the speed of speech: only the limit ends it.
    hiss = support.write_wav(tmp_path / "hiss.wav", support.noise(MAX_SECONDS + 8, 3000))
    report, stderr = support.dictate([WARM_UP, {"file": str(hiss), "paced": True}], workdir=tmp_path)
    press = report["presses"][1]
    check_listened(press)
    assert MAX_SECONDS <= press["seconds"] < MAX_SECONDS + 3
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
    check_refused(report, stderr, reason, waited_for_engine=bool(hide))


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
    # A tap of the key leaves the end to silence.
    report, _ = support.dictate([{"file": str(twice), "events": [[0.05, "release"]]}])
    assert [press["text"] for press in report["presses"]] == [GO_FORWARD]


# A library in which the recording goforward.raw says the last phrase, spelt otherwise than the
# engine spells it, mindfulness.wav the second, and poor-sleep.wav ("Client reports poor sleep and
# low appetite") none, though it shares most of its words with the first. PocketSphinx's generic
# model, the independent reading a phrase needs, knows no "mindfulness": that phrase is never
# confirmed, and what was heard is written.
LIBRARY = ["", "Client reports improved sleep", "Practised Mindfulness of Breathing.",
           "Session held by telephone", "Client denied suicidal ideation", "Go Forward Ten Meters."]
SAVED = "Go Forward Ten Meters."
MINDFULNESS = "Practised Mindfulness of Breathing."


def recording(name):
    return str(support.speech_dir() / name)


def unsteered(name):
    report, _ = support.dictate([{"file": recording(name)}])
    return report["presses"][0]["text"]


@needs_engine
@pytest.mark.parametrize("presses, expected", [
    pytest.param([{"phrases": LIBRARY}], SAVED, id="saved-phrase-as-stored"),
    pytest.param([{}], GO_FORWARD, id="no-source"),
    pytest.param([{"phrases": LIBRARY}, {"phrases": None}], GO_FORWARD, id="steering-turned-off"),
])
def test_saved_phrase_is_written_as_stored(display, presses, expected):
    presses = [dict(press, file=recording("goforward.raw")) for press in presses]
    report, stderr = support.dictate(presses, preload=True)
    assert report["presses"][-1]["text"] == expected
    assert stderr == ""


@needs_engine
def test_a_phrase_the_free_reading_cannot_confirm_is_not_written(display):
    report, stderr = support.dictate([{"file": recording("mindfulness.wav"), "phrases": LIBRARY}], preload=True)
    text = report["presses"][0]["text"]
    assert text and text != MINDFULNESS
    assert text == unsteered("mindfulness.wav")
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("name", ["poor-sleep.wav"])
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
    pytest.param([LIBRARY, [SAVED.lower()], LIBRARY], 4, id="spelling-changed-and-back"),
])
def test_steering_is_rebuilt_only_when_the_phrases_change(display, libraries, decoders):
    presses = [{"file": recording("goforward.raw"), "phrases": library} for library in libraries]
    report, stderr = support.dictate(presses, preload=True)
    assert report["decoders"] == decoders
    assert report["presses"][0]["text"] == SAVED
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("widget, text, cursor, inserted", [
    ("entry", "AB", 2, " go forward ten meters"),
    ("entry", "A1", 2, " go forward ten meters"),
    ("entry", "AB", 1, " go forward ten meters"),
    ("entry", "AB ", 3, "go forward ten meters"),
    ("entry", "AB", 0, "Go forward ten meters"),
    ("entry", "", 0, "Go forward ten meters"),
    ("entry", "AB,", 3, " go forward ten meters"),
    ("entry", "Mood low.", 9, " Go forward ten meters"),
    ("text", "x9", 2, " go forward ten meters"),
    ("text", "x9\n", "2.0", "Go forward ten meters"),
    ("button", "", 0, GO_FORWARD),
])
def test_text_joins_what_precedes_the_cursor(display, widget, text, cursor, inserted):
    press = {"file": recording("goforward.raw"), "focus": {"widget": widget, "text": text, "cursor": cursor}}
    report, stderr = support.dictate([press])
    assert report["presses"][0]["text"] == inserted
    assert stderr == ""


# Speech, a pause that a tap's trailing silence ends, the same speech again, then quiet.
PAUSED = [("speech", 2.8), ("pause", 1.5), ("speech", 2.8), ("pause", 3.0)]


def paused_speech(go_forward):
    return b"".join(go_forward if kind == "speech" else support.noise(seconds, 10) for kind, seconds in PAUSED)


@needs_engine
@pytest.mark.parametrize("events, text, released_at", [
    pytest.param([[0.1, "release"]], GO_FORWARD, None, id="tap-ends-at-silence"),
    pytest.param([[7.5, "release"]], GO_FORWARD + " " + GO_FORWARD, 7.5, id="hold-ends-at-release"),
    pytest.param([[1.0, "repeat"], [4.0, "repeat"], [7.5, "release"]], GO_FORWARD + " " + GO_FORWARD, 7.5,
                 id="key-repeat-is-no-release"),
])
def test_hold_to_talk_ends_at_release(tmp_path, display, go_forward, events, text, released_at):
    speech = support.write_wav(tmp_path / "paused.wav", paused_speech(go_forward))
    # Key events go to the window that has the focus.
    press = {"file": str(speech), "paced": True, "events": events,
             "focus": {"widget": "entry", "text": "", "cursor": 0}}
    report, stderr = support.dictate([WARM_UP, press], workdir=tmp_path)
    result = report["presses"][1]
    assert result["text"].lower() == text
    check_listened(result)
    recorded = sum(seconds for _, seconds in PAUSED)
    if released_at is None:
        # The silence after the first sentence ended it, long before the recording did.
        assert result["seconds"] < 2.8 + 1.5 + 1.0
    else:
        # Released 2.5 s before the recording ends: the text follows the release, not the end of input.
        assert result["after_release"] < 1.0 and result["seconds"] < recorded
    assert stderr == ""


@needs_engine
def test_keys_typed_while_listening_land_where_they_are_typed(tmp_path, display):
    press = {"file": recording("goforward.raw"), "paced": True, "events": [[0.5, "type"], [1.0, "type"]],
             "focus": {"widget": "entry", "text": "", "cursor": 0}}
    report, stderr = support.dictate([press], workdir=tmp_path)
    result, = report["presses"]
    # Typed before the text was ready, the keys come first, and the text is joined to them.
    assert (result["text"], result["widget"]) == (" go forward ten meters", "xx go forward ten meters")
    assert stderr == ""


@needs_engine
def test_press_during_a_dictation_is_ignored(tmp_path, display):
    press = {"file": recording("goforward.raw"), "paced": True, "events": [[0.5, "press"], [1.5, "press"]],
             "focus": {"widget": "entry", "text": "", "cursor": 0}}
    report, stderr = support.dictate([press], workdir=tmp_path)
    result, = report["presses"]
    assert result["nested"] == ["", ""]
    assert result["widget"] == "Go forward ten meters"
    check_listened(result)
    assert stderr == ""


@needs_engine
@pytest.mark.parametrize("fault, limits", [
    pytest.param("kill", {}, id="dies"),
    # Frozen: no answer within the time allowed after the end of the input.
    pytest.param("freeze", {"_ANSWER_SECONDS": 2}, id="hangs"),
])
def test_worker_that_stops_is_reported_and_restarted(tmp_path, display, fault, limits):
    stopped = {"file": recording("goforward.raw"), "paced": True, "events": [[1.0, fault]]}
    # After a first press, so that the fault strikes a loaded engine.
    report, stderr = support.dictate([WARM_UP, stopped, {"file": recording("goforward.raw")}], workdir=tmp_path,
                                     limits=limits)
    first, second = report["presses"][1:]
    assert (first["text"], first["indicator"], first["background"]) == ("", STOPPED, "Red")
    assert first["seconds"] < 2.8 + 2 + 3
    assert second["text"] == GO_FORWARD
    assert stderr == ""


WORKER_OF_A_LOCKED_APP = """
import sys, time
from Scrivlo import earshot, lock
held = lock.FolderLock(sys.argv[1])
earshot.preload().join()
print(earshot._worker._process.pid, flush=True)
time.sleep(60)
"""


@needs_engine
def test_worker_ends_with_the_application_and_never_holds_its_lock(tmp_path):
    from Scrivlo import lock

    app = subprocess.Popen([sys.executable, "-c", WORKER_OF_A_LOCKED_APP, str(tmp_path)], env=support.child_env(),
                           stdout=subprocess.PIPE, universal_newlines=True)
    try:
        worker = int(app.stdout.readline())
        held = {os.path.realpath(os.path.join("/proc", str(worker), "fd", name))
                for name in os.listdir("/proc/{}/fd".format(worker))}
        assert str(tmp_path / lock.LOCK_NAME) not in held
    finally:
        app.kill()
        app.wait()
        app.stdout.close()
    deadline = time.monotonic() + 5
    while os.path.exists("/proc/{}".format(worker)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists("/proc/{}".format(worker))
    lock.FolderLock(str(tmp_path)).release()


@needs_engine
@pytest.mark.parametrize("effect", [
    # The sound's mean lies far from a desk microphone's: through a telephone's band, or muffled.
    pytest.param(["sinc", "300-3400"], id="telephone"),
    pytest.param(["sinc", "-2500"], id="muffled"),
])
def test_first_press_is_as_accurate_as_the_second(tmp_path, display, go_forward, effect):
    changed = tmp_path / "changed.raw"
    raw = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1"]
    subprocess.run(["sox"] + raw + ["-", "-t", "raw", str(changed)] + effect, input=go_forward, check=True)
    report, stderr = support.dictate([{"file": str(changed)}] * 2, workdir=tmp_path)
    first, second = (distance(GO_FORWARD.split(), press["text"].split()) for press in report["presses"])
    assert first <= second
    assert stderr == ""


HEARTBEAT = """
import json, os, sys, time, tkinter
from Scrivlo import earshot
root = tkinter.Tk()
gaps, last = [], [time.monotonic()]
def beat():
    now = time.monotonic()
    gaps.append(now - last[0])
    last[0] = now
    root.after(10, beat)
beat()
earshot.set_phrase_source(lambda: ["Go Forward Ten Meters.", "Client reports improved sleep"])
loading = earshot.preload()
done = []
def press():
    os.environ["SCRIVLO_DICTATION_FILE"] = sys.argv[1]
    done.append(earshot.SpeechRecognizer().transcription(tkinter.Label(root), root))
    root.quit()
root.after(0, press)
root.mainloop()
print(json.dumps({"text": done[0], "longest": max(gaps[1:])}))
"""


@needs_engine
def test_window_keeps_running_while_the_engine_loads_and_decodes(display):
    output = subprocess.check_output([sys.executable, "-c", HEARTBEAT, recording("goforward.raw")],
                                     env=support.child_env(), universal_newlines=True)
    result = json.loads(output)
    assert result["text"] == SAVED
    # The load, the phrase model's build and the decoding took seconds; the Tk thread never waited long.
    assert result["longest"] < 0.25


@pytest.mark.parametrize("widget, before, edit, same_widget, after", [
    pytest.param("entry", "Mood low.", None, True, "Mood low.", id="entry-removed"),
    pytest.param("text", "Mood low.\n", None, True, "Mood low.\n", id="text-removed"),
    # The clinician changed the dictated text, or typed before it: nothing of it is taken away.
    pytest.param("entry", "Mood low.", lambda field: field.insert(13, "very "), True,
                 "Mood low. Go very forward ten meters", id="changed-kept"),
    pytest.param("text", "Mood low.\n", lambda field: field.insert("2.0", "Seen. "), True,
                 "Mood low.\nSeen. Go forward ten meters", id="moved-kept"),
    pytest.param("entry", "Mood low.", None, False, "Mood low. Go forward ten meters", id="other-widget-kept"),
])
def test_scratch_that_removes_only_the_last_dictation_unchanged(display, widget, before, edit, same_widget,
                                                                 after):
    import tkinter
    from Scrivlo import earshot

    root = tkinter.Tk()
    try:
        make = tkinter.Entry if widget == "entry" else tkinter.Text
        field, other = make(root), make(root)
        for each in (field, other):
            each.insert("end", before)
        inserted = earshot._inserted(GO_FORWARD, field)
        field.insert("insert", inserted)  # as the panel inserts what the recogniser returns
        if edit is not None:
            edit(field)
        assert earshot._inserted("scratch that", field if same_widget else other) == ""
        assert (field.get() if widget == "entry" else field.get("1.0", "end -1c")) == after
    finally:
        root.destroy()
