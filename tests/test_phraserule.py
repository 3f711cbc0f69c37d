import pytest

from Scrivlo.phraserule import PhraseRule, words

LIBRARY = [
    "Client reported increased alcohol use",
    "Identified two personal strengths",
    "No suicidal ideation reported",
    "Client denied suicidal ideation",
    "Practised mindfulness of breathing",
    "Behavioural activation planning",
    "Continue weekly sessions",
    "Continue monthly sessions",
    "Referred to the community mental health team",
    "Mood rated three out of ten",
    "CBT: thought record reviewed.",
    "Psychoeducation on the anxiety cycle",
    "Letter sent to the general practitioner",
]


@pytest.fixture(scope="module")
def rule():
    return PhraseRule(LIBRARY)


@pytest.mark.parametrize("steered, free, phrase", [
    # as the engines spell a saved phrase: case, punctuation, digits, American spelling
    ("client reported increased alcohol use.", "Client reported increased alcohol use", LIBRARY[0]),
    ("Identified 2 personal strengths", "identified two personal strengths", LIBRARY[1]),
    ("No suicidal ideation reported.", "no suicidal ideation reported", LIBRARY[2]),
    ("Practiced mindfulness of breathing", "practiced mindful of breathing", LIBRARY[4]),
    ("behavioral activation planning", "behavioral activation planning", LIBRARY[5]),
    ("Mood rated 3 out of 10.", "mood rated three out of ten", LIBRARY[9]),
    ("CBT thought record reviewed", "cbt thought record reviewed", LIBRARY[10]),
    # inflections and a word heard as two
    ("Identify two personal strengths", "identify two personal strength", LIBRARY[1]),
    ("Practise mindfulness of breathing", "practice mindful of breathing", LIBRARY[4]),
    ("Psycho education on the anxiety cycle", "psycho education on anxiety cycle",
     "Psychoeducation on the anxiety cycle"),
    # a slip of the steered reading that the free reading corrects
    ("Referred to the community mental wealth team", "referred to the community mental health team", LIBRARY[8]),
])
def test_a_phrase_said_is_chosen_as_saved(rule, steered, free, phrase):
    assert rule.choose(steered, free) == phrase


@pytest.mark.parametrize("steered, free", [
    # the steered reading pulled onto the phrase, the free one hearing the word that was said
    ("Client reported increased alcohol use", "Client reported decreased alcohol use"),
    ("Identified two personal strengths", "identified three personal strengths"),
    ("No suicidal ideation reported", "suicidal ideation reported"),
    ("Client denied suicidal ideation", "client did not deny suicidal ideation"),
    ("Mood rated three out of ten", "mood rated 7 out of 10"),
    ("Continue weekly sessions", "continue monthly sessions"),
    # both readings hearing the variant
    ("Client reported decreased alcohol use", "Client reported decreased alcohol use"),
    ("Suicidal ideation reported", "suicidal ideation reported"),
    ("Identified 3 personal strengths", "Identified 3 personal strengths"),
    # a free reading that is no reading of the phrase confirms nothing, not even that no negation
    # was said: the steered reading drops a "no" that neither reading wrote
    ("Letter sent to the general practitioner", "really understand the general practitioners"),
    ("practised mindfulness of breathing", "practice my clothes aren't really"),
    # a free reading of the phrase with a negation or a number of its own
    ("Continue weekly sessions", "don't continue weekly sessions"),
    ("Practised mindfulness of breathing", "never practised mindfulness of breathing"),
    ("Behavioural activation planning", "behavioural activation planning 2"),
    # the steered reading hearing a negation, a number or a direction that the phrase lacks
    ("Client never reported increased alcohol use", "client never reported increased alcohol use"),
    ("Referred to the community mental health team twice", "referred to the community mental health team"),
    # a free reading that misses the phrase's negation
    ("No suicidal ideation reported", "so suicidal ideation reported"),
])
def test_a_one_word_variant_is_not_the_phrase(rule, steered, free):
    assert rule.choose(steered, free) is None


