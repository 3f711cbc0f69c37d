"""The store's reliability harnesses, shared by tests/test_store_reliability.py and the scripts.

Run from any folder where the source tree's Scrivlo/ does not shadow the installed package:

    python reliability_support.py soak [KILLS] [store|in-place]   SIGKILL savers, print the tally
    python reliability_support.py leaks [CYCLES]                   growth of save/load/delete cycles

The other commands (serve, lane, fault) are the child processes that the harnesses start.
"""
import collections
import ctypes
import gc
import json
import os
import pickle
import random
import shutil
import signal
import subprocess
import sys
import time

from Scrivlo import ledgerbox
from store_support import LABELS, RECORD_FOLDERS as FOLDERS, new_store_folder, resident_bytes

TEMP_PREFIX, TEMP_SUFFIX = ".ledgerbox-", ".tmp"


def library(phrases):
    """A descriptor library: every label maps to `phrases` distinct short strings."""
    return {label: ["%s: phrase number %d" % (label, at) for at in range(phrases)] for label in LABELS}


_bodies = None


def record_bodies():
    """name -> (folder, body) of the records the kill harness saves; a record holds (generation, body)."""
    global _bodies
    if _bodies is None:
        _bodies = collections.OrderedDict([
            ("Intake", (0, ["Focus of Session", "anxiety"])),
            ("Review", (0, library(2000))),
            ("Descriptors", (1, library(100000))),
            ("cache", (2, {"x": {"a": 1}, "recent": ["phrase %d" % at for at in range(200)]})),
        ])
    return _bodies


def record_path(root, name, folder):
    return os.path.join(root, FOLDERS[folder], name + ".pkl")


def save_with_store(name, folder, contents):
    ledgerbox.save(name, contents, True, folder)


def save_in_place(name, folder, contents):
    """The control: the naive writer that truncates the record and writes it where it lies."""
    with open(record_path(ledgerbox.ROOTDIR, name, folder), "wb") as file:
        pickle.dump(contents, file)


WRITERS = {"store": save_with_store, "in-place": save_in_place}


def say(text):
    # One unbuffered write per line: a SIGKILL never leaves half a line or a line held in a buffer.
    os.write(1, (text + "\n").encode())


def save_forever(write, generation):
    while True:
        for name, (folder, body) in record_bodies().items():
            say("B %s %d" % (name, generation))
            write(name, folder, (generation, body))
            say("D %s %d" % (name, generation))
        generation += 1


def serve(root, writer):
    """Fork one saver per line read from stdin, so that no kill pays for start-up and building the records.

    Prints "ready SECONDS" (one round of saves) once generation 0 of every record is written; then
    each saver prints "worker PID" and its own lines, and the server "end STATUS" once it has died.
    """
    ledgerbox.ROOTDIR = root
    write = WRITERS[writer]
    bodies = record_bodies()
    started = time.monotonic()
    for name, (folder, body) in bodies.items():
        write(name, folder, (0, body))
    say("ready %f" % (time.monotonic() - started))
    for line in sys.stdin:
        worker = os.fork()
        if worker == 0:
            try:
                # The saver names itself: a line from the server could come after the saver's first.
                say("worker %d" % os.getpid())
                save_forever(write, int(line))
            finally:
                os._exit(1)
        say("end %d" % os.waitpid(worker, 0)[1])


class Tally:
    """What the kills did to the records; `problems` keeps the first few faults found, for messages."""

    COUNTS = ("kills", "survived", "corrupt", "temps_left", "strays")

    def __init__(self, **counts):
        for name in self.COUNTS:
            setattr(self, name, counts.get(name, 0))
        self.problems = counts.get("problems", [])

    def fault(self, text):
        if len(self.problems) < 10:
            self.problems.append("kill %d: %s" % (self.kills, text))

    def add(self, other):
        for name in self.COUNTS:
            setattr(self, name, getattr(self, name) + getattr(other, name))
        self.problems += other.problems[:10 - len(self.problems)]

    def __str__(self):
        return ("kills survived: %d of %d\ncorrupt records: %d\nkills that left a temporary file: %d\n"
                "stray files (not a record, or left after init): %d"
                % (self.survived, self.kills, self.corrupt, self.temps_left, self.strays)
                + "".join("\n  " + problem for problem in self.problems))


def accepted_generations(lines, on_disk):
    """name -> the generations a record may hold after the saver that wrote `lines` was killed."""
    accepted = {name: {generation} for name, generation in on_disk.items()}
    for line in lines:
        event, name, generation = line.split()
        if event == "B":
            accepted[name] = accepted[name] | {int(generation)}
        else:
            accepted[name] = {int(generation)}
    return accepted


def unexpected_files(folder, worker):
    """The files of a record folder that are no record, and whether any is the worker's temporary file."""
    records = {name + ".pkl" for name, (at, _) in record_bodies().items() if at == folder}
    extra = set(os.listdir(os.path.join(ledgerbox.ROOTDIR, FOLDERS[folder]))) - records
    own_temp = TEMP_PREFIX + "%d-" % worker
    temps = {name for name in extra if name.startswith(own_temp) and name.endswith(TEMP_SUFFIX)}
    return sorted(extra - temps), bool(temps)


