import os

import pytest

from Scrivlo import ledgerbox as _ledgerbox
from store_support import TemporaryStore

# Under CI a skipped test fails: a test that cannot run here (no display, a missing Debian package
# or recording) would otherwise leave a green run that tested nothing of what it covers.
SKIPS_FAIL = os.environ.get("CI", "").lower() in ("true", "1")


def pytest_configure(config):
    config.addinivalue_line("markers", "pymalloc: counts the blocks of CPython's own allocator, so runs "
                                       "only where PYTHONMALLOC leaves it in place")


def pytest_collection_modifyitems(config, items):
    # The sanitizer run hands every allocation to malloc: block counts there mean nothing, and these
    # tests run in the ordinary runs instead. Deselected, not skipped, so that CI counts them apart.
    if not os.environ.get("PYTHONMALLOC"):
        return
    deselected = [item for item in items if item.get_closest_marker("pymalloc")]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = [item for item in items if not item.get_closest_marker("pymalloc")]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if SKIPS_FAIL and report.skipped and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = "skipped under CI=true, where every test must run: {}".format(reason)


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
