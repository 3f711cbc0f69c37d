"""The record store's steps in plain Python, line for line as ledgerbox/ledgerbox.cpp takes them.

The benchmarks run it beside Scrivlo.ledgerbox to tell what the C++ module
costs or saves over the interpreter doing the very same calls. Like the store,
it looks up pickle, Path, os, ROOTDIR and DIRS as module attributes at every
call. init() is left out: no benchmark times it, and the benchmarks lay out
the record folders themselves.
"""
import os
import pathlib
import pickle
import random

Path = pathlib.Path
ROOTDIR = ""
DIRS = ["\\templates\\", "\\saved_descriptors\\", "\\cache\\"]

TEMP_PREFIX = ".ledgerbox-"
TEMP_SUFFIX = ".tmp"
_generator = random.Random()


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


def _record_path(name, folder):
    record_folder = _record_folder(folder)
    path = record_folder + name + ".pkl"
    _reject_unsafe_name(name)
    return record_folder, path


def _exists(path):
    return Path(path).exists()


def _temp_name():
    return "%s%d-%016x%s" % (TEMP_PREFIX, os.getpid(), _generator.getrandbits(64), TEMP_SUFFIX)


def _is_temp_name(name):
    return isinstance(name, str) and name.startswith(TEMP_PREFIX) and name.endswith(TEMP_SUFFIX)


def _open_temp(folder):
    attempt = 0
    while True:
        path = folder + _temp_name()
        try:
            return path, open(path, "xb")
        except FileExistsError:
            if attempt >= 15:
                raise
        attempt += 1


def _write_replacing(record_folder, path, data):
    temp, file = _open_temp(record_folder)
    try:
        with file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.remove(temp)
        except Exception:
            pass
        raise


def save(name, contents, override=False, folder=0):
    record_folder, path = _record_path(name, folder)
    if _exists(path) and override is False:
        return False
    data = pickle.dumps(contents)
    _write_replacing(record_folder, path, data)
    return True


def load(name, folder=0):
    _, path = _record_path(name, folder)
    if not _exists(path):
        return False
    with open(path, "rb") as file:
        return pickle.load(file)


def delete(name, folder=0):
    _, path = _record_path(name, folder)
    if _exists(path):
        os.remove(path)
    return True


def saved_templates():
    names = []
    splitext = os.path.splitext
    for walked in os.walk(_record_folder(0)):
        for file_name in walked[2]:
            if not _is_temp_name(file_name):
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
