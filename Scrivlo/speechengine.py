"""What every speech engine offers the dictation worker, and how it says that it cannot run.

An engine runs in the worker process only.  Its object has:

    name                 the engine's name, as the README and the benchmarks give it
    set_phrases(texts)   steer recognition towards the saved phrases texts (a list of str); may take
                         seconds; an exception leaves the previous steering in place
    start()              begin an utterance
    feed(pcm)            add audio: 16 kHz mono signed 16-bit little-endian samples (bytes)
    finish()             end the utterance and return its text, "" when nothing was heard
    abandon()            end an utterance that failed part way, ready for the next one

Constructing an engine loads its model and raises Unavailable when it cannot.
"""

RATE = 16000
SAMPLE_BYTES = 2


class Unavailable(Exception):
    """Dictation cannot run; the message is what the indicator shows, such as "no speech engine"."""
