"""SIGKILL a process that types into a note whose drafts are kept, and check the draft on disk after each kill.

Run from any folder where the source tree's Scrivlo/ does not shadow the installed package (the soak
starts an Xvfb for each of its lanes; the tests run it on their display):

    python draft_kills.py soak [KILLS] [MODE]   random kills; print the tally

MODE "keeper" (the default) types at a typist's pace, with pauses, at the keeper's real delays; "busy"
types every few milliseconds into a note of 300,000 characters with a keeper that saves after each
keystroke, so that many kills fall in a save; "none" types without a keeper, the control, whose kills
must show lost drafts. The commands "child" and "lane" are the processes that the harness starts.

The child types the prefixes of TEXT, one or a few characters at a time, into a NotePane with a keeper
installed, and prints "T LENGTH MONOTONIC" after each keystroke and "B LENGTH" / "D LENGTH" around each
save of the draft. So after a kill, the draft on disk must hold a prefix of TEXT whose length is that of
the last finished save or of a save under way (never a torn or an older record), and, once the keeper's
longest wait (LONGEST_MS, at least half a second) has passed since the last keystroke, the text as
last typed.
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

from Scrivlo import drafts, ledgerbox
from store_support import new_store_folder

TEXT = " ".join("word{}".format(at) for at in range(200000))
HEADER = {"client": "Client K", "date": "2026-12-25", "session_type": "Follow-up session"}
TEMP_PREFIX = ".ledgerbox-"


def say(text):
    # One unbuffered write per line: a kill never leaves a line in a buffer.
    os.write(1, (text + "\n").encode())


# mode -> whether a keeper runs, its delays (None: the module's own), the range of gaps between
# keystrokes (s), and the length of the text the note starts with.
MODES = {
    "keeper": (True, None, (0.02, 0.15), 0),
    "busy": (True, [1, 1, 1000], (0.001, 0.004), 300000),
    "none": (False, None, (0.02, 0.15), 0),
}


def delays_of(mode):
    return MODES[mode][1] or [drafts.QUIET_MS, drafts.LONGEST_MS, drafts.SWEEP_MS]


def longest_wait(delays):
    """The time after the last keystroke from which the draft must hold the text as last typed; never
    less than half a second, which a save of a long note and a loaded machine may take."""
    return max(delays[1] / 1000, 0.5)


def child(root_folder, mode, delays, typing_seconds, seed):
    """Type for typing_seconds, then wait to be killed."""
    import tkinter
    from note_support import StandInApp

    ledgerbox.ROOTDIR = root_folder
    drafts.QUIET_MS, drafts.LONGEST_MS, drafts.SWEEP_MS = delays
    saving = ledgerbox.save

    def announced_save(name, record, *arguments):
        say("B {}".format(len(record["text"])))
        saving(name, record, *arguments)
        say("D {}".format(len(record["text"])))
    ledgerbox.save = announced_save

    rng = random.Random(seed)
    root = tkinter.Tk()
    app = StandInApp(root)
    app.header.set(HEADER)
    app.note.text.edit_modified(False)
    keeper, _, gaps, start = MODES[mode]
    app.note.show("", TEXT[:start])
    if keeper:
        drafts.install(app)
    app.note.text.focus_force()
    root.update()
    typed = [start]
    stop_at = time.monotonic() + typing_seconds

    def keystroke():
        if time.monotonic() >= stop_at:
            return
        typed[0] += rng.randint(1, 3)
        app.note.text.insert("end-1c", TEXT[len(app.note.content()):typed[0]])
        app.note.text.event_generate("<KeyRelease>", keysym="a")
        say("T {} {:.6f}".format(typed[0], time.monotonic()))
        # Mostly a typist's gaps, now and then a pause to think, longer than the keeper's quiet time.
        gap = rng.uniform(*gaps) if rng.random() > 0.08 else rng.uniform(0.5, 2) * delays[0] / 1000
        root.after(int(gap * 1000), keystroke)

    say("ready {:.6f}".format(time.monotonic()))
    root.after(0, keystroke)
    root.mainloop()


class Tally:
    COUNTS = ("kills", "last", "previous", "quiet", "in_save", "torn", "stale", "lost", "temps_left")

    def __init__(self, **counts):
        for name in self.COUNTS:
            setattr(self, name, counts.get(name, 0))
        self.problems = counts.get("problems", [])

    def fault(self, text):
        if len(self.problems) < 10:
            self.problems.append("kill {}: {}".format(self.kills, text))

    def add(self, other):
        for name in self.COUNTS:
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.problems += other.problems[:10 - len(self.problems)]

    def faults(self):
        return self.torn + self.stale + self.lost

    def __str__(self):
        return ("kills: {}\ndraft held the text as last typed: {}\ndraft held an earlier kept text: {}\n"
                "kills after the longest wait without a keystroke: {}\nkills during a save of the draft: {}\n"
                "torn drafts: {}\n"
                "drafts older than the last finished save: {}\nlost (the longest wait passed, text not kept): {}\n"
                "kills that left a temporary file: {}".format(
                    self.kills, self.last, self.previous, self.quiet, self.in_save, self.torn, self.stale, self.lost,
                    self.temps_left) + "".join("\n  " + problem for problem in self.problems))


def on_disk():
    """The length of the TEXT prefix that the draft holds (0 without a draft), or why it is torn."""
    try:
        record = ledgerbox.load(drafts.NAME, drafts.FOLDER)
    except Exception as error:
        return None, "unreadable: {}: {}".format(type(error).__name__, error)
    if record is False:
        return 0, None
    if not drafts.is_draft(record) or record["header"] != HEADER or record["text"] != TEXT[:len(record["text"])]:
        return None, "not a draft of the typed text: {!r:.80}".format(record)
    return len(record["text"]), None


def judge(tally, lines, killed_at, longest):
    """Count what one kill left, from the child's lines and the draft on disk."""
    last_typed, last_key_at, finished, under_way = 0, None, 0, set()
    for line in lines:
        fields = line.split()
        if fields[0] == "T":
            last_typed, last_key_at = int(fields[1]), float(fields[2])
        elif fields[0] == "B":
            under_way.add(int(fields[1]))
        elif fields[0] == "D":
            finished, under_way = int(fields[1]), set()
    held, torn = on_disk()
    quiet = last_key_at is not None and killed_at - last_key_at >= longest
    tally.quiet += quiet
    tally.in_save += bool(under_way)
    if torn:
        tally.torn += 1
        tally.fault(torn)
        return
    if held not in under_way | {finished}:
        tally.stale += 1
        tally.fault("the draft holds {} characters; saves finished {}, under way {}".format(
            held, finished, sorted(under_way)))
    if held == last_typed:
        tally.last += 1
    else:
        tally.previous += 1
        if quiet:
            tally.lost += 1
            tally.fault("{:.2f} s after the last keystroke the draft holds {} of {} characters".format(
                killed_at - last_key_at, held, last_typed))


