"""Feedback log and weight tuning: the weight update against the
plain-Python reference and the stated literals, counterexamples, the JSON
Lines log (append, read, rotate) and the weights file in both layouts."""
import json
import random

import pytest

import kelvane_core as kc
from kg_reference import DEFAULT_WEIGHTS, apply_feedback, as_pairs, dumps, pairs, same

W = dumps(DEFAULT_WEIGHTS)
KEYS = ("confidence", "corroboration", "recency", "validation")


def comps(confidence=0.5, corroboration=1.0, recency=0.5, validation=0.7, weighted_total=1.0):
    return {"confidence": confidence, "corroboration": corroboration, "recency": recency, "validation": validation,
            "weighted_total": weighted_total}


def ce(winner, loser, pinned="loser"):
    return dumps({"formula_winner": winner, "formula_loser": loser, "user_pinned": pinned})


def weights(c, co, r, v):
    return dumps(dict(zip(KEYS, (c, co, r, v))))


# ---- weight update ---------------------------------------------------------------------------

def test_recency_nudge_without_renormalisation():
    out = kc.apply_feedback(W, ce(comps(recency=0.5), comps(recency=1.0)))
    assert out == '{"confidence":0.25,"corroboration":0.15,"recency":0.41000000000000003,"validation":0.2}'


def test_all_at_the_upper_bound_renormalise_to_a_quarter():
    out = kc.apply_feedback(weights(0.6, 0.6, 0.6, 0.6), ce(comps(), comps()))
    assert out == '{"confidence":0.25,"corroboration":0.25,"recency":0.25,"validation":0.25}'


def test_difference_is_clamped_to_one():
    out = json.loads(kc.apply_feedback(W, ce(comps(corroboration=1.0), comps(corroboration=3.0))))
    assert out["corroboration"] == 0.15 + 0.02 * 1.0


def test_lower_bound_holds():
    out = json.loads(kc.apply_feedback(weights(0.05, 0.35, 0.3, 0.3), ce(comps(confidence=1.0),
                                                                           comps(confidence=0.0))))
    assert out["confidence"] == 0.05


@pytest.mark.parametrize("w", [W, '{"validation":1,"recency":0,"corroboration":7,"confidence":-3,"x":null}'])
def test_both_pinned_leaves_weights_unchanged(w):
    out = kc.apply_feedback(w, ce(comps(recency=0.0), comps(recency=1.0), "both"))
    assert same(pairs(out), as_pairs({k: float(json.loads(w)[k]) for k in KEYS}))


def random_cases(n, seed=8):
    rng = random.Random(seed)
    for _ in range(n):
        w = {k: rng.choice([rng.uniform(0.0, 0.7), 0.05, 0.6, rng.uniform(-1, 2)]) for k in KEYS}
        winner = comps(*(rng.uniform(-2, 4) for _ in range(5)))
        loser = comps(*(rng.uniform(-2, 4) for _ in range(5)))
        yield w, {"formula_winner": winner, "formula_loser": loser, "user_pinned": "loser"}


@pytest.mark.parametrize("w,counter", list(random_cases(60)))
def test_update_matches_the_reference(w, counter):
    out = kc.apply_feedback(dumps(w), dumps(counter))
    assert same(pairs(out), as_pairs(apply_feedback(w, counter)))


def test_a_fold_of_updates_matches_the_reference():
    w_mod, w_ref = W, dict(DEFAULT_WEIGHTS)
    for _, counter in random_cases(200, seed=3):
        w_mod = kc.apply_feedback(w_mod, dumps(counter))
        w_ref = apply_feedback(w_ref, counter)
    assert same(pairs(w_mod), as_pairs(w_ref))


@pytest.mark.parametrize("w,counter,message", [
    ("{", "{", "invalid weights JSON: "),
    (W, "{", "invalid counterexample JSON: "),
    (W, ce(comps(), comps(), "Loser"), "invalid counterexample JSON: "),
    (W, dumps({"formula_winner": comps(), "user_pinned": "both"}), "invalid counterexample JSON: missing field"),
    (W, '{"formula_winner":{},"formula_loser":{},"user_pinned":"both"}', "invalid counterexample JSON: "),
])
def test_update_errors(w, counter, message):
    with pytest.raises(ValueError) as err:
        kc.apply_feedback(w, counter)
    assert str(err.value).startswith(message)


# ---- counterexamples ---------------------------------------------------------------------------

def entry(winner="b", decision="pin_a", ts=1700000000, a="A", b="B", wc=None, lc=None, **extra):
    e = {"ts": ts, "claim_a_id": a, "claim_b_id": b, "formula_winner": winner, "user_decision": decision,
         "winner_components": wc or comps(confidence=0.9), "loser_components": lc or comps(confidence=0.1)}
    e.update(extra)
    return e


