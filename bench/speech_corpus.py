"""The dictation accuracy corpus: a descriptor library, new sentences and their synthesised recordings.

    python bench/speech_corpus.py FOLDER     writes every recording into FOLDER

The recordings are made with espeak-ng (several voices and speaking rates) and
resampled by sox to 16 kHz mono 16-bit, the dictation format.  Nothing here is
committed as audio: the recordings are remade from this text when needed.
"""

import subprocess
import sys
from pathlib import Path

# A descriptor library in session-note language, as a clinician would save it
# under the seven categories, with the clinical words the generic model lacks.
LIBRARY = {
    "Focus of Session": [
        "Explored triggers for low mood",
        "Reviewed progress towards therapy goals",
        "Discussed sleep hygiene and evening routine",
        "Psychoeducation on the anxiety cycle",
        "Explored hypervigilance in social settings",
    ],
    "Interventions Used": [
        "Practised mindfulness of breathing",
        "Cognitive restructuring of unhelpful thoughts",
        "Behavioural activation planning",
        "Grounding techniques for dissociation",
        "Motivational interviewing around alcohol use",
        "Graded exposure to avoided situations",
    ],
    "Progress": [
        "Client reports improved sleep",
        "Mood remains low but stable",
        "Engaged well throughout the session",
        "Fewer panic attacks this week",
        "Attendance has been consistent",
    ],
    "Risk Assessment": [
        "Client denied suicidal ideation",
        "No thoughts of self harm reported",
        "Safety plan reviewed and updated",
        "No risk to others identified",
        "Protective factors include family support",
    ],
    "Actions Taken": [
        "Referred to the community mental health team",
        "Letter sent to the general practitioner",
        "Crisis numbers provided",
        "Liaised with the care coordinator",
        "Medication review requested",
    ],
    "Plan": [
        "Continue weekly sessions",
        "Complete a thought record before next session",
        "Practise the breathing exercise daily",
        "Review the safety plan next week",
        "Begin trauma focused work next month",
    ],
    "General": [
        "Session held by telephone",
        "Client arrived late",
        "Interpreter present throughout",
        "Session ended early at client request",
    ],
}

PHRASES = [phrase for phrases in LIBRARY.values() for phrase in phrases]

# Sentences a clinician might dictate that are not in the library; several
# share most of their words with a saved phrase, which is where a phrase-happy
# recogniser would write the saved one instead.
NEW_SENTENCES = [
    "Client reported suicidal ideation without a plan",
    "Reviewed the homework from last week",
    "Client reports poor sleep and low appetite",
    "Discussed returning to work next month",
    "Mood has improved since the last session",
    "Practised grounding with the client in session",
    "Referred to the local housing team",
    "Client was tearful when talking about her father",
    "We agreed to meet every two weeks",
    "He described feeling anxious on the bus",
    "Session held at the client's home",
    "Continue with the exposure plan",
]

# (espeak-ng voice, words per minute): two accents, male and female variants.
VOICES = [
    ("en-us", 160),
    ("en-us+f3", 150),
    ("en-gb", 175),
    ("en-gb-x-rp+m3", 140),
    ("en-us+klatt2", 165),
]


def recording_name(kind, index, voice, rate):
    return "{}-{:02d}-{}-{}.wav".format(kind, index, voice.replace("+", "_"), rate)


def synthesise(text, voice, rate, path):
    """Speak ``text`` into ``path`` as a 16 kHz mono 16-bit WAV file."""
    speech = subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "--stdout", text],
                            stdout=subprocess.PIPE, check=True).stdout
    # Half a second of silence either side, as a speaker leaves around a dictation.
    subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", str(path),
                    "gain", "-n", "-3", "pad", "0.5", "0.5"], input=speech, check=True)


def corpus(folder):
    """Make every recording in ``folder`` (unless present); return [(kind, text, path)]."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    items = []
    for kind, texts in (("library", PHRASES), ("new", NEW_SENTENCES)):
        for index, text in enumerate(texts):
            for voice, rate in VOICES:
                path = folder / recording_name(kind, index, voice, rate)
                if not path.exists():
                    synthesise(text, voice, rate, path)
                items.append((kind, text, path))
    return items


if __name__ == "__main__":
    print(len(corpus(sys.argv[1])), "recordings in", sys.argv[1])
