"""The phrase model that steers dictation, and the pronunciations of words the engine's dictionary lacks."""

import math
import re

import pytest

from Scrivlo import pronounce, steering

# A stand-in for the engine's dictionary.
DICTIONARY = {
    "mindful": "M AY N D F AH L",
    "psycho": "S AY K OW",
    "education": "EH JH AH K EY SH AH N",
    "behavioral": "B IH HH EY V Y ER AH L",
    "counseling": "K AW N S AH L IH NG",
    "sleep": "S L IY P",
}
# The engine's US English phone set.
PHONES = set("AA AE AH AO AW AY B CH D DH EH ER EY F G HH IH IY JH K L M N NG OW OY P R S SH T TH UH UW V W Y "
             "Z ZH".split())


@pytest.mark.parametrize("word, phones", [
    ("sleep", "S L IY P"),
    ("hypervigilance", "HH AY P ER V IH JH AH L AH N S"),  # the project's lexicon
    ("behavioural", "B IH HH EY V Y ER AH L"),
    ("counselling", "K AW N S AH L IH NG"),
    ("mindfulness", "M AY N D F AH L N AH S"),
    ("psychoeducation", "S AY K OW EH JH AH K EY SH AH N"),
    ("sleeping", "S L IY P IH NG"),
])
def test_pronunciation_from_dictionary_lexicon_respelling_or_parts(word, phones):
    assert pronounce.pronunciation(word, DICTIONARY.get) == phones


@pytest.mark.parametrize("word", ["zorblax", "qwxyzzy", "a1b2", "o'dowd", "x"])
def test_any_other_word_gets_phones_of_the_engine(word):
    phones = pronounce.pronunciation(word, DICTIONARY.get).split()
    assert phones and set(phones) <= PHONES


def test_lexicon_uses_only_the_engines_phones():
    entries = pronounce.lexicon()
    assert entries and all(set(phones.split()) <= PHONES for phones in entries.values())
    assert all(re.match(r"[a-z']+$", word) for word in entries)


def test_phrase_set_keeps_the_stored_spelling():
    phrases = steering.PhraseSet(["", "  ", "Client's mood: LOW.", "client's mood low", "Self-harm denied", None])
    assert len(phrases) == 2
    assert phrases.phrase("client's mood low") == "Client's mood: LOW."
    assert phrases.phrase("self harm denied") == "Self-harm denied"
    assert phrases.phrase("client's mood") is None
    assert phrases.vocabulary() == ["client's", "denied", "harm", "low", "mood", "self"]


@pytest.mark.parametrize("other, same", [
    (["Plan reviewed", "Mood low", "Plan reviewed", ""], True),
    (["Mood low"], False),
    (["Plan reviewed", "Mood low."], False),  # stored spelling changed: the text to insert differs
    (["Plan reviewed", "Mood low", "Sleep poor"], False),
])
def test_fingerprint_changes_with_the_phrase_set_only(other, same):
    first = steering.PhraseSet(["Mood low", "Plan reviewed"])
    assert (steering.PhraseSet(other).fingerprint == first.fingerprint) is same


def read_arpa(text):
    """The n-grams of an ARPA model: {words: (log10 probability, log10 back-off)}."""
    grams = {}
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) >= 2 and re.match(r"-?[0-9.]+$", fields[0]):
            grams[tuple(fields[1].split())] = (float(fields[0]), float(fields[2]) if len(fields) > 2 else 0.0)
    return grams


def probability(grams, history, word):
    if history + (word,) in grams:
        return 10 ** grams[history + (word,)][0]
    backoff = 10 ** grams[history][1] if history in grams else 1.0
    return backoff * probability(grams, history[1:], word)


def test_phrase_model_is_a_distribution_after_every_history():
    phrases = steering.PhraseSet(["Mood low", "Mood low but stable", "Plan reviewed and updated", "Low mood"])
    grams = read_arpa(steering.arpa(phrases, {"the": 5.0, "and": 3.0, "week": 1.0}))
    vocabulary = [gram[0] for gram in grams if len(gram) == 1 and gram[0] != "<s>"]
    assert set(vocabulary) == set(phrases.vocabulary()) | {"the", "week", "</s>"}
    for history in [("<s>",), ("mood",), ("<s>", "mood"), ("mood", "low"), ("low", "but"), ("week",), ()]:
        assert math.isclose(sum(probability(grams, history, word) for word in vocabulary), 1, rel_tol=1e-3)
    # The phrases lead: after "mood low" the model expects the rest of a saved phrase or its end.
    assert probability(grams, ("mood", "low"), "but") > 0.4
    assert probability(grams, ("mood", "low"), "</s>") > 0.4


def test_phrase_model_is_built_without_writing_phrase_text_anywhere(tmp_path, monkeypatch):
    sphinxengine = pytest.importorskip("Scrivlo.sphinxengine")
    pytest.importorskip("pocketsphinx")
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    engine = sphinxengine.SphinxEngine()
    engine.set_phrases(["Practised Mindfulness of Breathing.", "Client denied suicidal ideation"])
    assert engine._steering is not None
    assert list(tmp_path.iterdir()) == []
