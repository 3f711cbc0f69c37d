"""The joining rule of inserted text: dictation and the finder's phrases."""
import pytest

from Scrivlo.joining import join, spoken

JOINS = [
    # before the cursor, inserted, result
    ("", "reviewed goals", "Reviewed goals"),
    ("\n", "reviewed goals", "Reviewed goals"),
    ("Met the client.\n", "plan agreed", "Plan agreed"),
    ("room 3.", "Review homework", " Review homework"),
    ("Settled? ", "yes", "Yes"),
    ("The client", "Reviewed goals", " reviewed goals"),
    ("The client ", "Reviewed goals", "reviewed goals"),
    ("calm,", "A plan was made", " a plan was made"),
    ("used", "CBT techniques", " CBT techniques"),
    ("said", "I will call", " I will call"),
    ("said", "I'm fine", " I'm fine"),
    ("seen by", "McKenzie", " McKenzie"),
    ("seen by", "O'Brien", " O'Brien"),
    ("Plan:", "Continue weekly", " continue weekly"),
    ("two ", " spaces", "spaces"),
    ("(", "see notes", "see notes"),
    ("dose 5", "mg", " mg"),
    ("anything", "", ""),
]


@pytest.mark.parametrize("before, text, joined", JOINS)
def test_join(before, text, joined):
    assert join(before, text) == joined


SPOKEN = [
    ("calm new line plan agreed", "calm\nPlan agreed"),
    ("calm, new paragraph. plan agreed.", "calm\n\nPlan agreed."),
    ("New line.", "\n"),
    ("a newline is one word", "a newline is one word"),
    ("renew lines", "renew lines"),
    ("no breaks here", "no breaks here"),
]


@pytest.mark.parametrize("said, written", SPOKEN)
def test_spoken_breaks(said, written):
    assert spoken(said) == written