@pytest.mark.parametrize("steered, free", [
    ("Client reported suicidal ideation without a plan", "Client reported suicidal ideation without a plan"),
    ("Continue sessions", "continue sessions"),
    ("Referred to the community team", "referred to the community team"),
    ("Identified personal strengths and goals", "identified personal strengths and goals"),
    # one slip too many for a short phrase, however the free reading agrees
    ("Reviewed mindfulness of breathing", "practised mindfulness of breathing"),
    # the free reading hearing more than the phrase says
    ("Referred to the community mental health team", "referred to the community mental health team today"),
    ("", ""),
    ("Continue weekly sessions", ""),
])
def test_speech_only_near_a_phrase_is_left_as_heard(rule, steered, free):
    assert rule.choose(steered, free) is None


def test_two_phrases_as_near_as_each_other_give_none():
    rule = PhraseRule(["Continue weekly sessions online", "Continue weekly sessions offline"])
    assert rule.choose("continue weekly sessions in line", "continue weekly sessions in line") is None


def test_the_first_spelling_saved_wins_and_odd_entries_are_ignored():
    rule = PhraseRule(["Session held by telephone.", None, 7, "session held by Telephone", "  "])
    assert len(rule) == 1
    assert rule.choose("session held by telephone", "Session held by telephone") == "Session held by telephone."


@pytest.mark.parametrize("text, said", [
    ("Twenty-five minutes", ("25", "minutes")),
    ("two hundred and fifty", ("250",)),
    ("one hundred", ("100",)),
    ("the 2nd session", ("the", "second", "session")),
    ("Behavioural colour organisation", ("behavioral", "color", "organization")),
    ("analysed practising", ("analyzed", "practicing")),
    ("four hours your tour", ("4", "hours", "your", "tour")),
    ("advice rise wise", ("advice", "rise", "wise")),
    ("50% less", ("50", "percent", "less")),
    ("Client\u2019s plan", ("client's", "plan")),
])
def test_words_compare_what_was_said(text, said):
    assert words(text) == said


@pytest.mark.parametrize("steered, free, written", [
    ("Client reported increased alcohol use", "client reported decreased alcohol use",
     "client reported decreased alcohol use"),
    ("No thoughts of harm", "thoughts of harm", "thoughts of harm"),
    ("Reviewed the homework from last week", "reviewed the home work from last week",
     "Reviewed the homework from last week"),
    # a steered reading that is a saved phrase the free reading did not confirm: pulled onto it
    ("Continue weekly sessions", "continue with sessions", "continue with sessions"),
    ("Referred to the community mental health team", "referred to the community mental health team today",
     "referred to the community mental health team today"),
])
def test_heard_prefers_the_free_reading_where_the_readings_disagree_on_meaning(rule, steered, free, written):
    assert rule.heard(steered, free) == written


def test_nearest_offers_the_phrases_sharing_rare_words_first_then_the_rest(rule):
    nearest = rule.nearest("the client reported using more alcohol", 3)
    assert nearest[0] == "Client reported increased alcohol use"
    assert len(nearest) == 3
    assert rule.nearest("nothing in common", 2) == LIBRARY[:2]
    assert len(rule.nearest("continue", 100)) == len(LIBRARY)


def test_a_large_library_still_tells_variants_apart():
    qualities = ["improved", "worse", "reduced", "increased", "stable"]
    things = ["sleep", "appetite", "mood", "energy", "alcohol use", "motivation", "self care"]
    who = ["Client reports", "Carer reports", "Partner reports"]
    when = ["", " this week", " since the last session", " at night"]
    texts = ["{} {} {}{}".format(person, quality, thing, time) for person in who for quality in qualities
             for thing in things for time in when]
    rule = PhraseRule(texts)
    assert rule.choose("client reports improved sleep this week", "client reports improved sleep this week") \
        == "Client reports improved sleep this week"
    assert rule.choose("client reports improved sleep this week", "client reports worse sleep this week") is None
    assert rule.choose("client reports improved sleep this week", "client reports improved mood this week") is None
