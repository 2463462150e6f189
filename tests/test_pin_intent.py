"""Pin gestures in user utterances, against the phrase grammar and the
plain-Python reference of the matching rule in tools_reference.py."""
import json
import random

import pytest

import kelvane_core as kc
from tools_reference import GRAMMAR
from tools_reference import classify_pin_intent as reference


def classify(text):
    out = kc.classify_pin_intent(text)
    return None if out is None else json.loads(out)


@pytest.mark.parametrize(
    "text,expected",
    [
        ("Please REMEMBER THIS for me", ("soft", "remember this")),
        ("can you unpin that one", ("unpin", "unpin that")),
        ("always remember it", ("hard", "always remember i")),
        ("pin this, and never forget it", ("hard", "never forget i")),
        ("never forget it and pin this", ("hard", "never forget i")),
        ("unpin this", ("unpin", "unpin this")),
        ("make that a soft pin", ("tier_swap_to_soft", "make that a soft pin")),
        ("Make This A Hard Pin please", ("tier_swap_to_hard", "make this a hard pin")),
        ("this is a permanent rule", ("hard", "this is a permanent rule")),
        ("Rule of thumb, always test", ("hard", "rule of thumb,")),
        ("Don't forget it", ("soft", "don't forget i")),
        ("Don\u2019t forget it", None),
        ("dont forget it", ("soft", "dont forget i")),
        ("spinthisway", None),  # no word boundaries: contains nothing of the grammar
        ("sPIN THAT", ("soft", "pin that")),  # ... but plain substrings do match
        ("ALWAYS REMEMBER \u0130T", ("hard", "always remember i")),  # İ lower-cases to i + U+0307
        ("I changed my mind about the tea", ("unpin", "i changed my mind about")),
        ("what's the weather", None),
        ("x\0 REMEMBER THIS", ("soft", "remember this")),  # an embedded NUL does not end the text
        ("", None),
        ("   \t\n", None),
        ("\u3000\u2003\u00a0", None),  # White_Space beyond ASCII
        ("\u200b", None),  # not White_Space, yet no phrase either
    ],
)
def test_utterances(text, expected):
    got = kc.classify_pin_intent(text)
    if expected is None:
        assert got is None
    else:
        kind, phrase = expected
        assert got == f'{{"kind":"{kind}","matched_phrase":"{phrase}"}}'
    assert classify(text) == reference(text)


@pytest.mark.parametrize("kind,phrase", [(k, p) for k, ps in GRAMMAR for p in ps])
def test_every_phrase_reports_its_own_kind(kind, phrase):
    for text in (phrase, phrase.upper(), f"well, {phrase} now"):
        assert classify(text) == {"kind": kind, "matched_phrase": phrase}


def test_random_utterances_agree_with_the_reference():
    rng = random.Random(84)
    pieces = [p for _, ps in GRAMMAR for p in ps] + [
        "the", "that", "this", "pin", "un", "remember", "forget", "never", "don\u2019t", "I", "\u0130",
        "\u03a3\u039f\u03a3", "stra\u00dfe", "\u1e9e", " ", ",", ":", "\n", "\u2003", "caf\u00e9"]
    for _ in range(3000):
        parts = [rng.choice(pieces) for _ in range(rng.randint(0, 6))]
        text = "".join(p if rng.random() < 0.5 else p.upper() for p in parts)
        # Cut phrases apart now and then so near misses are common.
        if text and rng.random() < 0.3:
            cut = rng.randrange(len(text))
            text = text[:cut] + text[cut + 1:]
        assert classify(text) == reference(text), text


def test_non_text_is_a_type_error():
    with pytest.raises(TypeError, match="text"):
        kc.classify_pin_intent(b"remember this")
