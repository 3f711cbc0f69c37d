"""How inserted text joins the text before the cursor, as a typist would join it.

    join(before, text)   text as it should go in after before (what precedes the cursor)
    spoken(text)         dictated text with the spoken commands "new line" and "new paragraph" as breaks

One rule for every insertion that is not typed: a dictation, a phrase from the finder.
- One space separates the text from a letter, a digit or ". , ; : ! ?" before it; never two.
- At the start of the text, of a line, or after ". ! ?" the first letter is a capital.
- Elsewhere a first word that is an ordinary capitalised word ("Reviewed") starts in lower case;
  an acronym ("CBT"), a mixed-case word ("McKenzie") and the pronoun "I" keep their case.
"""
import re

_SPACE_AFTER = ".,;:!?"
_SENTENCE_END = ".!?"
# A first word that is capitalised only because it opens a saved phrase or a recognised sentence.
_ORDINARY_CAPITALISED = re.compile(r"[A-Z][a-z]*\b(?!['\u2019]?[A-Z])")
_PRONOUN_I = re.compile(r"I\b")
# "new line" and "new paragraph" as whole words, with the punctuation and spaces a recogniser puts around them.
_BREAK = re.compile(r"[\s,.;:]*\bnew (line|paragraph)\b[\s,.;:!?]*", re.IGNORECASE)


def join(before, text):
    """Return text as it should be inserted after before, the text that precedes the cursor."""
    if not text:
        return text
    last = before[-1:]
    at_start = not before.strip(" \t") or last == "\n"
    starts_sentence = at_start or before.rstrip()[-1:] in _SENTENCE_END
    body = text.lstrip(" \t") if last in ("", " ", "\t", "\n") else text
    if not body:
        return body
    if starts_sentence:
        body = body[0].upper() + body[1:]
    elif _ORDINARY_CAPITALISED.match(body) and not _PRONOUN_I.match(body):
        body = body[0].lower() + body[1:]
    if last and (last.isalnum() or last in _SPACE_AFTER) and not body[0].isspace():
        body = " " + body
    return body


def spoken(text):
    """Return dictated text with each spoken "new line" as a line break and "new paragraph" as two; the
    words after a break start with a capital."""
    parts = _BREAK.split(text)
    joined = parts[0]
    for kind, words in zip(parts[1::2], parts[2::2]):
        joined += ("\n" if kind.lower() == "line" else "\n\n") + words[:1].upper() + words[1:]
    return joined
