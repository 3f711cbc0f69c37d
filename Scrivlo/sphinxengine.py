"""PocketSphinx behind the speech engine contract (``Scrivlo.speechengine``), steered towards the saved phrases.

    engine = SphinxEngine()       loads the US English model that the pocketsphinx wheel carries
    engine.set_phrases(texts)     builds the phrase model's decoder (see ``Scrivlo.steering``)
    engine.start(); engine.feed(pcm); ...; engine.finish()   the text of one utterance

Two decoders hear every utterance: the generic model's and, when there are saved phrases, one steered
towards them. ``PhraseRule.choose(steered, free)`` decides whether the steered reading may be written as
a saved phrase; otherwise the generic reading is written, in lower case as the engine spells it.

The steering decoder gets a dictionary of only the words it can write (the phrases' words, the generic
model's commonest words, and pronunciations made for missing words by ``Scrivlo.pronounce``): loading a
phrase model over the full 134,000-word dictionary costs seconds. Its dictionary and model are handed to
PocketSphinx as anonymous in-memory files (Linux ``memfd``), so no phrase text is ever written to disk.
"""

import ctypes
import os
import re

from Scrivlo import pronounce, speechengine, steering
from Scrivlo.phraserule import PhraseRule

# A cepstral mean of real speech through a desk microphone, where a fresh decoder's running mean starts.
_SPEECH_MEAN = "40,-5.8,-0.2,4.6,2.3,-3.8,-1.2,-1.0,-4.9,-1.9,-6.4,-1.0,1.4"
# The first utterance of a process is held back until this much of it (from the margin before its
# first speech) gives its own mean.
_MEAN_BYTES = 3 * speechengine.RATE // 2 * speechengine.SAMPLE_BYTES


