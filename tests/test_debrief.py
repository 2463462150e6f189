"""Parsing of debrief answers: the fence rule, item validation, the byte
limit on a character boundary, importance rules and the five-item cap."""
import json
import random

import pytest

import kelvane_core as kc
from debrief_reference import parse_debrief as reference


def item(text, type_="context", importance=7):
    return {"text": text, "type": type_, "importance": importance}


ARRAY = '[{"text": "Planned the Lisbon move", "type": "summary", "importance": 8}]'
ARRAY_ITEMS = [item("Planned the Lisbon move", "summary", 8)]

CASES = [
    ("bare array", ARRAY, ARRAY_ITEMS),
    ("fenced with language", "```json\n" + ARRAY + "\n```", ARRAY_ITEMS),
    ("fenced without language", "```\n" + ARRAY + "\n```", ARRAY_ITEMS),
    ("fenced, white space around", " \n\u3000```json\n" + ARRAY + "\n\t```\n\n", ARRAY_ITEMS),
    ("opening fence only", "```json\n" + ARRAY, ARRAY_ITEMS),
    ("fences on one line", "```json " + ARRAY + "```", []),
    ("prose around", "Here is the debrief:\n" + ARRAY, []),
    ("empty array", "[]", []),
    ("empty text", "", []),
    ("white space only", " \n\t\u2003", []),
    ("object", '{"text": "Planned the Lisbon move", "type": "summary"}', []),
    ("string", '"Planned the Lisbon move"', []),
    ("number", "42", []),
    ("null", "null", []),
    ("invalid JSON", '[{"text": "abcdef"', []),
    ("trailing garbage", ARRAY + " and more", []),
    ("non-objects skipped", '[1, "text", null, [], {"text": "Kept item"}, true]', [item("Kept item")]),
    # Text: a string of at least 5 bytes after trimming; kept trimmed.
    ("four letters dropped, five kept", '[{"text": " abcd "}, {"text": "\\tabcde\\n"}]', [item("abcde")]),
    ("five bytes in two characters", '[{"text": "é€"}, {"text": "éé"}]', [item("é€")]),
    ("text missing or not a string", '[{"type": "summary"}, {"text": 12345}, {"text": null}, {"text": ["abcdef"]}]',
     []),
    ("unicode white space trimmed", '[{"text": "\\u3000\\u00a0 hello \\u2028"}]', [item("hello")]),
    # Type: exactly "summary", else context.
    ("type forms", '[{"text": "one one", "type": "Summary"}, {"text": "two two", "type": "decision"},'
                   ' {"text": "three three", "type": 1}, {"text": "four four", "type": "summary "},'
                   ' {"text": "five five", "type": "summary"}]',
     [item("one one"), item("two two"), item("three three"), item("four four"), item("five five", "summary")]),
    # Importance: integers drop at 5 or less and cap at 10; other values 7.
    ("importance rules", '[{"text": "imp five", "importance": 5}, {"text": "imp six", "importance": 6},'
                         ' {"text": "imp fifteen", "importance": 15}, {"text": "imp float", "importance": 7.5},'
                         ' {"text": "imp missing"}, {"text": "imp zero", "importance": 0}]',
     [item("imp six", importance=6), item("imp fifteen", importance=10), item("imp float"),
      item("imp missing")]),
    ("importance of other kinds",
     '[{"text": "negative", "importance": -3}, {"text": "string", "importance": "9"},'
     ' {"text": "null imp", "importance": null}, {"text": "integral float", "importance": 9.0},'
     ' {"text": "exponent", "importance": 1e1}]',
     [item("negative"), item("string"), item("null imp"), item("integral float"), item("exponent")]),
    ("importance at the top of 64 bits", '[{"text": "very big", "importance": 18446744073709551615}]',
     [item("very big", importance=10)]),
    # At most five items; dropped ones do not count.
    ("seven valid items", json.dumps([item(f"item {k}") for k in range(7)]), [item(f"item {k}") for k in range(5)]),
    ("dropped items do not count",
     json.dumps([item("tiny"), item("low one", importance=2)] + [item(f"item {k}") for k in range(6)]),
     [item(f"item {k}") for k in range(5)]),
    # A repeated key counts by its last value, as json.loads reads it.
    ("repeated keys: the last counts",
     '[{"text": "first text", "text": "second text", "importance": 9, "importance": 2},'
     ' {"type": "summary", "text": "kept text", "type": "context", "importance": 2, "importance": 8}]',
     [item("kept text", "context", 8)]),
    ("unknown keys ignored", '[{"importance": 9, "extra": {"a": 1}, "text": "Order free", "type": "summary"}]',
     [item("Order free", "summary", 9)]),
    # What JSON does not have makes the whole answer unreadable.
    ("NaN is not JSON", '[{"text": "first text"}, {"text": "second text", "importance": NaN}]', []),
    ("Infinity is not JSON", '[{"text": "first text", "importance": Infinity}]', []),
    ("beyond the double range", '[{"text": "first text", "importance": 1E400}]', []),
    ("an escaped lone surrogate", '[{"text": "first text"}, {"text": "\\ud800 lone"}]', []),
]


