"""Writing a file that the user names, so that it is the old file or the whole new one, never a part.

    write_bytes(target, data)  write data to target through a temporary file beside it
    write_text(target, text)   the same with text as UTF-8

A full disk, a failed encode or a crash leaves an existing target as it was: the text goes to a
temporary file in the target's folder, is synced, and only then renamed over the target. An existing
target keeps its permission bits; a new one may be read by its owner alone. A FIFO, a device or a
folder is refused before anything is opened, since opening a FIFO would wait for a reader.
"""
import os
import stat
import tempfile

NEW_FILE_MODE = 0o600


class UnsafeTarget(ValueError):
    """A target that is no regular file."""


def target_mode(target):
    """Return the permission bits that the written file must have; raise UnsafeTarget for a target that
    exists and is no regular file."""
    try:
        found = os.stat(target)
    except FileNotFoundError:
        return NEW_FILE_MODE
    if not stat.S_ISREG(found.st_mode):
        raise UnsafeTarget("{} is not a regular file".format(target))
    return stat.S_IMODE(found.st_mode)


def write_text(target, text):
    """Replace target by a file that holds text as UTF-8, or leave it as it was and raise."""
    write_bytes(target, text.encode("utf-8"))


def write_bytes(target, data):
    """Replace target by a file that holds data, or leave it as it was and raise."""
    # A symbolic link stays a link: the file it points to is the one replaced.
    target = os.path.realpath(target)
    mode = target_mode(target)
    folder = os.path.dirname(target)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    sync_folder(folder)


def sync_folder(folder):
    """Make the rename itself survive a power loss, where the system can sync a folder."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass  # some file systems refuse to sync a folder; the file's own data is synced already
    finally:
        os.close(descriptor)