def check_after_kill(tally, worker, accepted, on_disk):
    """Check every record and folder after a kill, then run init; returns whether all was well."""
    faults_before = tally.corrupt + tally.strays
    for name, (folder, body) in record_bodies().items():
        try:
            loaded = ledgerbox.load(name, folder)
        except Exception as error:
            loaded = error
        if isinstance(loaded, tuple) and len(loaded) == 2 and loaded[0] in accepted[name] and loaded[1] == body:
            on_disk[name] = loaded[0]
            continue
        tally.corrupt += 1
        tally.fault("%s holds neither generation %s: %.80r" % (name, sorted(accepted[name]), loaded))
        # Rewrite it whole, so that the next kill is judged on its own.
        on_disk[name] = -tally.kills
        ledgerbox.save(name, (on_disk[name], body), True, folder)
    left = False
    for folder, folder_name in enumerate(FOLDERS):
        strays, temps = unexpected_files(folder, worker)
        left = left or temps
        tally.strays += len(strays)
        if strays:
            tally.fault("%s holds %s" % (folder_name, strays))
    tally.temps_left += left
    templates = sorted(name for name, (folder, _) in record_bodies().items() if folder == 0)
    if sorted(ledgerbox.saved_templates()) != templates:
        tally.strays += 1
        tally.fault("saved_templates() is %s" % ledgerbox.saved_templates())
    ledgerbox.init()
    for folder, folder_name in enumerate(FOLDERS):
        strays, temps = unexpected_files(folder, worker)
        tally.strays += len(strays) + temps
        if strays or temps:
            tally.fault("%s holds %s after init" % (folder_name, strays or "the temporary file"))
    return tally.corrupt + tally.strays == faults_before


def kill_savers(writer, kills, rng):
    """SIGKILL a saver `kills` times at a random moment of its round of saves; check after each kill.

    Works in a scratch store (see scratch_store), which init() cleans too.
    """
    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", ledgerbox.ROOTDIR, writer],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True, bufsize=1)
    tally = Tally()
    running = None
    try:
        ready = server.stdout.readline().split()
        assert ready and ready[0] == "ready", "the saver server did not start: %r" % ready
        # A forked saver's first round runs slower than the server's (copy-on-write of the
        # records), so the kills span a little more than a round to reach its last writes.
        kill_window = 1.25 * float(ready[1])
        on_disk = {name: 0 for name in record_bodies()}
        while tally.kills < kills:
            tally.kills += 1
            server.stdin.write("%d\n" % (tally.kills * 10 ** 6))
            worker = running = int(server.stdout.readline().split()[1])
            lines = [server.stdout.readline().strip()]
            time.sleep(rng.uniform(0, kill_window))
            os.kill(worker, signal.SIGKILL)
            running = None
            while True:
                line = server.stdout.readline().strip()
                if line.startswith("end "):
                    break
                lines.append(line)
            status = int(line.split()[1])
            assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, \
                "the saver stopped by itself (status %d) after %s" % (status, lines[-3:])
            tally.survived += check_after_kill(tally, worker, accepted_generations(lines, on_disk), on_disk)
    finally:
        # A saver left running would block the server, and so its exit, for ever.
        if running is not None:
            os.kill(running, signal.SIGKILL)
        server.stdin.close()
        server.stdout.close()
        server.wait()
    return tally


def lane(kills, writer):
    root = scratch_store()
    try:
        tally = kill_savers(writer, kills, random.Random())
    finally:
        shutil.rmtree(root)
    print(json.dumps(vars(tally)))


def run_lanes(kills, writer, lanes=None):
    """kill_savers in parallel processes, each with its own store, which shares out the kills' waits."""
    lanes = lanes or max(1, min(4, (os.cpu_count() or 1) // 2))
    shares = [kills // lanes + (at < kills % lanes) for at in range(lanes)]
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "lane", str(share), writer],
                                 stdout=subprocess.PIPE, universal_newlines=True)
                for share in shares if share]
    tally = Tally()
    for child in children:
        out = child.communicate()[0]
        assert child.returncode == 0, "a kill lane failed (status %d): %s" % (child.returncode, out)
        tally.add(Tally(**json.loads(out.splitlines()[-1])))
    return tally


def fault_operations():
    """The operations the fault child runs, by name; each returns something JSON can print."""
    new = library(1000)
    return {
        "save": lambda: ledgerbox.save("Intake", new, True),
        "load": lambda: ledgerbox.load("Intake") == new,
    }


