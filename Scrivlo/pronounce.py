"""Pronunciations for words that the speech engine's dictionary lacks.

The engine writes only words it can pronounce, and it has no letter-to-sound
rules of its own.  A saved phrase may hold any word, so every word gets a
pronunciation, from the first of these that has one:

1. the engine's dictionary;
2. ``clinical.dict`` beside this file: clinical terms and abbreviations
   whose sound the spelling does not tell;
3. a British spelling respelt as American ("behavioural", "counselling");
4. a known word with a known ending ("mindful" + "ness") or two known
   words ("psycho" + "education");
5. spelling rules, letter group by letter group: rough, but the decoder
   forgives much in a long word, and it keeps the word writable.

Pronunciations are ARPAbet phones without stress marks, as in the engine's
US English dictionary.
"""

import os
import re

_LEXICON_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clinical.dict")

# (British, American) spellings, tried one at a time wherever they occur.
_RESPELLINGS = [("our", "or"), ("isation", "ization"), ("ise", "ize"), ("ising", "izing"),
                ("ised", "ized"), ("yse", "yze"), ("lling", "ling"), ("lled", "led"),
                ("tre", "ter"), ("ae", "e"), ("oe", "e"), ("ogue", "og"), ("ence", "ense")]

_ENDINGS = [("ness", "N AH S"), ("fulness", "F AH L N AH S"), ("ful", "F AH L"), ("less", "L AH S"),
            ("ment", "M AH N T"), ("ments", "M AH N T S"), ("ly", "L IY"), ("ing", "IH NG"),
            ("ed", "D"), ("es", "IH Z"), ("s", "Z"), ("er", "ER"), ("ers", "ER Z"), ("ism", "IH Z AH M"),
            ("ist", "IH S T"), ("ity", "AH T IY"), ("al", "AH L"), ("ally", "AH L IY")]

_SHORTEST_PART = 3

# Letter groups, longest first, and their usual sound.
_LETTERS = [
    ("tion", "SH AH N"), ("sion", "ZH AH N"), ("ough", "AO"), ("igh", "AY"), ("sch", "S K"),
    ("tch", "CH"), ("ch", "CH"), ("sh", "SH"), ("th", "TH"), ("ph", "F"), ("ck", "K"), ("ng", "NG"),
    ("qu", "K W"), ("wh", "W"), ("kn", "N"), ("wr", "R"), ("ee", "IY"), ("ea", "IY"), ("oo", "UW"),
    ("ai", "EY"), ("ay", "EY"), ("oa", "OW"), ("ou", "AW"), ("ow", "OW"), ("oi", "OY"), ("oy", "OY"),
    ("au", "AO"), ("aw", "AO"), ("ie", "IY"), ("ei", "EY"), ("ue", "UW"), ("ew", "UW"), ("er", "ER"),
    ("ar", "AA R"), ("or", "AO R"), ("ir", "ER"), ("ur", "ER"),
    ("a", "AE"), ("b", "B"), ("c", "K"), ("d", "D"), ("e", "EH"), ("f", "F"), ("g", "G"), ("h", "HH"),
    ("i", "IH"), ("j", "JH"), ("k", "K"), ("l", "L"), ("m", "M"), ("n", "N"), ("o", "AA"), ("p", "P"),
    ("r", "R"), ("s", "S"), ("t", "T"), ("u", "AH"), ("v", "V"), ("w", "W"), ("x", "K S"), ("y", "IY"),
    ("z", "Z"),
]
_DIGITS = ["Z IH R OW", "W AH N", "T UW", "TH R IY", "F AO R", "F AY V", "S IH K S", "S EH V AH N",
           "EY T", "N AY N"]

_lexicon = None


def lexicon():
    """The project's own pronunciations: word -> phones."""
    global _lexicon
    if _lexicon is None:
        entries = {}
        with open(_LEXICON_PATH, encoding="utf-8") as source:
            for line in source:
                word, _, phones = line.strip().partition(" ")
                if word and phones:
                    entries[word] = phones.strip()
        _lexicon = entries
    return _lexicon


def pronunciation(word, known):
    """Return phones for ``word`` (lower case); ``known(word)`` gives the dictionary's or None."""
    return _composed(word, known, {}) or _spelt(word)


def _respelt(word, known):
    for british, american in _RESPELLINGS:
        start = word.find(british)
        while start >= 0:
            phones = known(word[:start] + american + word[start + len(british):])
            if phones:
                return phones
            start = word.find(british, start + 1)
    return None


def _composed(word, known, seen):
    """Phones of ``word`` as known parts or a known stem and ending; None if it has none."""
    if word in seen:
        return seen[word]
    seen[word] = None
    phones = known(word) or lexicon().get(word) or _respelt(word, known)
    if phones is None:
        for ending, sound in _ENDINGS:
            stem = word[:-len(ending)]
            if word.endswith(ending) and len(stem) >= _SHORTEST_PART:
                stem_phones = _composed(stem, known, seen)
                if stem_phones:
                    phones = stem_phones + " " + sound
                    break
    if phones is None:
        # The longest known first part leaves the fewest guesses.
        for split in range(len(word) - _SHORTEST_PART, _SHORTEST_PART - 1, -1):
            first = known(word[:split]) or lexicon().get(word[:split])
            rest = first and _composed(word[split:], known, seen)
            if rest:
                phones = first + " " + rest
                break
    seen[word] = phones
    return phones


def _spelt(word):
    phones = []
    # A final silent e ("stable", "routine").
    letters = re.sub(r"(?<=[^aeiou])e$", "", word) if len(word) > 3 else word
    position = 0
    while position < len(letters):
        if letters[position].isdigit():
            phones.append(_DIGITS[int(letters[position])])
            position += 1
            continue
        for group, sound in _LETTERS:
            if letters.startswith(group, position):
                phones.append(sound)
                position += len(group)
                break
        else:
            position += 1  # an apostrophe
    return " ".join(phones) or "AH"
