"""Where the records live: the store's own folder, or one that the user names.

    use(folder)          point the store at folder (None: below the package) and create its record folders
    record_path(name, n) the file of the record name in record folder n
    folder_from(args)    the folder named by --data or by the environment variable SCRIVLO_DATA, or None
"""
import os

from Scrivlo import ledgerbox

ENVIRONMENT_VARIABLE = "SCRIVLO_DATA"


def folder_from(option):
    """Return the record root the user asked for: option, else $SCRIVLO_DATA, else None (the default)."""
    return option or os.environ.get(ENVIRONMENT_VARIABLE) or None


def _entry(folder):
    # The store writes Windows folder entries and maps their backslashes on other systems.
    return ledgerbox.DIRS[folder].replace("\\", os.sep)


def use(folder=None):
    """Point the store at folder, creating its record folders; None keeps the store's own folder."""
    if folder is None:
        ledgerbox.init()
        return
    ledgerbox.ROOTDIR = os.path.abspath(folder)
    for index in range(len(ledgerbox.DIRS)):
        os.makedirs(ledgerbox.ROOTDIR + _entry(index), exist_ok=True)


def record_path(name, folder):
    """Return the path of the file that holds the record name in record folder index folder."""
    return ledgerbox.ROOTDIR + _entry(folder) + name + ".pkl"