@pytest.mark.parametrize("winner,decision,pinned", [
    ("b", "pin_a", "loser"), ("b", "pin_both", "both"), ("b", "pin_b", None), ("b", "unpin", None),
    ("a", "pin_b", "loser"), ("a", "pin_both", "both"), ("a", "pin_a", None), ("a", "unpin", None),
])
def test_feedback_to_counterexample(winner, decision, pinned):
    out = kc.feedback_to_counterexample(dumps(entry(winner, decision)))
    if pinned is None:
        assert out == "null"
    else:
        assert out == dumps({"formula_winner": {k: float(v) for k, v in comps(confidence=0.9).items()},
                             "formula_loser": {k: float(v) for k, v in comps(confidence=0.1).items()},
                             "user_pinned": pinned})


@pytest.mark.parametrize("bad", [
    "", "null", dumps(entry(winner="B")), dumps(entry(decision="pin")), dumps(entry(ts=1.5)),
    dumps(entry(ts=2**63)), json.dumps(entry())[:-1] + ',"ts":1}',
    dumps({k: v for k, v in entry().items() if k != "loser_components"}),
])
def test_bad_feedback_entries(bad):
    for call in (lambda: kc.feedback_to_counterexample(bad), lambda: kc.append_feedback_to_jsonl("", bad)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith("invalid feedback entry JSON: ")


# ---- the log ---------------------------------------------------------------------------------------

CANON = dumps({**entry(), "winner_components": {k: float(v) for k, v in comps(confidence=0.9).items()},
               "loser_components": {k: float(v) for k, v in comps(confidence=0.1).items()}})


@pytest.mark.parametrize("existing,expected", [
    ("", CANON + "\n"),
    ("X", "X\n" + CANON + "\n"),
    ("X\n", "X\n" + CANON + "\n"),
    ("X\n\n", "X\n\n" + CANON + "\n"),
    ("garbage that is not checked", "garbage that is not checked\n" + CANON + "\n"),
])
def test_append_canonicalises_the_entry(existing, expected):
    messy = ' {"loser_components":' + dumps(comps(confidence=0.1)) + ',"zz":[1],"user_decision":"pin_a",' \
            '"formula_winner":"b","claim_b_id":"B","claim_a_id":"A","ts":1700000000,"winner_components":' \
            + dumps(comps(confidence=0.9)) + "} \n"
    assert kc.append_feedback_to_jsonl(existing, messy) == expected


def test_read_skips_blank_lines_and_warns_with_piece_numbers():
    out = json.loads(kc.read_feedback_jsonl(CANON + "\n\ngarbage"))
    assert out["entries"] == [json.loads(CANON)]
    assert len(out["warnings"]) == 1 and out["warnings"][0].startswith("line 3: ") and len(out["warnings"][0]) > 8


def test_read_a_mixed_log():
    bad_token = dumps(entry(decision="Pin_A"))
    lines = ["  " + CANON + "\r", "", " \t ", bad_token, dumps(entry(ts=5, a="x")), "{", "[]",
             dumps({k: v for k, v in entry().items() if k != "ts"}), "\u3000" + CANON, ""]
    out = pairs(kc.read_feedback_jsonl("\n".join(lines)))
    assert [k for k, _ in out] == ["entries", "warnings"]
    entries, warnings = out[0][1], out[1][1]
    assert [dict(e)["ts"] for e in entries] == [1700000000, 5, 1700000000]
    assert same(entries[0], pairs(CANON))
    assert [w.split(":")[0] for w in warnings] == ["line 4", "line 6", "line 7", "line 8"]
    assert "Pin_A" in warnings[0] and "missing field `ts`" in warnings[3]


@pytest.mark.parametrize("bad", [
    CANON.replace('"ts":1700000000', '"ts":1e400'), CANON.replace('"recency":0.5', '"recency":1e400', 1),
    CANON.replace('"ts":1700000000', '"ts":-9223372036854775809'), "[" * 5000, "\x00",
])
def test_numeric_oddities_become_warnings(bad):
    out = json.loads(kc.read_feedback_jsonl(bad + "\n" + CANON))
    assert len(out["entries"]) == 1 and len(out["warnings"]) == 1 and out["warnings"][0].startswith("line 1: ")


@pytest.mark.parametrize("line", [
    CANON, CANON[:-1], CANON + "}", CANON.replace('"a"', '"a', 1), '{"ts": "unterminated',
    CANON.replace('"ts":1700000000', '"ts":123456789012345678901234567890'), "[" * 300, "tru",
])
def test_a_line_reads_the_same_whatever_follows_it(line):
    # The last line of a log is read from a copy, the others where they
    # stand with the rest of the log after them.
    alone = json.loads(kc.read_feedback_jsonl(line))
    assert json.loads(kc.read_feedback_jsonl(line + "\n" + " " * 200)) == alone
    # A following line that would close an open string or bracket of it.
    closed = json.loads(kc.read_feedback_jsonl(line + "\n\"}]" + "x" * 200))
    assert closed["entries"] == alone["entries"]
    assert closed["warnings"][:-1] == alone["warnings"] and closed["warnings"][-1].startswith("line 2: ")


@pytest.mark.parametrize("content", ["", "\n", "\n\n  \n"])
def test_read_empty_logs(content):
    assert kc.read_feedback_jsonl(content) == '{"entries":[],"warnings":[]}'


@pytest.mark.parametrize("content,max_lines,expected", [
    ("A\nB\nC\n", 2, "B\nC\n"),
    ("A\nB\nC\n", 3, "A\nB\nC\n"),
    ("A\nB\nC\n", 10, "A\nB\nC\n"),
    ("A\nB\nC", 2, "B\nC\n"),
    ("A\nB\nC", 3, "A\nB\nC"),
    ("A\n\nB\n\n", 2, "A\n\nB\n\n"),          # short enough: unchanged, blank lines and all
    ("A\n\nB\n\nC\n", 2, "B\nC\n"),
    ("A\n  \nB\n", 2, "  \nB\n"),             # a line of spaces counts
    ("A\nB\n", 0, ""),
    ("A\nB\n", -5, ""),
    ("", 3, ""),
    ("A\nB\nC\n", 2**63 - 1, "A\nB\nC\n"),
])
def test_rotate(content, max_lines, expected):
    assert kc.rotate_feedback_log(content, max_lines) == expected


# ---- weights file ------------------------------------------------------------------------------------

DEFAULT_FILE = ('{"version":1,"updated_at":1700000000,"weights":{"confidence":0.25,"corroboration":0.15,'
                '"recency":0.4,"validation":0.2},"threshold_lower":0.3,"threshold_upper":0.85,"feedback_count":0,'
                '"last_tuning_ts":0}')


def test_default_weights_file():
    assert kc.default_weights_file(1700000000) == DEFAULT_FILE
    assert json.loads(kc.default_weights_file(-1))["updated_at"] == -1


@pytest.mark.parametrize("doc", [
    json.loads(DEFAULT_FILE),
    {"version": 1, "updated_at": -5, "weights": {"confidence": 1, "corroboration": 0.5, "recency": 1e-7,
                                                  "validation": 2.5e20}, "threshold_lower": 0,
     "threshold_upper": 1, "feedback_count": 4294967295, "last_tuning_ts": 9223372036854775807},
])
def test_pretty_layout_is_plain_two_space_json(doc):
    text = kc.serialize_weights_file(dumps(doc))
    # Python's indent=2 layout with the module's number forms.
    expected = json.dumps(json.loads(kc.parse_weights_file(dumps(doc))), indent=2)
    expected = expected.replace("1e-07", "1e-7")
    assert text == expected and not text.endswith("\n")
    assert kc.parse_weights_file(text) == kc.parse_weights_file(dumps(doc))


def test_pretty_default_file_literal():
    assert kc.serialize_weights_file(DEFAULT_FILE) == (
        '{\n  "version": 1,\n  "updated_at": 1700000000,\n  "weights": {\n    "confidence": 0.25,\n'
        '    "corroboration": 0.15,\n    "recency": 0.4,\n    "validation": 0.2\n  },\n  "threshold_lower": 0.3,\n'
        '  "threshold_upper": 0.85,\n  "feedback_count": 0,\n  "last_tuning_ts": 0\n}')


def test_parse_canonicalises_and_fills_last_tuning_ts():
    doc = json.loads(DEFAULT_FILE)
    del doc["last_tuning_ts"]
    doc["threshold_lower"] = 1
    doc["zz"] = {"ignored": True}
    shuffled = dict(reversed(list(doc.items())))
    assert kc.parse_weights_file(json.dumps(shuffled, indent=4)) == DEFAULT_FILE.replace('"threshold_lower":0.3',
                                                                                         '"threshold_lower":1.0')
    doc["last_tuning_ts"] = None
    assert json.loads(kc.parse_weights_file(dumps(doc)))["last_tuning_ts"] == 0


def test_version_is_checked_only_when_parsing():
    v2 = DEFAULT_FILE.replace('"version":1', '"version":2')
    with pytest.raises(ValueError) as err:
        kc.parse_weights_file(v2)
    assert str(err.value) == "unsupported weights file version: 2 (expected 1)"
    assert kc.serialize_weights_file(v2).startswith('{\n  "version": 2,\n')


@pytest.mark.parametrize("bad", [
    "", "{}", DEFAULT_FILE + "x", DEFAULT_FILE.replace('"version":1', '"version":-1'),
    DEFAULT_FILE.replace('"version":1', '"version":1,"version":1'),
    DEFAULT_FILE.replace('"recency":0.4,', ""), DEFAULT_FILE.replace('"feedback_count":0', '"feedback_count":0.5'),
    DEFAULT_FILE.replace('"threshold_upper":0.85', '"threshold_upper":1e400'),
])
def test_weights_file_errors(bad):
    for fn, prefix in ((kc.parse_weights_file, "failed to parse weights file: "),
                       (kc.serialize_weights_file, "invalid weights file JSON: ")):
        with pytest.raises(ValueError) as err:
            fn(bad)
        assert str(err.value).startswith(prefix)
