"""One running application per record root: an exclusive lock on a file there, held while it runs.

The operating system drops the lock when the process ends, however it ends, so a crash leaves
nothing to clean up; the file itself stays. It is created readable and writable by its owner alone,
whatever the umask: a user who could open it could take the lock and keep the owner out.
"""
import os

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

LOCK_NAME = "scrivlo.lock"


class AlreadyLocked(Exception):
    """Another process holds the lock."""


class FolderLock:
    """The lock on LOCK_NAME in folder, taken at once; raises AlreadyLocked when it is held."""

    def __init__(self, folder):
        self.path = os.path.join(folder, LOCK_NAME)
        descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o600)
        self.file = os.fdopen(descriptor, "r+b")
        try:
            if fcntl is not None:
                fcntl.flock(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:
                self.file.seek(0)
                msvcrt.locking(self.file.fileno(), msvcrt.LK_NBLCK, 1)
        except OSError as error:
            self.file.close()
            raise AlreadyLocked(self.path) from error

    def release(self):
        self.file.close()