@pytest.mark.parametrize("name,answer,expected", CASES, ids=[c[0] for c in CASES])
def test_parse_debrief_response(name, answer, expected):
    result = kc.parse_debrief_response(answer)
    assert result == expected
    for d in result:
        assert list(d) == ["text", "type", "importance"]
        assert type(d["importance"]) is int


def test_items_are_fresh_dicts():
    # Items of the same type and importance share nothing with each other or
    # with a later call's items, so a caller may change them freely.
    answer = json.dumps([item("first item", "summary", 8), item("second item", "summary", 8)])
    first = kc.parse_debrief_response(answer)
    assert first[0] is not first[1]
    first[0]["text"] = "changed"
    first[0]["importance"] = 1
    first[1]["extra"] = True
    del first[1]["type"]
    assert kc.parse_debrief_response(answer) == [item("first item", "summary", 8), item("second item", "summary", 8)]


@pytest.mark.parametrize("text,expected", [
    # 511 ASCII bytes then a 2-byte character over byte 512: cut before it.
    ("a" * 511 + "é" * 50, "a" * 511),
    # 510 bytes then a 3-byte character covering bytes 510..512.
    ("a" * 510 + "€" * 30, "a" * 510),
    # A 4-byte character at 509..512.
    ("a" * 509 + "😀" * 25, "a" * 509),
    # Exactly on the boundary: 512 bytes kept whole.
    ("a" * 510 + "é" + "b" * 88, "a" * 510 + "é"),
    ("x" * 512, "x" * 512),
    # Trimmed first, then cut.
    ("   " + "y" * 600, "y" * 512),
])
def test_long_text_cut_on_a_character_boundary(text, expected):
    [d] = kc.parse_debrief_response(json.dumps([item(text)], ensure_ascii=False))
    assert d["text"] == expected
    assert len(d["text"].encode()) <= 512


@pytest.mark.parametrize("seed", range(200))
def test_random_answers_match_reference(seed):
    # Up to a dozen elements, most of them valid, so the five-item cap is
    # often reached; now and then a number JSON does not have (json.dumps
    # writes NaN and Infinity) or one wider than 64 bits.
    rng = random.Random(seed)
    pieces = ["ok", "Moved to Lisbon", "  padded text  ", "é" * 300, "a" * 520, "\u3000x\u3000", "tiny", "",
              "Settled on logical replication", "Kept the old cluster read-only"]
    elements = []
    for _ in range(rng.randint(0, 12)):
        kind = rng.random()
        if kind < 0.15:
            elements.append(rng.choice([1, "s", None, [1], 2.5, True]))
            continue
        e = {}
        if rng.random() < 0.9:
            e["text"] = rng.choice(pieces + [3, None])
        if rng.random() < 0.7:
            e["type"] = rng.choice(["summary", "context", "Summary", "other", 4])
        if rng.random() < 0.8:
            e["importance"] = rng.choice([0, 5, 6, 7, 8, 9, 10, 11, 200, -1, 7.5, "8", None, True] * 8
                                         + [float("nan"), float("inf"), 2**64, 10**30])
        elements.append(e)
    answer = json.dumps(elements, ensure_ascii=rng.random() < 0.5)
    wrap = rng.choice(["{}", "```json\n{}\n```", "```\n{}```", "\n  {}  \n", "```json {}```"])
    answer = wrap.replace("{}", answer)
    assert kc.parse_debrief_response(answer) == reference(answer)


@pytest.mark.parametrize("answer", [
    "[" * 10000 + "]" * 10000,
    "[" * 100000,
    '[{"text": "\\ud800 lone"}]',
    "```",
    "```\n```",
    "``",
    "\x00",
    '[{"text": "' + "é" * 100000 + '"}]',
    "[" + ",".join(['{"text": "abcdef"}'] * 10000) + "]",
])
def test_never_raises(answer):
    result = kc.parse_debrief_response(answer)
    assert isinstance(result, list) and len(result) <= 5


def test_argument_must_be_text():
    with pytest.raises(TypeError):
        kc.parse_debrief_response(b"[]")
    with pytest.raises(TypeError):
        kc.parse_debrief_response(None)
    assert kc.parse_debrief_response(response="[]") == []
