import pytest

from Scrivlo import ledgerbox as _ledgerbox

RECORD_FOLDERS = ("templates", "saved_descriptors", "cache")


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The record store, based in a fresh temporary folder with its three record folders."""
    for folder in RECORD_FOLDERS:
        (tmp_path / folder).mkdir()
    monkeypatch.setattr(_ledgerbox, "ROOTDIR", str(tmp_path))
    monkeypatch.setattr(_ledgerbox, "DIRS", list(_ledgerbox.DIRS))
    return _ledgerbox

