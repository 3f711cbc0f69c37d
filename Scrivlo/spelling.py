"""Spell checking of the note as it is written.

    install(app, personal_path)       underline misspelt words in app.note.text; returns the NoteSpelling
    Speller(personal_path)            known(word), suggest(word), add(word) against Debian's British and American hunspell dictionaries
    NoteSpelling(text, speller, ...)  check() the lines changed since the last check; menu_at(index)
    lexicon_words()                   the first column of the recogniser's clinical.dict
    words(line)                       (start, end, word) of each word of a line, offsets into it

Known words: the hunspell dictionary (through pyenchant), the recogniser's clinical lexicon, the
words of the saved phrases, and the user's own dictionary (one word a line in personal_path, written
to a temporary file beside it and renamed, readable by its owner only). Case-insensitive beyond the
dictionary, so that a phrase's "Reviewed" covers "reviewed" too. Acronyms (all capitals) and words
with digits are never flagged: "CBT", "PHQ9" and "x2" are a clinician's shorthand, not slips.

The note is checked line by line: the lines whose text differs from the last check (compared from
both ends, so an insertion shifts nothing) are checked again, whoever changed them (a key, a paste,
dictation, the finder); in a paragraph longer than LONG_LINE only the words around the edit. The
word being typed is left alone until the cursor leaves it.
"""
import errno
import os
import re
import tkinter

import enchant

from Scrivlo import safewrite

# A note may be written in British or American spelling ("behaviour", "behavior"): a word either
# dictionary knows is known.
LANGUAGES = ("en_GB", "en_US")
TAG = "misspelt"
# The last characters of a dictation or a paste settle within a poll; a key checks at once.
POLL_MS = 250
SUGGESTIONS = 8
# A paragraph longer than this is checked only around an edit within it; a shorter one is
# checked whole, which is as fast and simpler to trust.
LONG_LINE = 2000
_LEXICON_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clinical.dict")
_DEFERRED_MARK = "spelling_deferred"

# Letters with inner apostrophes: "client's" and "don’t" are one word each.
_WORD = re.compile(r"[^\W_]+(?:['\u2019][^\W_]+)*")
_ASTRAL = re.compile("[\U00010000-\U0010ffff]")


def words(line):
    """(start, end, word) of each word of line."""
    return [(found.start(), found.end(), found.group()) for found in _WORD.finditer(line)]


def lexicon_words():
    """The words of the recogniser's clinical lexicon (lower case, as it keeps them)."""
    found = set()
    with open(_LEXICON_PATH, encoding="utf-8") as source:
        for line in source:
            fields = line.split()
            if fields:
                found.add(fields[0].lower())
    return found


def phrase_words(phrases):
    """The lower-case words of phrases."""
    found = set()
    for phrase in phrases:
        found.update(match.group().lower() for match in _WORD.finditer(phrase))
    return found


def _exempt(word):
    """Shorthand that no dictionary holds: acronyms and words with digits."""
    return (len(word) > 1 and word.isupper()) or any(character.isdigit() for character in word)


