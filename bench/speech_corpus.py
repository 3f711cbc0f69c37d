"""The dictation accuracy corpus: a descriptor library, new sentences, one-word variants of saved
phrases, their synthesised recordings, and a large library made around it.

    python bench/speech_corpus.py FOLDER     writes every recording into FOLDER

The recordings are made with espeak-ng (several voices and speaking rates) and
flite (its 16 kHz voices), resampled by sox to 16 kHz mono 16-bit, the
dictation format, and each again with white noise at 20 dB below the speech.
Nothing here is committed as audio: the recordings are remade from this text
when needed.
"""

import array
import itertools
import math
import random
import subprocess
import sys
import wave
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
        "Client reported increased alcohol use",
        "Identified two personal strengths",
    ],
    "Risk Assessment": [
        "Client denied suicidal ideation",
        "No thoughts of self harm reported",
        "Safety plan reviewed and updated",
        "No risk to others identified",
        "Protective factors include family support",
        "No suicidal ideation reported",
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
        "Review in four weeks",
        "Mood rated three out of ten",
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

# Saved phrases said with one word changed that changes what they say (a number, a negation, a
# direction), each beside the phrase it comes from: none may be written as a saved phrase.
VARIANTS = [
    ("Client reported decreased alcohol use", "Client reported increased alcohol use"),
    ("Identified three personal strengths", "Identified two personal strengths"),
    ("Review in six weeks", "Review in four weeks"),
    ("Mood rated seven out of ten", "Mood rated three out of ten"),
    ("Suicidal ideation reported", "No suicidal ideation reported"),
    ("Thoughts of self harm reported", "No thoughts of self harm reported"),
    ("Risk to others identified", "No risk to others identified"),
    ("Client did not deny suicidal ideation", "Client denied suicidal ideation"),
    ("Client reports worse sleep", "Client reports improved sleep"),
    ("More panic attacks this week", "Fewer panic attacks this week"),
    ("Mood remains high but stable", "Mood remains low but stable"),
    ("No letter sent to the general practitioner", "Letter sent to the general practitioner"),
]

# (synthesiser, voice, words per minute): espeak-ng in two accents, male and female variants, and
# flite's 16 kHz voices at their own pace (None).
VOICES = [
    ("espeak-ng", "en-us", 160),
    ("espeak-ng", "en-us+f3", 150),
    ("espeak-ng", "en-gb", 175),
    ("espeak-ng", "en-gb-x-rp+m3", 140),
    ("espeak-ng", "en-us+klatt2", 165),
    ("flite", "slt", None),
    ("flite", "rms", None),
    ("flite", "awb", None),
    ("flite", "kal16", None),
]
# Speech to noise power in decibels of the noisy copies.
NOISE_DB = 20
KINDS = ("library", "new", "variant")


def recording_name(kind, index, synthesiser, voice, rate, noisy):
    return "{}-{:02d}-{}-{}-{}{}.wav".format(kind, index, synthesiser, voice.replace("+", "_"), rate or "own",
                                             "-noise{}".format(NOISE_DB) if noisy else "")


def synthesise(text, synthesiser, voice, rate, path):
    """Speak ``text`` into ``path`` as a 16 kHz mono 16-bit WAV file."""
    if synthesiser == "espeak-ng":
        command = ["espeak-ng", "-v", voice, "-s", str(rate), "--stdout", text]
    else:
        command = ["flite", "-voice", voice, "-t", text, "-o", "/dev/stdout"]
    speech = subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout
    # Half a second of silence either side, as a speaker leaves around a dictation.
    subprocess.run(["sox", "-t", "wav", "-", "-r", "16000", "-c", "1", "-b", "16", str(path),
                    "gain", "-n", "-3", "pad", "0.5", "0.5"], input=speech, check=True)


def add_noise(clean, noisy, seed):
    """Write ``clean`` with seeded white noise NOISE_DB below the power of its speech (the padding
    left out of that power) into ``noisy``."""
    with wave.open(str(clean)) as recording:
        samples = array.array("h", recording.readframes(recording.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    speech = samples[8000:-8000] or samples
    power = sum(sample * sample for sample in speech) / len(speech)
    deviation = math.sqrt(power / 10 ** (NOISE_DB / 10))
    rng = random.Random(seed)
    mixed = array.array("h", (max(-32768, min(32767, int(round(sample + rng.gauss(0, deviation)))))
                              for sample in samples))
    if sys.byteorder == "big":
        mixed.byteswap()
    with wave.open(str(noisy), "wb") as recording:
        recording.setnchannels(1)
        recording.setsampwidth(2)
        recording.setframerate(16000)
        recording.writeframes(mixed.tobytes())


def texts(kind):
    return {"library": PHRASES, "new": NEW_SENTENCES, "variant": [said for said, _ in VARIANTS]}[kind]


def corpus(folder, noisy=(False, True)):
    """Make every recording in ``folder`` (unless present); return [(kind, text, voice, noisy, path)],
    voice being "synthesiser voice rate"."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    items = []
    for kind in KINDS:
        for index, text in enumerate(texts(kind)):
            for synthesiser, voice, rate in VOICES:
                clean = folder / recording_name(kind, index, synthesiser, voice, rate, False)
                if not clean.exists():
                    synthesise(text, synthesiser, voice, rate, clean)
                for noise in noisy:
                    path = folder / recording_name(kind, index, synthesiser, voice, rate, noise)
                    if noise and not path.exists():
                        add_noise(clean, path, seed=path.name)
                    items.append((kind, text, "{} {} {}".format(synthesiser, voice, rate or "own"), noise,
                                  path))
    return items


# The parts of the large library: per category, lists whose product gives plausible phrases,
# many of them one word away from one another and from the corpus's own phrases.
_PARTS = {
    "Focus of Session": [
        ["Explored", "Discussed", "Reviewed", "Examined", "Considered"],
        ["triggers for low mood", "triggers for anxiety", "sleep hygiene", "the evening routine",
         "progress towards therapy goals", "the anxiety cycle", "hypervigilance", "social avoidance",
         "work stress", "family conflict", "grief after a bereavement", "self esteem", "anger",
         "alcohol use", "cannabis use", "eating patterns", "body image", "panic symptoms", "worry",
         "rumination", "intrusive memories", "nightmares", "low motivation", "relationship difficulties",
         "parenting stress", "financial worries", "loneliness", "perfectionism", "procrastination",
         "health anxiety", "obsessive thoughts", "checking behaviours", "avoidance of driving",
         "fear of crowds", "returning to work", "school refusal", "bullying", "caring duties",
         "a recent hospital admission", "medication concerns"],
        ["", " in session", " with the client", " at home", " at work"],
    ],
    "Interventions Used": [
        ["Practised", "Introduced", "Continued", "Reviewed", "Modelled"],
        ["mindfulness of breathing", "cognitive restructuring", "behavioural activation", "grounding techniques",
         "motivational interviewing", "graded exposure", "problem solving", "relaxation training",
         "progressive muscle relaxation", "thought records", "behavioural experiments", "imagery rescripting",
         "compassion focused exercises", "worry postponement", "sleep scheduling", "activity scheduling",
         "assertiveness skills", "communication skills", "distress tolerance skills", "emotion regulation skills",
         "values clarification", "acceptance exercises", "safety behaviour reduction", "exposure and response prevention",
         "socratic questioning", "psychoeducation", "a functional analysis", "a formulation",
         "a relapse prevention plan", "a coping card", "breathing retraining", "attention training",
         "cognitive defusion", "self monitoring", "habit reversal", "stimulus control", "paced breathing",
         "a cost benefit analysis", "role play", "chair work"],
        ["", " in session", " for homework", " with the family", " by telephone"],
    ],
    "Progress": [
        ["Client reports", "Client reported", "Carer reports", "Partner reports", "Staff report"],
        ["improved", "worse", "reduced", "increased", "better", "poorer", "stable", "disturbed"],
        ["sleep", "appetite", "mood", "energy", "concentration", "motivation", "anxiety", "confidence",
         "self care", "attendance", "alcohol use", "cannabis use", "social contact", "panic attacks",
         "worry", "irritability", "engagement", "routine", "exercise", "eating",
         "work attendance", "school attendance", "family contact", "sleep quality", "self esteem"],
    ],
    "Risk Assessment": [
        ["No", "Fleeting", "Ongoing", "Passive", "Occasional"],
        ["suicidal ideation", "thoughts of self harm", "risk to others", "thoughts of harming others",
         "plans to end life", "urges to self harm", "intent to act", "access to means", "substance misuse",
         "risky behaviour", "safeguarding concerns", "thoughts of death", "hopelessness", "impulsive behaviour",
         "self neglect", "aggression", "agitation", "paranoid thoughts", "command hallucinations",
         "reckless driving"],
        ["reported", "identified", "disclosed", "observed", "noted", "denied", "described", "assessed",
         "discussed", "explored"],
    ],
    "Actions Taken": [
        ["Referred to", "Letter sent to", "Liaised with", "Emailed", "Telephoned"],
        ["the community mental health team", "the general practitioner", "the care coordinator",
         "the crisis team", "the psychiatrist", "the social worker", "the housing officer", "the school",
         "the employer", "the drug and alcohol service", "the eating disorder service", "the memory clinic",
         "the occupational therapist", "the pharmacist", "the health visitor", "the safeguarding lead",
         "the home treatment team", "the ward", "the probation officer", "the family"],
        ["", " today", " after the session", " with consent", " as agreed", " by letter", " urgently",
         " for advice", " for review", " about medication"],
    ],
    "Plan": [
        ["Review in", "Follow up in", "Next session in", "Reassess in", "Discharge in"],
        ["one", "two", "three", "four", "five", "six", "eight", "ten", "twelve", "sixteen"],
        ["days", "weeks", "months", "sessions"],
        ["", " by telephone", " in clinic", " at home", " by video"],
    ],
    "General": [
        ["Session held", "Session ended", "Session started", "Appointment held", "Review held"],
        ["by telephone", "by video", "at home", "in clinic", "at school", "on the ward", "early",
         "late", "on time", "with an interpreter"],
        ["", " at client request", " as planned", " with a carer present", " with a parent present",
         " with a partner present", " after a delay", " due to illness", " due to weather",
         " due to transport", " with a student present", " with a supervisor present",
         " at short notice", " by agreement", " for safety reasons", " with consent", " with a chaperone",
         " in a private room", " in the waiting area", " outside"],
    ],
}


# When, added to the combinations above to reach ten thousand phrases a category.
_WHEN = ["", "this week", "last week", "today", "recently", "since the last session", "over the weekend",
         "at night", "in the morning", "during the day"]


def large_library(per_category=1000, seed=0):
    """A library of per_category phrases (up to 10,000) in each category: the corpus's own phrases,
    then phrases combined from the parts above, in a seeded order."""
    library = {}
    for category, phrases in LIBRARY.items():
        parts = _PARTS[category] + ([_WHEN] if per_category > 1000 else [])
        made = [" ".join(part.strip() for part in combined if part.strip())
                for combined in itertools.product(*parts)]
        random.Random("{}{}".format(seed, category)).shuffle(made)
        seen = set(phrase.lower() for phrase in phrases)
        chosen = list(phrases)
        for phrase in made:
            if len(chosen) >= per_category:
                break
            if phrase.lower() not in seen:
                seen.add(phrase.lower())
                chosen.append(phrase)
        library[category] = chosen
    return library


if __name__ == "__main__":
    print(len(corpus(sys.argv[1])), "recordings in", sys.argv[1])