def clear_store(root_folder, tally):
    """Remove the draft and the temporary files a killed save left, so that each kill is judged alone."""
    cache = os.path.join(root_folder, "cache")
    left = [name for name in os.listdir(cache) if name.startswith(TEMP_PREFIX)]
    tally.temps_left += bool(left)
    for name in left:
        os.remove(os.path.join(cache, name))
    ledgerbox.delete(drafts.NAME, drafts.FOLDER)


def kill_once(tally, root_folder, mode, delays, typing_seconds, kill_after, seed):
    """Start a typing child, SIGKILL it kill_after seconds after it is ready, and judge the draft."""
    clear_store(root_folder, tally)
    child_process = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "child", root_folder, mode, json.dumps(delays),
         str(typing_seconds), str(seed)], stdout=subprocess.PIPE, universal_newlines=True)
    lines = []
    try:
        ready = child_process.stdout.readline().split()
        assert ready and ready[0] == "ready", "the typing child did not start: {!r}".format(ready)
        # Read while the child types, so that a full pipe never holds it up.
        reader = threading.Thread(target=lambda: lines.extend(line.strip() for line in child_process.stdout))
        reader.start()
        time.sleep(max(0, float(ready[1]) + kill_after - time.monotonic()))
        killed_at = time.monotonic()
        child_process.send_signal(signal.SIGKILL)
        child_process.wait()
        reader.join()
    finally:
        if child_process.poll() is None:
            child_process.kill()
            child_process.wait()
        child_process.stdout.close()
    assert child_process.returncode == -signal.SIGKILL, \
        "the typing child ended by itself ({}): {}".format(child_process.returncode, lines[-3:])
    tally.kills += 1
    judge(tally, lines, killed_at, longest_wait(delays))


