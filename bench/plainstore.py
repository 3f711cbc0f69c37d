"""The record store's steps in plain Python, line for line as ledgerbox/ledgerbox.cpp takes them.

The benchmarks run it beside Scrivlo.ledgerbox to tell what the C++ module
costs or saves over the interpreter doing the very same calls. Like the store,
it looks up pickle, Path, os, ROOTDIR and DIRS as module attributes at every
call. init() is left out: no benchmark times it, and the benchmarks lay out
the record folders themselves.
"""
import errno
import os
import pathlib
import pickle
import random
import time

Path = pathlib.Path
ROOTDIR = ""
DIRS = ["\\templates\\", "\\saved_descriptors\\", "\\cache\\"]

TEMP_PREFIX = ".ledgerbox-"
TEMP_SUFFIX = ".tmp"
_TEMP_TAG_DIGITS = 16
_generator = random.Random()
if os.name == "nt":
    _READ_FLAGS, _WRITE_PROBE_FLAGS, _FOLDER_FLAGS = os.O_RDONLY | os.O_BINARY, os.O_WRONLY | os.O_BINARY, 0
else:
    _READ_FLAGS, _WRITE_PROBE_FLAGS = os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK
    _FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY
_TYPE_BITS, _REGULAR_FILE, _DIRECTORY, _SYMBOLIC_LINK = 0o170000, 0o100000, 0o040000, 0o120000
_KINDS = {0o010000: "a FIFO", 0o020000: "a character device", 0o060000: "a block device", 0o140000: "a socket"}
_DEVICES = {"CON", "PRN", "AUX", "NUL"} | {kind + digit for kind in ("COM", "LPT") for digit in "123456789\u00b9\u00b2\u00b3"}


def _on_windows():
    return os.name == "nt"


def _platform_entry(entry):
    if not isinstance(entry, str):
        return entry
    return entry.replace("\\", "/")


def _record_folder(folder):
    return ROOTDIR + _platform_entry(DIRS[folder])


def _reject_unsafe_name(name):
    for unsafe in ("/", "\\", "\0"):
        if unsafe in name:
            raise ValueError("record name must not contain '/', '\\' or NUL: %r" % (name,))


def _reject_windows_device_name(name):
    stem = name.split(".", 1)[0].rstrip(" ")
    if ":" in name or (len(stem) in (3, 4) and stem[:3].upper() + stem[3:] in _DEVICES):
        raise ValueError("record name names a Windows device or stream: %r" % (name,))


def _record_path(name, folder):
    record_folder = _record_folder(folder)
    if not isinstance(name, str):
        raise TypeError("record name must be str, not " + type(name).__name__)
    name = str.__str__(name)
    path = record_folder + name + ".pkl"
    _reject_unsafe_name(name)
    if _on_windows():
        _reject_windows_device_name(name)
    return record_folder, path


def _exists(path):
    return Path(path).exists()


def _require_regular_file(status, path):
    kind = status.st_mode & _TYPE_BITS
    if kind == _REGULAR_FILE:
        return
    if kind == _DIRECTORY:
        raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    raise OSError(errno.EINVAL, "not a regular file (%s)" % _KINDS.get(kind, "no file"), path)


def _sync_folder(folder):
    try:
        descriptor = os.open(folder, _FOLDER_FLAGS)
    except PermissionError:
        return
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _temp_name():
    return "%s%d-%0*x%s" % (TEMP_PREFIX, os.getpid(), _TEMP_TAG_DIGITS, _generator.getrandbits(64), TEMP_SUFFIX)


def _temp_owner(name):
    if not isinstance(name, str):
        return 0
    digits = len(name) - len(TEMP_PREFIX) - 1 - _TEMP_TAG_DIGITS - len(TEMP_SUFFIX)
    if not 1 <= digits <= 10 or not name.startswith(TEMP_PREFIX) or not name.endswith(TEMP_SUFFIX):
        return 0
    pid = name[len(TEMP_PREFIX):len(TEMP_PREFIX) + digits]
    tag = name[len(TEMP_PREFIX) + digits + 1:len(name) - len(TEMP_SUFFIX)]
    if (pid[0] == "0" or not all("0" <= c <= "9" for c in pid) or name[len(TEMP_PREFIX) + digits] != "-"
            or not all(c in "0123456789abcdef" for c in tag)):
        return 0
    return int(pid)