def read_personal(path):
    """The words of the personal dictionary at path; none when it does not exist yet.

    Bytes that are not UTF-8 survive a rewrite (surrogateescape), so no word added by another
    program or an older release is lost."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as source:
            return [line.rstrip("\n") for line in source if line.strip()]
    except (OSError, IOError) as error:
        if error.errno == errno.ENOENT:
            return []
        raise


def write_personal(path, entries):
    """Replace the personal dictionary at path by entries, atomically and readable by its owner only."""
    safewrite.write_bytes(path, "".join(entry + "\n" for entry in entries).encode("utf-8", "surrogateescape"))


def _common_prefix(first, second):
    """The length of the longest common start of two strings, in as few slices as a binary search."""
    low, high = 0, min(len(first), len(second))
    while low < high:
        middle = (low + high + 1) // 2
        if first[:middle] == second[:middle]:
            low = middle
        else:
            high = middle - 1
    return low


def _common_suffix(first, second, limit):
    """The length, up to limit, of the longest common end of two strings."""
    low, high = 0, min(len(first), len(second), limit)
    while low < high:
        middle = (low + high + 1) // 2
        if first[len(first) - middle:] == second[len(second) - middle:]:
            low = middle
        else:
            high = middle - 1
    return low


def changed_span(old, new):
    """(start, end) of the part of new that differs from old, widened to the whitespace around it, so
    that it holds every word an edit touched, whole."""
    start = _common_prefix(old, new)
    end = len(new) - _common_suffix(old, new, min(len(old), len(new)) - start)
    while start > 0 and not new[start - 1].isspace():
        start -= 1
    while end < len(new) and not new[end].isspace():
        end += 1
    return start, end


class Speller:
    """Whether a word is known, and what it may have been meant to be."""

    def __init__(self, personal_path):
        broker = enchant.Broker()
        # aspell-en, pulled in beside hunspell's dictionaries, would otherwise answer on some systems.
        for language in LANGUAGES:
            broker.set_ordering(language, "hunspell")
        self._dictionaries = [broker.request_dict(language) for language in LANGUAGES]
        self.personal_path = personal_path
        self._lexicon = lexicon_words()
        self._personal = set(entry.lower() for entry in read_personal(personal_path))
        self._phrases = set()
        self._answers = {}

    def set_phrase_words(self, found):
        self._phrases = found
        self._answers.clear()

    def known(self, word):
        answer = self._answers.get(word)
        if answer is None:
            answer = self._answers[word] = self._decide(word)
        return answer

    def _decide(self, word):
        if _exempt(word):
            return True
        plain = word.replace("\u2019", "'")
        lower = plain.lower()
        if lower in self._lexicon or lower in self._phrases or lower in self._personal:
            return True
        if self._checked(plain):
            return True
        # A sentence starts with a capital; "Reframing" is as good as "reframing".
        return plain[:1].isupper() and plain[1:].islower() and self._checked(lower)

    def _checked(self, word):
        return any(dictionary.check(word) for dictionary in self._dictionaries)

    def suggest(self, word):
        """Up to SUGGESTIONS replacements for word, best first, word itself left out."""
        curly = "\u2019" in word
        found = []
        asked = word.replace("\u2019", "'")
        for suggestion in (offered for dictionary in self._dictionaries for offered in dictionary.suggest(asked)):
            if curly:
                suggestion = suggestion.replace("'", "\u2019")
            if suggestion != word and suggestion not in found:
                found.append(suggestion)
        return found[:SUGGESTIONS]

    def add(self, word):
        """Keep word in the personal dictionary, beside what another window may have added since."""
        entries = read_personal(self.personal_path)
        lowered = set(entry.lower() for entry in entries)
        if word.lower() not in lowered:
            write_personal(self.personal_path, entries + [word])
        self._personal = lowered | {word.lower()}
        self._answers.clear()


def _astral_width(text):
    """How many index positions this Tk gives a character above U+FFFF (Tk 8.6: two, 8.7: one)."""
    probe = tkinter.Text(text)
    try:
        probe.insert("1.0", "\U0001F600")
        return int(probe.index("1.end").split(".")[1])
    except tkinter.TclError:
        return 1  # this Tk refuses such characters, so no note holds one
    finally:
        probe.destroy()


class NoteSpelling:
    """Underlines the misspelt words of a tkinter.Text and offers corrections on a right click.

    phrases() returns the saved phrases; it is read again when the note gets the focus (the
    library may have changed meanwhile) and by refresh(). report(text) gets what the user should
    know of a correction that could not be made."""

    def __init__(self, text, speller, phrases=lambda: [], report=lambda message: None):
        self.text = text
        self.speller = speller
        self.phrases = phrases
        self.report = report
        self._checked = [""]
        self._underlines = [0]   # the underlined words of each line of _checked
        self._last_phrases = None
        self._astral = _astral_width(text)
        text.tag_configure(TAG, underline=True, foreground="#c00000")
        text.tag_lower(TAG)
        text.mark_set(_DEFERRED_MARK, "1.0")
        text.mark_gravity(_DEFERRED_MARK, "left")
        self._deferred = False
        self._menu = None
        text.bind("<KeyRelease>", lambda event: self.check(), add="+")
        text.bind("<FocusIn>", lambda event: self.refresh(), add="+")
        text.bind("<Button-3>", self._popup, add="+")
        text.bind("<Destroy>", self._destroyed, add="+")
        self.refresh()
        self._poll_id = text.after(POLL_MS, self._poll)

    def _destroyed(self, event):
        if event.widget is self.text and self._poll_id is not None:
            self.text.after_cancel(self._poll_id)
            self._poll_id = None

    def _poll(self):
        self.check()
        self._poll_id = self.text.after(POLL_MS, self._poll)

    def refresh(self):
        """Read the saved phrases again; when they changed, check the whole note again."""
        phrases = list(self.phrases())
        if phrases != self._last_phrases:
            self._last_phrases = phrases
            self.speller.set_phrase_words(phrase_words(phrases))
            self._forget()
        self.check()

    def _forget(self):
        self._checked, self._underlines = [], []

    def check(self):
        """Check the lines changed since the last check, and the word typed last once it is left."""
        lines = self.text.get("1.0", "end-1c").split("\n")
        old = self._checked
        first = 0
        shortest = min(len(lines), len(old))
        while first < shortest and lines[first] == old[first]:
            first += 1
        last_new, last_old = len(lines), len(old)
        while last_new > first and last_old > first and lines[last_new - 1] == old[last_old - 1]:
            last_new -= 1
            last_old -= 1
        # Equal lines cannot tell which copy an edit made (a paragraph pasted twice): take them all.
        block = set(lines[first:last_new])
        while first > 0 and lines[first - 1] in block:
            first -= 1
        while last_new < len(lines) and lines[last_new] in block:
            last_new += 1
            last_old += 1
        # Lines only deleted leave nothing to check: a join of two lines changes the line it makes.
        spans = {number: [None] for number in range(first, last_new)}
        underlines = self._underlines[:first] + [0] * (last_new - first) + self._underlines[last_old:]
        if (last_new - first, last_old - first) == (1, 1) and len(lines[first]) > LONG_LINE:
            spans[first] = [changed_span(old[first], lines[first])]
            underlines[first] = self._underlines[first]
        insert_line, insert_column = (int(part) for part in self.text.index("insert").split("."))
        if self._deferred:
            row, column = (int(part) for part in self.text.index(_DEFERRED_MARK).split("."))
            if row - 1 in spans or self.text.compare(_DEFERRED_MARK, "!=", "insert"):
                self._deferred = False
                line_spans = spans.setdefault(row - 1, [])
                if None not in line_spans:
                    line_spans.append(self._around(lines[row - 1], column))
        for number in sorted(spans):
            for span in spans[number]:
                change = self._check_line(number, lines[number], insert_line - 1, insert_column, span)
                underlines[number] = change if span is None else underlines[number] + change
        self._checked, self._underlines = lines, underlines
        # Text deleted and put back as it was (a note opened over one that starts alike) compares
        # equal but has lost its underlines: then check it all again.
        if old and sum(underlines) and not self.text.tag_nextrange(TAG, "1.0"):
            self._forget()
            self.check()

    def _around(self, line, column):
        """The span of the word at the Tk column of a long line; None for the whole line."""
        if len(line) <= LONG_LINE or (self._astral != 1 and _ASTRAL.search(line)):
            return None
        start = end = min(column, len(line))
        while start > 0 and not line[start - 1].isspace():
            start -= 1
        while end < len(line) and not line[end].isspace():
            end += 1
        return start, end

    def _column(self, line, offset):
        """The Tk column of the character at offset in line, which holds characters above U+FFFF."""
        return offset + (self._astral - 1) * len(_ASTRAL.findall(line, 0, offset))

    def _check_line(self, number, line, insert_line, insert_column, span=None):
        """Check the words of line (0-based number), or only those in span (offsets into it).

        Returns the underlines it added, less those it took off within span."""
        row = number + 1
        wide = self._astral != 1 and _ASTRAL.search(line) is not None
        change = 0
        if span is None:
            # The line break too: text pasted inside an underlined word takes the underline with it.
            self.text.tag_remove(TAG, "%d.0" % row, "%d.0" % (row + 1))
        else:
            begin, finish = ("%d.%d" % (row, self._column(line, offset) if wide else offset) for offset in span)
            found = self.text.tag_nextrange(TAG, begin, finish)
            while found:
                change -= 1
                found = self.text.tag_nextrange(TAG, found[1], finish)
            self.text.tag_remove(TAG, begin, finish)
        for found in _WORD.finditer(line, *(span or (0, len(line)))):
            start, end, word = found.start(), found.end(), found.group()
            if self.speller.known(word):
                continue
            if wide:
                start, end = self._column(line, start), self._column(line, end)
            if number == insert_line and end == insert_column:
                # Still being typed: check it when the cursor moves on.
                self.text.mark_set(_DEFERRED_MARK, "%d.%d" % (row, end))
                self._deferred = True
                continue
            self.text.tag_add(TAG, "%d.%d" % (row, start), "%d.%d" % (row, end))
            change += 1
        return change

    def word_at(self, index):
        """(start, end, word) of the underlined word at index, or None."""
        found = self.text.tag_prevrange(TAG, index + "+1c")
        if not found or self.text.compare(found[1], "<=", index):
            return None
        return found[0], found[1], self.text.get(found[0], found[1])

    def menu_at(self, index):
        """The correction menu for the underlined word at index, or None when there is none there."""
        found = self.word_at(index)
        if found is None:
            return None
        start, end, word = found
        self.text.mark_set("spelling_start", start)
        self.text.mark_set("spelling_end", end)
        # One menu, filled anew for each word, rather than a new widget for every right click.
        if self._menu is None:
            self._menu = tkinter.Menu(self.text, tearoff=False)
        menu = self._menu
        menu.delete(0, "end")
        suggestions = self.speller.suggest(word)
        for suggestion in suggestions:
            menu.add_command(label=suggestion, command=lambda chosen=suggestion: self.replace(word, chosen))
        if not suggestions:
            menu.add_command(label="(no suggestions)", state="disabled")
        menu.add_separator()
        menu.add_command(label="Add to dictionary", command=lambda: self.add(word))
        return menu

    def _popup(self, event):
        menu = self.menu_at(self.text.index("@%d,%d" % (event.x, event.y)))
        if menu is not None:
            menu.tk_popup(event.x_root, event.y_root)
            return "break"
        return None

    def replace(self, word, suggestion):
        """Put suggestion where the menu's word was, if that word is still there unchanged."""
        start, end = self.text.index("spelling_start"), self.text.index("spelling_end")
        if self.text.get(start, end) != word:
            self.report("'%s' has changed since the menu opened; nothing replaced" % word)
            return False
        # One step for Undo, apart from the typing before and after it.
        self.text.edit_separator()
        self.text.replace(start, end, suggestion)
        self.text.edit_separator()
        self.check()
        return True

    def add(self, word):
        """Keep word in the user's dictionary and take the underline off it everywhere."""
        self.speller.add(word)
        self._forget()
        self.check()


def install(app, personal_path):
    """Check the spelling of app.note.text, with the saved phrases of app.phrases() as known words and
    the user's own dictionary in personal_path (a file in the data folder)."""
    return NoteSpelling(app.note.text, Speller(personal_path), phrases=app.phrases, report=app.show_status)