class SphinxEngine:
    """PocketSphinx's generic decoder and, once phrases are set, the steering decoder beside it."""

    name = "pocketsphinx"

    def __init__(self):
        try:
            import pocketsphinx
        except ImportError:
            raise speechengine.Unavailable("no speech engine")
        self._pocketsphinx = pocketsphinx
        self._model = {
            "hmm": pocketsphinx.get_model_path(os.path.join("en-us", "en-us")),
            "lm": pocketsphinx.get_model_path(os.path.join("en-us", "en-us.lm.bin")),
            "dict": pocketsphinx.get_model_path(os.path.join("en-us", "cmudict-en-us.dict")),
        }
        if not all(os.path.exists(path) for path in self._model.values()):
            raise speechengine.Unavailable("no speech engine")
        try:
            # Without the second, flat pass the text is ready about 100 ms sooner after the speech
            # ends, at no cost in accuracy on our recordings.
            self._generic = self._decoder(dict=self._model["dict"], lm=self._model["lm"], fwdflat=False)
            self._common = self._common_words()
        except (RuntimeError, ValueError):
            raise speechengine.Unavailable("no speech engine")
        self._steering = None
        self._rule = None
        self._audio = bytearray()
        self._started = False
        self._mean_settled = False

    def _decoder(self, **search):
        return self._pocketsphinx.Decoder(samprate=speechengine.RATE, loglevel="FATAL",
                                          hmm=self._model["hmm"], cmninit=_SPEECH_MEAN, **search)

    def _common_words(self):
        """The generic model's most frequent words and their probabilities."""
        model = self._generic.get_lm()
        logmath = self._generic.get_logmath()
        scored = []
        with open(self._model["dict"], encoding="utf-8") as entries:
            for line in entries:
                word = line.split(" ", 1)[0]
                # "(2)" marks a word's second pronunciation.
                if "(" not in word and re.match(r"[a-z']+$", word):
                    scored.append((model.prob([word]), word))
        scored.sort(reverse=True)
        return {word: logmath.exp(score) for score, word in scored[:steering.COMMON_WORDS]}

    def known(self, word):
        """The full dictionary's pronunciation of word, or None."""
        return self._generic.lookup_word(word)

    def set_phrases(self, texts):
        """Steer towards texts; an exception (the engine refused the model) keeps the previous steering."""
        phrases = steering.PhraseSet(texts)
        if not len(phrases):
            self._steering = self._rule = None
            return
        pronunciations = {word: self.known(word) or pronounce.pronunciation(word, self.known)
                          for word in set(phrases.vocabulary()) | set(self._common)}
        lexicon = "".join("{} {}\n".format(word, phones) for word, phones in sorted(pronunciations.items()))
        with _memory_file(lexicon) as dictionary, _memory_file(steering.arpa(phrases, self._common)) as model:
            decoder = self._decoder(dict=dictionary, lm=None)
            decoder.add_lm_file("phrases", model)
        decoder.activate_search("phrases")
        if self._mean_settled:
            decoder.set_cmn(self._generic.get_cmn())
        self._steering, self._rule = decoder, PhraseRule(texts)

    def _decoders(self):
        return [self._generic] if self._steering is None else [self._generic, self._steering]

    def start(self):
        self._audio = bytearray()
        self._started = True
        if self._mean_settled:
            self._start_decoders()

    def _start_decoders(self):
        for decoder in self._decoders():
            decoder.start_utt()

    def feed(self, pcm):
        if not pcm:
            return  # PocketSphinx refuses an empty block
        self._audio += pcm
        if self._mean_settled:
            self._process(pcm)
        elif len(self._audio) >= _MEAN_BYTES:
            self._settle_mean()

    def _process(self, pcm):
        for decoder in self._decoders():
            decoder.process_raw(pcm, False, False)

    def _settle_mean(self):
        """Normalise by the mean of this utterance's first speech, then decode what was held back.

        The running mean starts from a guess, and an utterance decoded from a guess far from its
        sound (another microphone, a telephone) is misheard; later utterances start from the mean
        of the ones before.
        """
        self._generic.start_utt()
        self._generic.process_raw(bytes(self._audio), True, True)
        self._generic.end_utt()
        mean = self._generic.get_cmn()
        for decoder in self._decoders():
            decoder.set_cmn(mean)
        self._mean_settled = True
        self._start_decoders()
        self._process(bytes(self._audio))

    def finish(self):
        if not self._started:
            return ""
        self._started = False
        if not self._mean_settled:
            if not self._audio:
                return ""
            self._settle_mean()
        readings = [self._end(decoder) for decoder in self._decoders()]
        if self._rule is not None:
            phrase = self._rule.choose(readings[1], readings[0])
            if phrase is not None:
                return phrase
        return readings[0]

    @staticmethod
    def _end(decoder):
        decoder.end_utt()
        hypothesis = decoder.hyp()
        return hypothesis.hypstr if hypothesis is not None else ""

    def abandon(self):
        # Before the first utterance's mean is known its decoders have not started.
        if self._started and self._mean_settled:
            for decoder in self._decoders():
                decoder.end_utt()
            self._started = False


class _memory_file:
    """A path naming an anonymous in-memory file that holds text, for as long as the block runs."""

    def __init__(self, text):
        self._text = text
        self._descriptor = None

    def __enter__(self):
        self._descriptor = _memfd("scrivlo")
        data = self._text.encode("utf-8")
        written = 0
        while written < len(data):
            written += os.write(self._descriptor, data[written:])
        return "/proc/self/fd/{}".format(self._descriptor)

    def __exit__(self, *exc_info):
        os.close(self._descriptor)


def _memfd(name):
    if hasattr(os, "memfd_create"):
        return os.memfd_create(name, os.MFD_CLOEXEC)
    # Python 3.6 and 3.7 lack the wrapper; the C library has had it since glibc 2.27.
    libc = ctypes.CDLL(None, use_errno=True)
    descriptor = libc.memfd_create(name.encode("ascii"), 1)  # MFD_CLOEXEC
    if descriptor < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return descriptor
