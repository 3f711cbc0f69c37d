import os

import pytest

from Scrivlo import ledgerbox as _ledgerbox
from store_support import TemporaryStore


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The record store, based in a fresh temporary folder with its three record folders."""
    monkeypatch.setattr(_ledgerbox, "DIRS", list(_ledgerbox.DIRS))
    with TemporaryStore(str(tmp_path)):
        yield _ledgerbox


@pytest.fixture
def module_in(tmp_path, monkeypatch):
    """init() as the store copied into tmp_path/app would run it."""
    app = tmp_path / "app"
    app.mkdir()
    monkeypatch.setattr(_ledgerbox, "ROOTDIR", "")
    monkeypatch.setattr(_ledgerbox, "__file__", str(app / os.path.basename(_ledgerbox.__file__)))
    return app
