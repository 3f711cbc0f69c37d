"""When a saved phrase may replace what the recogniser heard.

    PhraseRule(texts)             the rule for the saved phrases texts
    rule.choose(steered, free)    the saved phrase, exactly as saved, that the readings say; else None
    rule.heard(steered, free)     what to write when choose() gives None
    rule.nearest(text, count)     up to count saved phrases that share the most telling words with text

steered is the reading of a decoder steered towards the phrases, free one that knows nothing of them.

A phrase is a guess about what was said, and a wrong one can turn "decreased" into "increased" in a
clinical record.  So the steered reading may differ from the phrase only by a few recognition slips,
never in a negation, a number or a direction word, and the free reading, which no phrase pulled
towards itself, must say every word on which the phrase differs from its nearest other phrases and
every word where the steered reading strayed from it.
"""
import heapq
import math
import re

# The share of a phrase's words that the steered reading may get wrong and still say the phrase.
TOLERANCE = 0.15
# A word that more phrases than this hold tells too little to find a phrase by.
COMMON_POSTING = 2000

# The most of a phrase's words that a free reading may have wrong, missing or added and still read it.
CREDIBLE_ERRORS = 1 / 3
NEGATIONS = frozenset("""no not never none nothing nobody nor neither without denies denied deny denying
    absent negative cannot can't don't doesn't didn't isn't wasn't aren't weren't won't wouldn't
    hasn't haven't hadn't shouldn't couldn't nil""".split())
DIRECTIONS = frozenset("""increased increase increases increasing decreased decrease decreases decreasing
    more less most least fewer improved improve improves improving improvement worse worsened worsening
    worst better best higher lower high low reduced reduce reduces reducing raised rising rise fall
    fell falling up down gained lost gain loss above below over under stable unchanged deteriorated
    deteriorating escalated escalating declined declining good bad poor poorer""".split())

_UNITS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
          "fifteen sixteen seventeen eighteen nineteen").split()
_TENS = "twenty thirty forty fifty sixty seventy eighty ninety".split()
_NUMBER_WORDS = dict((word, value) for value, word in enumerate(_UNITS))
_NUMBER_WORDS.update((word, 10 * value) for value, word in enumerate(_TENS, 2))
_ORDINALS = ("first second third fourth fifth sixth seventh eighth ninth tenth").split()
_ORDINAL_DIGITS = dict(("{}{}".format(value, suffix), word) for value, (word, suffix) in enumerate(
    zip(_ORDINALS, ["st", "nd", "rd"] + ["th"] * 7), 1))

# British spellings of the clinic that the suffix rules below miss, as the American spelling.
_SPELLINGS = {
    "practise": "practice", "practised": "practiced", "practises": "practices", "practising": "practicing",
    "licence": "license", "defence": "defense", "offence": "offense", "centre": "center",
    "centres": "centers", "programme": "program", "programmes": "programs", "judgement": "judgment",
    "ageing": "aging", "grey": "gray", "learnt": "learned", "paediatric": "pediatric",
    "anaemia": "anemia", "oedema": "edema", "diarrhoea": "diarrhea", "oesophagus": "esophagus",
    "anaesthetic": "anesthetic", "haemorrhage": "hemorrhage", "foetus": "fetus", "mould": "mold",
    "counselling": "counseling", "counsellor": "counselor", "travelled": "traveled",
    "cancelled": "canceled", "labelled": "labeled", "modelling": "modeling", "fulfil": "fulfill",
    "enrolment": "enrollment", "dialogue": "dialog", "catalogue": "catalog", "cheque": "check",
}
# -our, -ise and -yse words, kept apart from short words such as "four", "your", "rise".
_SUFFIXES = [
    (re.compile(r"^(\w{3,})our(s|ed|ing|al|ally|able|ite)?$"), r"\1or\2"),
    (re.compile(r"^(\w{3,})is(e|es|ed|ing|ation|ations|er|ers)$"), r"\1iz\2"),
    (re.compile(r"^(\w{2,})ys(e|es|ed|ing)$"), r"\1yz\2"),
]
_TOKEN = re.compile(r"[a-z0-9]+(?:'[a-z]+)*")


def _spelling(word):
    if word in _SPELLINGS:
        return _SPELLINGS[word]
    for pattern, american in _SUFFIXES:
        if pattern.match(word):
            return pattern.sub(american, word)
    return word


def _numbers(tokens):
    """Number words as digits, so that "twenty five", "twenty-five" and "25" compare equal."""
    result = []
    index = 0
    while index < len(tokens):
        word = tokens[index]
        if word in _NUMBER_WORDS:
            value = _NUMBER_WORDS[word]
            index += 1
            if 20 <= value and index < len(tokens) and tokens[index] in _UNITS[1:10]:
                value += _NUMBER_WORDS[tokens[index]]
                index += 1
            if index < len(tokens) and tokens[index] == "hundred" and value < 10:
                value *= 100
                index += 1
                if index + 1 < len(tokens) and tokens[index] == "and" and tokens[index + 1] in _NUMBER_WORDS:
                    index += 1
                if index < len(tokens) and tokens[index] in _NUMBER_WORDS:
                    rest = _numbers(tokens[index:index + 2])
                    if rest and rest[0].isdigit() and int(rest[0]) < 100:
                        value += int(rest[0])
                        index += 2 if int(rest[0]) >= 20 and int(rest[0]) % 10 else 1
            result.append(str(value))
        else:
            result.append(_ORDINAL_DIGITS.get(word, word))
            index += 1
    return result


