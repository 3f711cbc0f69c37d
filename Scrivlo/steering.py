"""The language model that steers dictation towards the user's saved phrases.

The decoder's generic model knows English but not the user's library: it
spreads its probability over every sentence, and many clinical words have no
probability at all.  The steering model is an n-gram model of the phrases
(up to trigrams, with absolutely discounted back-off) whose unigrams are
mixed with the generic model's most frequent words, so that a saved phrase
is by far the likeliest reading of speech that fits it while any other
sentence can still be written from common words.

A decoding of the steering model that spells out a saved phrase word for
word is taken as that phrase; anything else is left to the generic model's
reading, so free speech is written as without steering.
"""

import hashlib
import math
import re

# Discount taken from every seen n-gram count and given to the lower order:
# the mass with which a sentence may leave the phrases.
_DISCOUNT = 0.01
# Share of the unigram mass that belongs to the phrase words; the rest is the
# generic model's common words.
_PHRASE_WEIGHT = 0.995
# The common words offered beside the phrase words.
COMMON_WORDS = 100

_WORD = re.compile(r"[a-z0-9]+(?:'[a-z]+)*")
_START, _END = "<s>", "</s>"


def words(phrase):
    """The phrase as the recogniser spells it: lower case words without punctuation."""
    return tuple(_WORD.findall(phrase.lower()))


class PhraseSet:
    """The distinct saved phrases, each under the words that say it."""

    def __init__(self, phrases):
        self.by_words = {}
        for phrase in phrases:
            if not isinstance(phrase, str):
                continue
            said = words(phrase)
            # The first spelling saved wins when two differ only in case or
            # punctuation: either is what the user saved.
            if said and said not in self.by_words:
                self.by_words[said] = phrase.strip()
        digest = hashlib.sha1()
        for said in sorted(self.by_words):
            digest.update(" ".join(said).encode("utf-8") + b"\n")
            digest.update(self.by_words[said].encode("utf-8") + b"\n")
        self.fingerprint = digest.hexdigest()

    def __len__(self):
        return len(self.by_words)

    def vocabulary(self):
        return sorted({word for said in self.by_words for word in said})

    def phrase(self, text):
        """The saved phrase that ``text`` spells out, or None."""
        return self.by_words.get(words(text))


def arpa(phrase_set, common):
    """Return the steering model as ARPA text.

    ``common`` maps the generic model's common words to their unigram
    probabilities (any scale: they are renormalised).
    """
    counts = [{}, {}, {}]
    for said in phrase_set.by_words:
        tokens = (_START,) + said + (_END,)
        for order in (1, 2, 3):
            for index in range(len(tokens) - order + 1):
                gram = tokens[index:index + order]
                counts[order - 1][gram] = counts[order - 1].get(gram, 0) + 1
    phrase_tokens = sum(count for (word,), count in counts[0].items() if word != _START)
    common_total = sum(probability for word, probability in common.items())
    unigram = {}
    for (word,), count in counts[0].items():
        if word != _START:
            unigram[word] = _PHRASE_WEIGHT * count / phrase_tokens
    for word, probability in common.items():
        unigram[word] = unigram.get(word, 0.0) + (1 - _PHRASE_WEIGHT) * probability / common_total
    probabilities = [{(word,): probability for word, probability in unigram.items()}, {}, {}]
    for order in (2, 3):
        for gram, count in counts[order - 1].items():
            history = counts[order - 2][gram[:-1]]
            probabilities[order - 1][gram] = (count - _DISCOUNT) / history
    backoffs = [{}, {}]
    for order in (1, 2):
        followers = {}
        for gram in probabilities[order]:
            followers.setdefault(gram[:-1], []).append(gram)
        for history, grams in followers.items():
            kept = sum(probabilities[order][gram] for gram in grams)
            # A seen n-gram's shorter ending is seen too, so no back-off is needed here.
            lower = sum(probabilities[order - 1][gram[1:]] for gram in grams)
            backoffs[order - 1][history] = (1 - kept) / (1 - lower) if lower < 1 else 1.0
    lines = ["\\data\\"]
    sizes = [len(probabilities[0]) + 1, len(probabilities[1]), len(probabilities[2])]
    lines += ["ngram {}={}".format(order, size) for order, size in enumerate(sizes, 1)]
    for order in (1, 2, 3):
        lines += ["", "\\{}-grams:".format(order)]
        if order == 1:
            lines.append("-99\t{}\t{:.4f}".format(_START, _log10(backoffs[0].get((_START,), 1.0))))
        for gram in sorted(probabilities[order - 1]):
            line = "{:.4f}\t{}".format(_log10(probabilities[order - 1][gram]), " ".join(gram))
            if order < 3:
                line += "\t{:.4f}".format(_log10(backoffs[order - 1].get(gram, 1.0)))
            lines.append(line)
    lines += ["", "\\end\\", ""]
    return "\n".join(lines)


def _log10(probability):
    return math.log10(probability) if probability > 0 else -99.0
