"""Tests of the store's cache record: merging under a key or at the top level, and look-ups."""
import shutil

import pytest

NO_RECORD = object()

# (cache record before, save_cache arguments, cache record after)
MERGES = [
    (NO_RECORD, ({"a": 1},), {"a": 1}),
    (NO_RECORD, ({"a": 1}, "x"), {"x": {"a": 1}}),
    ({"a": 1}, ({"b": 2}, "x"), {"a": 1, "x": {"b": 2}}),
    ({"x": {"b": 2}, "y": 0}, ({"c": 3}, "x"), {"x": {"b": 2, "c": 3}, "y": 0}),
    ({"a": 1}, ({"a": 5, "b": 2},), {"a": 5, "b": 2}),
    ({"": {"b": 2}}, ({"c": 3},), {"": {"b": 2, "c": 3}}),
    ({"x": {"b": 2}}, ({"b": 7},), {"x": {"b": 2}, "b": 7}),
    ({"a": 1}, ([("b", 2)],), {"a": 1, "b": 2}),
    (False, ({"a": 1},), {"a": 1}),
]


def write_cache(store, contents):
    if contents is not NO_RECORD:
        store.save("cache", contents, True, 2)


@pytest.mark.parametrize("before, arguments, after", MERGES)
def test_save_cache_merges(store, before, arguments, after):
    write_cache(store, before)
    assert store.save_cache(*arguments) is None
    assert store.load("cache", 2) == after


def test_first_save_under_a_name_can_be_looked_up(store):
    store.save_cache({"a": 1}, "x")
    assert store.load_data_cache("x") == {"a": 1}
    assert store.load_data_cache("a") == ""


@pytest.mark.parametrize("before, arguments, error", [
    ({"x": "some text"}, ({"c": 3}, "x"), AttributeError),
    ({"a": 1}, (5,), TypeError),
    ({"a": 1}, ({"b": 2}, ["unhashable"]), TypeError),
    ([1, 2], ({"b": 2}, "x"), TypeError),
])
def test_failed_save_cache_keeps_the_record(store, before, arguments, error):
    write_cache(store, before)
    with pytest.raises(error):
        store.save_cache(*arguments)
    assert store.load("cache", 2) == before


@pytest.mark.parametrize("before", [NO_RECORD, False])
def test_load_cache_creates_an_empty_record(store, before):
    write_cache(store, before)
    assert store.load_cache() == {}
    assert store.load("cache", 2) == {}


def test_load_cache_returns_the_record_as_stored(store):
    write_cache(store, {"a": [1, 2], "x": {"b": 2}})
    assert store.load_cache() == {"a": [1, 2], "x": {"b": 2}}


def test_load_data_cache(store):
    assert store.load_data_cache("absent") == ""
    assert store.load("cache", 2) == {}
    write_cache(store, {"a": 1, "": "top"})
    assert [store.load_data_cache(key) for key in ("a", "", "b")] == [1, "top", ""]


@pytest.mark.parametrize("diction, key, expected", [
    ({}, "a", ""),
    ({}, 1, ""),
    ({"a": None}, "a", None),
    ({1: "one"}, 1, "one"),
    ({"a": {"b": 2}}, "a", {"b": 2}),
])
def test_load_from_dict(store, diction, key, expected):
    assert store.load_from_dict(diction, key) == expected


@pytest.mark.parametrize("diction, key, error", [
    ({}, ["unhashable"], TypeError),
    ([1, 2], "a", TypeError),
    ([1, 2], 5, IndexError),
])
def test_load_from_dict_passes_other_errors(store, diction, key, error):
    with pytest.raises(error):
        store.load_from_dict(diction, key)


def test_cache_goes_through_load_and_save(store, monkeypatch):
    calls = []
    real_load, real_save = store.load, store.save
    monkeypatch.setattr(store, "load", lambda *a: calls.append(("load",) + a) or real_load(*a))
    monkeypatch.setattr(store, "save", lambda *a: calls.append(("save",) + a[:1] + a[2:]) or real_save(*a))
    store.save_cache({"a": 1})
    store.load_data_cache("a")
    assert calls == [("load", "cache", 2), ("save", "cache", True, 2), ("load", "cache", 2)]


@pytest.mark.parametrize("call", [
    lambda s: s.save_cache({"a": 1}),
    lambda s: s.load_cache(),
    lambda s: s.load_data_cache("a"),
])
def test_missing_cache_folder(store, call):
    shutil.rmtree(store.ROOTDIR + "/cache")
    with pytest.raises(FileNotFoundError):
        call(store)
