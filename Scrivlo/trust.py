"""Whether a record folder may be trusted: records are pickles, and loading one runs what it says.

    problem(root)    why root may not be trusted, in one line naming the path and the fix, or None

As ssh does for its own files, root, its record folders and every record in them must belong to this
user (or to root, who can change them anyway) and be writable by nobody else. Only file status is
read: nothing is opened, so nothing is unpickled. On Windows the owner and mode bits that os.stat
reports say nothing about who may write a file (NTFS keeps that in access lists), so nothing is
checked there.
"""
import os
import stat

from Scrivlo import datafolder

OTHERS_WRITE = stat.S_IWGRP | stat.S_IWOTH


class Untrusted(Exception):
    """A record folder that others may change, with the reason in one line."""


def problem(root):
    """Return why the records in root may not be trusted, or None when they may (or on Windows)."""
    if os.name == "nt":
        return None
    me = os.geteuid()
    for path in _paths(root):
        try:
            status = os.stat(path)
        except FileNotFoundError:
            continue  # nothing there, nothing to load; a dangling link is never loaded either
        if status.st_uid not in (me, 0):
            return "{} belongs to another user (uid {}), who could plant code in the records; keep them " \
                   "in a folder of your own (--data DIR)".format(path, status.st_uid)
        if status.st_mode & OTHERS_WRITE:
            return "{} may be written by others (mode {:o}), who could plant code in the records; fix it " \
                   "with chmod -R go-w {}".format(path, stat.S_IMODE(status.st_mode), root)
    return None


def _paths(root):
    """root, its record folders and their sub-folders, and every record in them that a load could read."""
    yield root
    folders = datafolder.record_folders(root)
    # The library and the cache are loaded by name, even from a folder that cannot be listed.
    yield folders[1] + datafolder.LIBRARY_FILE
    yield folders[2] + "cache" + datafolder.RECORD_SUFFIX
    for folder in folders:
        yield folder
        for parent, subfolders, files in os.walk(folder):
            for name in subfolders:
                yield os.path.join(parent, name)
            for name in files:
                if name.endswith(datafolder.RECORD_SUFFIX):
                    yield os.path.join(parent, name)