def inject_faults(root, operation, faults):
    """Run one store operation with libfiu failure points enabled; print its outcome as JSON.

    Needs libfiu's POSIX preload library in LD_PRELOAD. The points are enabled only around the
    operation, so that the interpreter's own start-up and the report are not disturbed.
    """
    fiu = ctypes.CDLL("libfiu.so.0")
    fiu.fiu_enable.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint]
    fiu.fiu_disable.argtypes = [ctypes.c_char_p]
    fiu.fiu_init(0)
    ledgerbox.ROOTDIR = root
    run = fault_operations()[operation]
    outcome = {}
    for point, code in faults:
        # With a failinfo, the preload library fails the call with that errno.
        fiu.fiu_enable(point.encode(), 1, code, 0)
    try:
        outcome["result"] = run()
    except OSError as error:
        outcome["error"] = [type(error).__name__, error.errno, error.filename, error.filename2]
    finally:
        for point, _ in faults:
            fiu.fiu_disable(point.encode())
    print(json.dumps(outcome))


class MallocInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
if hasattr(libc, "mallinfo2"):
    libc.mallinfo2.restype = MallocInfo


def malloced_bytes():
    """The bytes that malloc has handed out and not got back (glibc): unlike the resident size,
    it grows with a leak even while the heap has freed memory to fill first."""
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def store_cycle(store):
    """One round of the store's calls, the ones that fail included: errors are a classic leak path."""
    contents = ["Focus of Session", "anxiety", 3]

    def cycle():
        store.save("Intake", contents, True)
        store.load("Intake")
        store.delete("Intake")
        store.load("Intake")
        try:
            store.save("a/b", contents)
        except ValueError:
            pass
        store.load_from_dict({}, "absent")
    return cycle


_kept = []


def keeping_references(store):
    """A planted leak: every cycle keeps what it loaded."""
    cycle = store_cycle(store)

    def leaking_cycle():
        cycle()
        store.save("Kept", [1, 2], True)
        _kept.append(store.load("Kept"))
    return leaking_cycle


def never_freeing(store):
    """A planted leak: every cycle mallocs 256 bytes that it never frees."""
    cycle = store_cycle(store)

    def leaking_cycle():
        cycle()
        libc.malloc(256)
    return leaking_cycle


CYCLES = collections.OrderedDict([
    ("store", store_cycle), ("control: kept references", keeping_references),
    ("control: unfreed malloc", never_freeing),
])
UNITS = ((1, "allocated blocks"), (1024, "KiB malloc'd"), (1024, "KiB resident"))
# A store that leaks one small object or one small allocation per cycle exceeds these.
BOUNDS = (0.01, 16, 16)


def mark():
    gc.collect()
    return sys.getallocatedblocks(), malloced_bytes(), resident_bytes()


def growth(cycle, cycles, warm_up=1000):
    """The gain per cycle in allocated blocks, malloc'd bytes and resident bytes, each the smaller
    gain of two halves of cycles.

    A leak grows in both halves, while a cache or an arena that fills once (the first collection,
    the first read of /proc) shows in one only.
    """
    for _ in range(warm_up):
        cycle()
    marks = [mark()]
    for _ in range(2):
        for _ in range(cycles // 2):
            cycle()
        marks.append(mark())
    halves = [[after - before for before, after in zip(marks[at], marks[at + 1])] for at in (0, 1)]
    return tuple(min(gains) / (cycles // 2) for gains in zip(*halves))


def leaks(per_cycle):
    return any(gain > bound for gain, bound in zip(per_cycle, BOUNDS))


def describe(per_cycle, cycles):
    return ", ".join("%+.0f %s" % (gain * cycles / size, unit) for gain, (size, unit) in zip(per_cycle, UNITS))


def scratch_store(parent=None):
    """The store based in a new folder with its record folders, init() pointed there too."""
    root = new_store_folder(parent)
    ledgerbox.__file__ = os.path.join(root, os.path.basename(ledgerbox.__file__))
    ledgerbox.init()
    return root


def soak(kills=2000, writer="store"):
    started = time.monotonic()
    tally = run_lanes(kills, writer)
    print("writer: %s, %.0f s" % (writer, time.monotonic() - started))
    print(tally)
    return 0 if tally.survived == tally.kills else 1


def measure_leaks(cycles=100000):
    # tmpfs where there is one: a real disk's fsync would make the cycles a hundred times slower.
    root = scratch_store("/dev/shm" if os.path.isdir("/dev/shm") else None)
    verdicts_right = True
    try:
        for name, make in CYCLES.items():
            per_cycle = growth(make(ledgerbox), cycles)
            leaking = leaks(per_cycle)
            verdicts_right = verdicts_right and leaking == name.startswith("control")
            print("%-26s per %d cycles: %s%s" % (name, cycles, describe(per_cycle, cycles),
                                                  "  LEAK" if leaking else ""))
    finally:
        shutil.rmtree(root)
    return 0 if verdicts_right else 1


if __name__ == "__main__":
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "serve":
        serve(*arguments)
    elif command == "lane":
        lane(int(arguments[0]), arguments[1])
    elif command == "fault":
        inject_faults(arguments[0], arguments[1], json.loads(arguments[2]))
    elif command == "soak":
        sys.exit(soak(int(arguments[0]) if arguments else 2000, *arguments[1:2]))
    elif command == "leaks":
        sys.exit(measure_leaks(*map(int, arguments)))
    else:
        sys.exit(__doc__)