def scratch_store():
    root_folder = new_store_folder()
    ledgerbox.ROOTDIR = root_folder
    return root_folder


def run_kills(plan, mode="keeper", delays=None):
    """Kill a typing child once per (typing_seconds, kill_after) of plan; return the tally."""
    delays = delays or delays_of(mode)
    saved_root = ledgerbox.ROOTDIR
    root_folder = scratch_store()
    tally = Tally()
    try:
        for typing_seconds, kill_after in plan:
            kill_once(tally, root_folder, mode, delays, typing_seconds, kill_after, random.randrange(10 ** 9))
    finally:
        ledgerbox.ROOTDIR = saved_root
        shutil.rmtree(root_folder)
    return tally


def random_plan(kills, rng, longest_seconds, during_typing):
    """Typing of up to 1.6 times the longest wait, killed at a moment during it, or (unless during_typing)
    up to 1.6 times the longest wait after it."""
    plan = []
    for _ in range(kills):
        typing_seconds = rng.uniform(0, 1.6 * longest_seconds)
        plan.append((typing_seconds, rng.uniform(0, typing_seconds + (0 if during_typing else 1.6 * longest_seconds))))
    return plan


def lane(kills, mode):
    # The busy typist is there to be killed in its saves, which stop with its typing.
    plan = random_plan(kills, random.Random(), longest_wait(delays_of(mode)) if mode != "busy" else 1.6,
                       during_typing=mode == "busy")
    tally = run_kills(plan, mode)
    print(json.dumps(vars(tally)))


def private_display():
    """Start an Xvfb of its own; return it and its display name."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten",
                               "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        assert chunk, "Xvfb did not start"
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


def soak(kills=100, mode="keeper", lanes=None):
    """The kills in parallel lanes, each with its own store; exit status 1 when a draft was torn or lost
    (for the control: when none was lost)."""
    started = time.monotonic()
    lanes = lanes or max(1, min(4, (os.cpu_count() or 1) // 2))
    shares = [share for share in (kills // lanes + (at < kills % lanes) for at in range(lanes)) if share]
    # A display for each lane: key events go to the window that has the focus, and typists on one
    # display would take it from each other, so that their keys reach no keeper.
    displays = [private_display() for _ in shares]
    tally = Tally()
    try:
        children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "lane", str(share), mode],
                                     stdout=subprocess.PIPE, universal_newlines=True,
                                     env=dict(os.environ, DISPLAY=display))
                    for share, (_, display) in zip(shares, displays)]
        for lane_process in children:
            out = lane_process.communicate()[0]
            assert lane_process.returncode == 0, "a kill lane failed ({}): {}".format(lane_process.returncode, out)
            tally.add(Tally(**json.loads(out.splitlines()[-1])))
    finally:
        for server, _ in displays:
            server.terminate()
            server.wait()
    print("mode: {}, keeper delays {} / {} / {} ms, {:.0f} s".format(mode, *delays_of(mode),
                                                                     time.monotonic() - started))
    print(tally)
    if mode == "none":
        return 0 if tally.lost else 1
    return 0 if tally.faults() == 0 else 1


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "child":
        child(arguments[0], arguments[1], json.loads(arguments[2]), float(arguments[3]), int(arguments[4]))
    elif command == "lane":
        lane(int(arguments[0]), arguments[1])
    elif command == "soak":
        sys.exit(soak(int(arguments[0]) if arguments else 100, *arguments[1:2]))
    else:
        sys.exit(__doc__)