def _name_the_record(error, temp, record):
    if error.filename == temp:
        error.filename = record
        if error.filename2 == record:
            error.filename2 = None


def _owner_only(path, flags):
    return os.open(path, flags, 0o600)


def _open_temp(folder, record, opener):
    attempt = 0
    while True:
        path = folder + _temp_name()
        try:
            return path, open(path, "xb", opener=opener)
        except FileExistsError as error:
            if attempt >= 15:
                _name_the_record(error, path, record)
                raise
        except OSError as error:
            _name_the_record(error, path, record)
            raise
        attempt += 1


def _write_durably(file, data):
    try:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    finally:
        file.close()


def _keep_attributes(file, status):
    descriptor = file.fileno()
    try:
        os.fchown(descriptor, status.st_uid, status.st_gid)
    except PermissionError:
        pass
    try:
        os.fchmod(descriptor, status.st_mode & 0o7777)
    except PermissionError:
        pass


def _replace_file(windows, temp, target):
    pause = 1
    while True:
        if not windows or pause > 512:
            os.replace(temp, target)
            return
        try:
            os.replace(temp, target)
            return
        except PermissionError:
            pass
        time.sleep(pause / 1000)
        pause *= 2


def _write_record(record_folder, path, data):
    windows = _on_windows()
    target, folder = path, record_folder
    try:
        status = os.lstat(target)
    except FileNotFoundError:
        status = None
    if status is not None and status.st_mode & _TYPE_BITS == _SYMBOLIC_LINK:
        target = os.path.realpath(target)
        folder = os.path.dirname(target) + os.sep
        try:
            status = os.stat(target)
        except FileNotFoundError:
            status = None
    if status is not None:
        _require_regular_file(status, path)
        if status.st_nlink > 1:
            _write_durably(open(target, "wb"), data)
            return
        try:
            os.close(os.open(target, _WRITE_PROBE_FLAGS))
        except FileNotFoundError:
            status = None
    replacing = status is not None and not windows
    temp, file = _open_temp(folder, path, _owner_only if replacing else None)
    try:
        if replacing:
            _keep_attributes(file, status)
        _write_durably(file, data)
        _replace_file(windows, temp, target)
    except BaseException as error:
        try:
            os.remove(temp)
        except Exception:
            pass
        if isinstance(error, OSError):
            _name_the_record(error, temp, path)
        raise
    if not windows:
        _sync_folder(folder)


def save(name, contents, override=False, folder=0):
    record_folder, path = _record_path(name, folder)
    if _exists(path) and override is False:
        return False
    data = pickle.dumps(contents)
    _write_record(record_folder, path, data)
    return True


def _open_record(path):
    try:
        descriptor = os.open(path, _READ_FLAGS)
    except FileNotFoundError:
        return None
    try:
        _require_regular_file(os.fstat(descriptor), path)
        return open(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def load(name, folder=0):
    _, path = _record_path(name, folder)
    if not _exists(path):
        return False
    file = _open_record(path)
    if file is None:
        return False
    with file:
        return pickle.load(file)


def delete(name, folder=0):
    record_folder, path = _record_path(name, folder)
    if _exists(path):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        else:
            if not _on_windows():
                _sync_folder(record_folder)
    return True


def saved_templates():
    names = []
    splitext = os.path.splitext
    for walked in os.walk(_record_folder(0)):
        for file_name in walked[2]:
            if _temp_owner(file_name) == 0:
                names.append(splitext(file_name)[0])
    return names


def load_from_dict(diction, key):
    try:
        return diction[key]
    except KeyError:
        return ""


def save_cache(data, name=""):
    cache = load("cache", 2)
    top_level = name == ""
    if cache is False:
        save("cache", data if top_level else {name: data}, True, 2)
        return
    try:
        entry = cache[name]
    except KeyError:
        cache.update(data if top_level else {name: data})
    else:
        entry.update(data)
    save("cache", cache, True, 2)


def load_cache():
    cache = load("cache", 2)
    if cache is not False:
        return cache
    save_cache({})
    return load_cache()


def load_data_cache(key):
    return load_from_dict(load_cache(), key)