def words(text):
    """The words of text as compared: lower case, no punctuation, numbers as digits, American spelling."""
    text = text.lower().replace("%", " percent ").replace("\u2019", "'")
    return tuple(_numbers([_spelling(word) for word in _TOKEN.findall(text)]))


# Words whose loss or addition changes nothing a note says.
FILLERS = frozenset("a an the uh um er erm ah hmm".split())
_ENDINGS = ("'s", "ing", "ied", "ies", "ed", "es", "s", "d", "e", "y")


def stem(word):
    """The word without its inflection, so that "reviewed" and "review", "identified" and
    "identify", "referred" and "refer" compare equal: slips of a recogniser that change no meaning
    a note depends on (a negation, number or direction stays one, and is compared as such)."""
    if word[:1].isdigit():
        return word
    for ending in _ENDINGS:
        if word.endswith(ending) and len(word) - len(ending) >= 3:
            word = word[:-len(ending)]
            break
    if len(word) > 3 and word[-1] == word[-2] and word[-1] not in "aeiouls":
        word = word[:-1]
    return word


def neighbourhood(length):
    """The edits within which other phrases are the ones that a phrase of length words must be told
    apart from: as many as a steered reading may be pulled by, and a word more."""
    return max(2, length // 3)


def is_critical(word):
    """A word whose change alone changes what a clinical sentence says."""
    return word in NEGATIONS or word in DIRECTIONS or word.endswith("n't") or word[:1].isdigit() \
        or word in _ORDINALS


def critical_words(said):
    return sorted(stem(word) for word in said if is_critical(word))


def alignment(reference, hypothesis):
    """The word alignment of least edits: pairs (reference index or None, hypothesis index or None)."""
    rows, columns = len(reference), len(hypothesis)
    cost = [[0] * (columns + 1) for _ in range(rows + 1)]
    for row in range(rows + 1):
        cost[row][0] = row
    for column in range(columns + 1):
        cost[0][column] = column
    for row in range(1, rows + 1):
        for column in range(1, columns + 1):
            cost[row][column] = min(cost[row - 1][column] + 1, cost[row][column - 1] + 1,
                                    cost[row - 1][column - 1] + (reference[row - 1] != hypothesis[column - 1]))
    pairs = []
    row, column = rows, columns
    while row or column:
        if row and column and cost[row][column] == cost[row - 1][column - 1] + (
                reference[row - 1] != hypothesis[column - 1]):
            pairs.append((row - 1, column - 1))
            row, column = row - 1, column - 1
        elif row and cost[row][column] == cost[row - 1][column] + 1:
            pairs.append((row - 1, None))
            row -= 1
        else:
            pairs.append((None, column - 1))
            column -= 1
    pairs.reverse()
    return pairs


def distance(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for index, word in enumerate(reference, 1):
        current = [index]
        for column, said in enumerate(hypothesis, 1):
            current.append(min(previous[column] + 1, current[column - 1] + 1,
                               previous[column - 1] + (word != said)))
        previous = current
    return previous[-1]


def _counterparts(reference, hypothesis):
    """For each word of reference, the hypothesis word aligned with it, or None."""
    aligned = [None] * len(reference)
    for mine, theirs in alignment(reference, hypothesis):
        if mine is not None and theirs is not None:
            aligned[mine] = hypothesis[theirs]
    return aligned


class PhraseRule:
    """The saved phrases, indexed by their words, and the rule for taking one."""

    def __init__(self, texts):
        self._saved = []
        self._words = []
        # What is compared: each phrase's words without their inflections.
        self._said = []
        self._sets = []
        by_words = {}
        postings = {}
        for text in texts:
            if not isinstance(text, str):
                continue
            said = words(text)
            # The first spelling saved wins when two differ only in case or punctuation: either is
            # what the user saved.
            if not said or said in by_words:
                continue
            by_words[said] = len(self._said)
            stems = tuple(stem(word) for word in said)
            for word in set(stems):
                postings.setdefault(word, []).append(len(self._said))
            self._words.append(said)
            self._said.append(stems)
            self._sets.append(frozenset(stems))
            self._saved.append(text.strip())
        self._by_words = by_words
        self._vocabulary = frozenset(word for said in self._words for word in said)
        self._postings = postings
        self._telling = {}
        self._weight = dict((word, math.log(1 + len(self._said) / len(ids))) for word, ids in postings.items())

    def __len__(self):
        return len(self._said)

    def _rarest_first(self, said):
        return sorted(set(said), key=lambda word: len(self._postings.get(word, ())))

    def _within(self, said, most, allowed):
        """[(distance, id)] of the phrases at most allowed(their length) edits from the stems said,
        which is never above most."""
        # A phrase within most edits of said holds one of any most + 1 of said's distinct words:
        # the rarest make the shortest list.
        found = set()
        for word in self._rarest_first(said)[:most + 1]:
            found.update(self._postings.get(word, ()))
        near = []
        distinct = frozenset(said)
        for phrase in found:
            other = self._said[phrase]
            limit = allowed(len(other))
            # Each word that only one of the two holds costs an edit; a substitution pays for one
            # word of each: a bound far cheaper than the distance.
            if abs(len(other) - len(said)) <= limit and max(
                    len(distinct - self._sets[phrase]), len(self._sets[phrase] - distinct)) <= limit:
                edits = distance(other, said)
                if edits <= limit:
                    near.append((edits, phrase))
        return near

    def _near(self, stems):
        """The phrases that a reading of these stems may be, each with its distance."""
        return self._within(stems, int(TOLERANCE * len(stems) / (1 - TOLERANCE) + 1e-9),
                            lambda length: int(TOLERANCE * length + 1e-9))

    def _telling_words(self, phrase):
        """The positions of the phrase's words in which its nearest other phrases differ from it."""
        if phrase in self._telling:
            return set(self._telling[phrase])
        said = self._said[phrase]
        positions = set()
        most = neighbourhood(len(said))
        for _, other in self._within(said, most, lambda length: most):
            if other == phrase:
                continue
            for index, counterpart in enumerate(_counterparts(said, self._said[other])):
                if counterpart != said[index]:
                    positions.add(index)
        self._telling[phrase] = frozenset(positions)
        return positions

    def _joined(self, heard):
        """heard with two words made one where that one is a phrase's word and the two are not
        both: "psycho education" as "psychoeducation"."""
        joined = []
        index = 0
        while index < len(heard):
            pair = heard[index] + heard[index + 1] if index + 1 < len(heard) else None
            if pair in self._vocabulary and not (heard[index] in self._vocabulary
                                                 and heard[index + 1] in self._vocabulary):
                joined.append(pair)
                index += 2
            else:
                joined.append(heard[index])
                index += 1
        return tuple(joined)

    def choose(self, steered, free):
        """Return the saved phrase, as saved, that both readings say; None when unsure."""
        steered_words, free_words = self._joined(words(steered)), self._joined(words(free))
        if not steered_words or not free_words:
            return None
        steered_stems = tuple(stem(word) for word in steered_words)
        free_stems = tuple(stem(word) for word in free_words)
        exact = self._by_words.get(steered_words)
        if exact is not None:
            candidates = [(0, exact)]
        else:
            candidates = sorted(self._near(steered_stems))
        if not candidates or len(candidates) > 1 and candidates[1][0] == candidates[0][0]:
            return None
        phrase = candidates[0][1]
        said, saved_words = self._said[phrase], self._words[phrase]
        if not critical_words(saved_words) == critical_words(steered_words) == critical_words(free_words):
            return None
        if distance(said, free_stems) > CREDIBLE_ERRORS * len(said):
            # A free reading that is no reading of the phrase (a generic model's "mind fullness")
            # confirms nothing, not even that no negation was said.
            return None
        must_agree = self._telling_words(phrase)
        for index, heard in enumerate(_counterparts(said, steered_stems)):
            if heard != said[index] and not (heard is None and saved_words[index] in FILLERS):
                must_agree.add(index)
        confirmed = _counterparts(said, free_stems)
        if any(confirmed[index] != said[index] for index in must_agree):
            return None
        for heard, heard_words in ((steered_stems, steered_words), (free_stems, free_words)):
            if any(mine is None and heard_words[theirs] not in FILLERS for mine, theirs in alignment(said, heard)):
                # A reading heard a word that the phrase lacks: taking the phrase would drop it.
                return None
        return self._saved[phrase]

    def heard(self, steered, free):
        """What to write when choose() gives None: the steered reading, which writes new sentences
        better, unless the phrases may have pulled it: when the readings disagree on a negation,
        number or direction word, or when the steered reading is close to a saved phrase that the
        free reading did not confirm."""
        steered_words = self._joined(words(steered))
        if critical_words(steered_words) != critical_words(self._joined(words(free))):
            return free
        steered_stems = tuple(stem(word) for word in steered_words)
        if steered_words in self._by_words or self._near(steered_stems):
            return free
        return steered

    def nearest(self, text, count):
        """Up to count saved phrases, as saved: those that share the most telling words with text
        first, then the others in the order saved."""
        scores = {}
        for word in set(words(text)):
            ids = self._postings.get(word, ())
            if len(ids) > COMMON_POSTING:
                continue
            for phrase in ids:
                scores[phrase] = scores.get(phrase, 0.0) + self._weight[word]
        best = [phrase for phrase, _ in heapq.nlargest(count, scores.items(),
                                                        key=lambda item: (item[1], -item[0]))]
        chosen = set(best)
        for phrase in range(len(self._said)):
            if len(best) >= count:
                break
            if phrase not in chosen:
                best.append(phrase)
        return [self._saved[phrase] for phrase in best]
