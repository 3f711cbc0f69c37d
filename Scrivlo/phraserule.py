"""When a saved phrase may replace what the recogniser heard.

    PhraseRule(texts)             the rule for the saved phrases texts
    rule.choose(steered, free)    the saved phrase, exactly as saved, that the readings say; else None

steered is the reading of a decoder steered towards the phrases, free one that knows nothing of them.
"""
from Scrivlo import steering


class PhraseRule:
    """The saved phrases, each under the words that say it."""

    def __init__(self, texts):
        self.phrases = steering.PhraseSet(texts)

    def choose(self, steered, free):
        """Return the saved phrase that the steered reading spells out word for word, or None."""
        return self.phrases.phrase(steered)
