"""Contradiction detection and resolution: score components, pair
resolution, detection windows, resolution against candidates, the pin and
tie rules and the mode filter, compared with the plain-Python reference in
kg_reference.py and with hand-written literals."""
import json

import pytest

import kelvane_core as kc
from kg_reference import (DEFAULT_WEIGHTS, as_pairs, components, cosine, detect, dumps, entity_id, pairs,
                          resolve_pair, resolve_with_candidates, same)

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
NOW = 1714564800  # 2024-05-01T12:00:00Z
W = dumps(DEFAULT_WEIGHTS)


def claim(text="x", cf=0.9, i=5, sa="agent", **extra):
    c = {"t": text, "c": "fact", "cf": cf, "i": i, "sa": sa}
    c.update(extra)
    return c


def ents(*names):
    return [{"n": n, "tp": "person"} for n in names]


def test_constants_and_default_weights():
    assert kc.default_resolution_weights() == \
        '{"confidence":0.25,"corroboration":0.15,"recency":0.4,"validation":0.2}'
    assert kc.contradiction_candidate_cap() == 20 and type(kc.contradiction_candidate_cap()) is int
    assert kc.tie_zone_score_tolerance() == 0.01


def test_components_of_an_undated_overconfident_claim():
    got = json.loads(kc.compute_score_components(dumps(claim(cf=1.4, cc=0, sa="unknown")), NOW, W))
    recency = 1 / (1 + 10000 / 30)
    assert got["confidence"] == 1.0 and got["corroboration"] == 1.0
    assert got["recency"] == recency and got["validation"] == 0.7
    assert got["weighted_total"] == pytest.approx(0.25 + 0.15 + 0.4 * recency + 0.14, rel=1e-15)


COMPONENT_CASES = [
    claim(cf=-0.5), claim(cf=0), claim(cf=1), claim(cf=0.5, cc=0), claim(cc=4), claim(cc=9), claim(cc=16),
    claim(cc=4294967295), claim(cc=2),
    claim(ea="2024-05-01T12:00:00Z"), claim(ea="2024-04-21T12:00:00Z"), claim(ea="2024-05-01T12:00:00+05:30"),
    claim(ea="2024-04-01T00:00:00-08:00"), claim(ea="2024-04-30t23:59:59.999z"), claim(ea="2024-05-11T12:00:00Z"),
    claim(ea="2016-12-31T23:59:60Z"), claim(ea="1969-12-31T23:59:59.5Z"), claim(ea=None),
    claim(ea="2024-02-30T00:00:00Z"), claim(ea="2024-05-01 12:00:00Z"), claim(ea="2024-05-01T12:00:00"),
    claim(ea="yesterday"), claim(ea=""),
    # RFC 3339's edges: ASCII digits only, offsets up to 23:59, year 0000,
    # nothing after the offset, the Gregorian leap years.
    claim(ea="２０２４-05-01T12:00:00Z"), claim(ea="2024-05-01T12:00:00+24:00"), claim(ea="2024-05-01T12:00:00+23:59"),
    claim(ea="2024-05-01T12:00:00-00:60"), claim(ea="0000-03-01T00:00:00Z"), claim(ea="2024-05-01T12:00:00Z\n"),
    claim(ea="1900-02-29T00:00:00Z"), claim(ea="2000-02-29T00:00:00Z"), claim(ea="2024-04-30T12:00:00.123456789012Z"),
    claim(sa="kelvane_remember"), claim(sa="KELVANE_REMEMBER"), claim(sa="kelvane_remember "),
    claim(sa="dunmarsh-wiki-compile"), claim(sa="dunmarsh-wiki-compile-v2"), claim(sa="x-dunmarsh-wiki-compile"),
    claim(sa=""),
]
WEIGHT_CASES = [DEFAULT_WEIGHTS, {"confidence": 1, "corroboration": -0.5, "recency": 2.5, "validation": 0},
                {"confidence": 0.1, "corroboration": 0.2, "recency": 0.3, "validation": 0.4, "extra": "ignored"}]


@pytest.mark.parametrize("weights", WEIGHT_CASES)
@pytest.mark.parametrize("c", COMPONENT_CASES)
def test_components_match_the_reference(c, weights):
    got = pairs(kc.compute_score_components(dumps(c), NOW, dumps(weights)))
    assert same(got, as_pairs(components(c, NOW, weights)))


@pytest.mark.parametrize("now,ea,recency", [
    (INT64_MIN, "2024-05-01T12:00:00Z", 1.0),  # a negative age counts as 0 days
    # The difference is exact before the division (1900-01-01 is -2208988800).
    (INT64_MAX, "1900-01-01T00:00:00Z", 1 / (1 + ((INT64_MAX + 2208988800) / 86400.0) / 30)),
    (NOW - 10 * 86400, "2024-05-01T12:00:00Z", 1.0),  # ten days in the future
])
def test_recency_at_extreme_times(now, ea, recency):
    got = json.loads(kc.compute_score_components(dumps(claim(ea=ea)), now, W))
    assert got["recency"] == recency


def test_resolve_pair_ties_go_to_a():
    c = dumps(claim(e=ents("Alice")))
    got = json.loads(kc.resolve_pair(c, "A", c, "B", NOW, W))
    assert (got["winner_id"], got["loser_id"], got["score_delta"]) == ("A", "B", 0.0)
    assert list(got) == ["winner_id", "loser_id", "winner_score", "loser_score", "score_delta",
                         "winner_components", "loser_components"]


@pytest.mark.parametrize("a,b", [
    (claim(cf=0.2), claim(cf=0.9, ea="2024-04-30T12:00:00Z")),
    (claim(cf=0.9, cc=9), claim(cf=0.9)),
    (claim(sa="kelvane_remember", ea="2024-05-01T10:00:00+02:00"), claim(sa="dunmarsh-wiki-compile")),
])
def test_resolve_pair_matches_the_reference(a, b):
    got = pairs(kc.resolve_pair(dumps(a), "id-a", dumps(b), "id-b", NOW, W))
    assert same(got, as_pairs(resolve_pair(a, "id-a", b, "id-b", NOW, DEFAULT_WEIGHTS)))


GOOD = dumps(claim())
EMB = "[1.0, 0.0]"
ITEMS = dumps([{"claim": claim(), "id": "x", "embedding": [1.0]}])
BAD_CLAIM = '{"t":"x","c":"fact","cf":0.9,"i":5}'


@pytest.mark.parametrize("call,message", [
    (lambda: kc.compute_score_components(BAD_CLAIM, 0, "nope"), "invalid claim JSON: missing field `sa`"),
    (lambda: kc.compute_score_components(GOOD, 0, '{"confidence":1}'), "invalid weights JSON: missing field"),
    (lambda: kc.compute_score_components(GOOD, 0, W[:-1] + ',"recency":1}'),
     "invalid weights JSON: duplicate field `recency`"),
    (lambda: kc.resolve_pair("[", "a", BAD_CLAIM, "b", 0, "x"), "invalid claim_a JSON: "),
    (lambda: kc.resolve_pair(GOOD, "a", BAD_CLAIM, "b", 0, "x"), "invalid claim_b JSON: missing field `sa`"),
    (lambda: kc.resolve_pair(GOOD, "a", GOOD, "b", 0, "[]"), "invalid weights JSON: "),
    (lambda: kc.detect_contradictions(BAD_CLAIM, "n", "x", "x", 0, 1), "invalid new_claim JSON: "),
    (lambda: kc.detect_contradictions(GOOD, "n", '[1, "2"]', "x", 0, 1), "invalid new_embedding JSON: "),
    (lambda: kc.detect_contradictions(GOOD, "n", EMB, '[{"claim":{},"id":"x","embedding":[]}]', 0, 1),
     "invalid existing JSON (expected array of {claim, id, embedding}): "),
    (lambda: kc.detect_contradictions(GOOD, "n", EMB, '{"claim":1}', 0, 1),
     "invalid existing JSON (expected array of {claim, id, embedding}): "),
    (lambda: kc.resolve_with_candidates(BAD_CLAIM, "n", "[", "[", "[", 0, 1, 0, 0), "invalid new_claim JSON: "),
    (lambda: kc.resolve_with_candidates(GOOD, "n", "[1e400]", "[", "[", 0, 1, 0, 0), "invalid new_embedding JSON: "),
    (lambda: kc.resolve_with_candidates(GOOD, "n", EMB, '[{"id":"x","embedding":[]}]', "[", 0, 1, 0, 0),
     "invalid candidates JSON: "),
    (lambda: kc.resolve_with_candidates(GOOD, "n", EMB, ITEMS, "{}", 0, 1, 0, 0), "invalid weights JSON: "),
    # Inputs are checked even when there is nothing to resolve.
    (lambda: kc.resolve_with_candidates(GOOD, "n", "[]", "[]", "{}", 0, 1, 0, 0), "invalid weights JSON: "),
    (lambda: kc.filter_shadow_mode('[{"type":"skip_new"}]', "active"), "invalid actions JSON: "),
])
def test_errors_in_checking_order(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith(message)


# ---- detection ----------------------------------------------------------------------------

NEW = claim("new", e=ents("Alice  Smith", "Project X"))
NEW_EMB = [0.6, 0.8, 0.1, -0.3]


def item(id_, emb, *names, **kw):
    return {"claim": claim(id_, e=ents(*names), **kw), "id": id_, "embedding": emb}


DETECT_ITEMS = [
    item("same", [0.6, 0.8, 0.1, -0.3], "alice smith"),                 # similarity 1.0
    item("close", [0.5, 0.9, 0.0, -0.2], "Bob", "PROJECT x"),           # second entity shared
    item("far", [-0.8, 0.6, 0.0, 0.1], "Alice Smith"),                  # negative similarity
    item("orthogonal", [0.8, -0.6, 0.0, 0.0], "project x"),             # similarity 0
    item("short", [0.6, 0.8], "Alice Smith"),                           # different length: 0
    item("empty", [], "Alice Smith"),                                   # skipped
    item("n1", [0.6, 0.8, 0.1, -0.3], "Alice Smith"),                   # the new claim's own id: skipped
    item("stranger", [0.6, 0.8, 0.1, -0.3], "Carol"),                   # no shared entity
    item("both", [0.1, 0.2, 0.3, 0.4], "Project X", "alice smith"),     # first new entity wins
    {"claim": claim("none"), "id": "none", "embedding": [0.6, 0.8, 0.1, -0.3]},
]


@pytest.mark.parametrize("lower,upper", [
    (0.3, 0.85), (0.0, 1.0), (-1.0, 1.0), (-1.0, 2.0), (0.0, 0.0), (0.9, 0.3), (1.0, 2.0),
])
def test_detection_matches_the_reference(lower, upper):
    got = pairs(kc.detect_contradictions(dumps(NEW), "n1", dumps(NEW_EMB), dumps(DETECT_ITEMS), lower, upper))
    assert same(got, as_pairs(detect(NEW, "n1", NEW_EMB, DETECT_ITEMS, lower, upper)))


def test_detection_window_bounds_and_shared_entity():
    items = dumps([item("a", [1.0, 0.0], "Alice"), item("b", [0.0, 1.0], "alice"), item("c", [1.0], "ALICE")])
    new = dumps(claim(e=ents("Zed", "Alice")))
    found = json.loads(kc.detect_contradictions(new, "n", "[1.0, 0.0]", items, 0.0, 1.0))
    # 1.0 equals the upper bound (excluded); 0.0 equals the lower bound (included), twice.
    assert [(c["claim_b_id"], c["similarity"]) for c in found] == [("b", 0.0), ("c", 0.0)]
    assert {c["entity_id"] for c in found} == {entity_id("Alice")}
    assert json.loads(kc.detect_contradictions(new, "n", "[1.0, 0.0]", items, 1e-300, 1.0)) == []


def test_wide_entity_lists_find_the_first_shared_id_of_the_new_claims_order():
    # A thousand entities on each side; each item shares several of the new
    # claim's ids, listed in the opposite order, so the first shared id by the
    # new claim's order is the last of them in the item's.
    names = [f"Person {k}" for k in range(1000)]
    new = claim(e=ents(*names, *names[:10]))  # repeated names change nothing
    items = [item(f"i{j}", [1.0, float(j)], *[f"Other {k}" for k in range(990)],
                  *reversed(names[100 * j + 7:100 * j + 17])) for j in range(5)]
    got = pairs(kc.detect_contradictions(dumps(new), "n", "[1.0, 0.5]", dumps(items), -1.0, 2.0))
    want = detect(new, "n", [1.0, 0.5], items, -1.0, 2.0)
    assert [c["entity_id"] for c in want] == [entity_id(names[100 * j + 7]) for j in range(5)]
    assert same(got, as_pairs(want))


def test_new_claim_without_entities_detects_nothing():
    items = dumps([item("a", [1.0, 0.0], "Alice")])
    assert kc.detect_contradictions(dumps(claim()), "n", "[1.0, 0.0]", items, -1.0, 2.0) == "[]"


def test_cosine_reads_single_precision_and_sums_in_order():
    a = [0.1, 1e-8, 3.3333333, 1e20, -1e20, 7.0]
    b = [0.2, 5.0, 1.0000001, 1e20, 1e20, -2.0]
    items = dumps([{"claim": claim(e=ents("A")), "id": "b", "embedding": b}])
    got = json.loads(kc.detect_contradictions(dumps(claim(e=ents("A"))), "n", dumps(a), items, -2.0, 2.0))
    assert got[0]["similarity"] == cosine(a, b)


# ---- resolution against candidates -----------------------------------------------------------

OLD = "2023-01-01T00:00:00Z"
RECENT = "2024-04-30T12:00:00Z"


def cand(id_, emb=(1.0, 1.2), names=("Alice",), **kw):
    return {"claim": claim(id_, e=ents(*names), **kw), "id": id_, "embedding": list(emb)}


NEW_CLAIM = claim("new", cf=0.8, ea=RECENT, e=ents("alice"))
SCENARIOS = {
    "pinned": [cand("p", st="p", cf=0.1, ea=OLD)],
    "tied": [cand("t", cf=0.8, ea=RECENT)],
    "near_tie": [cand("t", cf=0.75, ea=RECENT)],  # gap 0.0125
    "existing_wins": [cand("w", cf=1.0, cc=9, ea=RECENT, sa="kelvane_remember")],
    "supersede": [cand("s", cf=0.5, ea=OLD)],
    "below_window": [cand("lo", emb=(-1.0, 0.3))],
    "above_window": [cand("hi", emb=(1.0, 0.0))],
    "mismatched_length": [cand("m", emb=(1.0, 0.0, 0.0))],
    "repeated_pinned_first": [cand("r", st="p", ea=OLD), cand("r", cf=0.1, ea=OLD)],
    "repeated_pinned_last": [cand("r", cf=0.1, ea=OLD), cand("r", st="p", ea=OLD)],
    "repeated_unpinned": [cand("r", cf=1.0, cc=9, ea=RECENT), cand("r", cf=0.1, ea=OLD)],
    "repeated_later_copy_unrelated": [cand("r", cf=0.1, ea=OLD), cand("r", names=("Bob",), st="p")],
    "mixed": [cand("a", cf=0.1, ea=OLD), cand("b", st="p"), cand("c", emb=()), cand("n", cf=0.1),
              cand("d", cf=0.8, ea=RECENT, names=("Zed", "ALICE")), cand("e", names=("Bob",))],
    "empty": [],
}
NEW_EMB2 = [1.0, 0.0]


@pytest.mark.parametrize("lower,upper,tol", [
    (0.3, 0.85, 0.01), (-1.0, 1.0, 0.01), (-1.0, 2.0, 0.0), (0.3, 0.99, -1.0), (0.3, 0.99, 10.0),
    (0.85, 0.3, 0.01),
])
@pytest.mark.parametrize("name", list(SCENARIOS))
def test_resolution_matches_the_reference(name, lower, upper, tol):
    cands = SCENARIOS[name]
    got = pairs(kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", dumps(NEW_EMB2), dumps(cands), W, lower, upper,
                                           NOW, tol))
    want = resolve_with_candidates(NEW_CLAIM, "n", NEW_EMB2, cands, DEFAULT_WEIGHTS, lower, upper, NOW, tol)
    assert same(got, as_pairs(want))


def test_many_candidates_with_repeated_ids_match_the_reference():
    # Three thousand candidates, a thousand ids each given three times:
    # some pinned only in their first copy, some only in their last, the
    # rest never, and the copies' scores differ, so resolving against the
    # wrong copy or missing a pinned one changes the actions.
    cands = []
    for copy in range(3):
        for k in range(1000):
            pinned = (k % 3 == 1 and copy == 0) or (k % 3 == 2 and copy == 2)
            extra = {"st": "p"} if pinned else {}
            cands.append(cand(f"c{k}", emb=(1.0, 1.0 + k / 1000), cf=(0.2, 0.8, 1.0)[copy],
                              ea=(OLD, RECENT, RECENT)[copy], **extra))
    got = pairs(kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", dumps(NEW_EMB2), dumps(cands), W, -1.0, 2.0,
                                           NOW, 0.01))
    want = resolve_with_candidates(NEW_CLAIM, "n", NEW_EMB2, cands, DEFAULT_WEIGHTS, -1.0, 2.0, NOW, 0.01)
    assert len(want) == 3000
    assert {a["reason"] for a in want if a["type"] == "skip_new"} == {"existing_pinned", "existing_wins"}
    assert same(got, as_pairs(want))


def test_a_pinned_copy_is_never_superseded_through_a_later_one():
    # The later, unpinned copy alone would lose to the new claim.
    cands = dumps(SCENARIOS["repeated_pinned_first"])
    got = json.loads(kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", "[1.0, 0.0]", cands, W, 0.3, 0.85, NOW,
                                                0.01))
    sim = cosine([1.0, 0.0], [1.0, 1.2])
    pinned = {"type": "skip_new", "reason": "existing_pinned", "existing_id": "r", "new_id": "n",
              "entity_id": entity_id("Alice"), "similarity": sim}
    assert got == [pinned, pinned]


@pytest.mark.parametrize("cands,kind", [
    (SCENARIOS["tied"], "tie_leave_both"),
    (SCENARIOS["supersede"], "supersede_existing"),
    (SCENARIOS["existing_wins"], "skip_new"),
    (SCENARIOS["pinned"], "skip_new"),
])
def test_action_keys_in_written_order(cands, kind):
    got = json.loads(kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", "[1.0, 0.0]", dumps(cands), W, 0.3, 0.99,
                                                NOW, 0.01))
    assert got[0]["type"] == kind
    scores = ["winner_score", "loser_score", "winner_components", "loser_components"]
    expected = {
        "tie_leave_both": ["type", "existing_id", "new_id", "similarity", "score_gap", "entity_id"] + scores,
        "supersede_existing": ["type", "existing_id", "new_id", "similarity", "score_gap", "entity_id"] + scores,
        "skip_new": ["type", "reason", "existing_id", "new_id", "entity_id", "similarity"]
        + (scores if got[0].get("reason") == "existing_wins" else []),
    }[kind]
    assert list(got[0]) == expected


def test_embeddings_longer_than_the_readers_size_count_read_whole():
    # The JSON reader's array size stops at 2^24 - 1; a longer embedding
    # must still be read to its last value. Leading zeros do not change a
    # cosine, so the long pair resolves exactly like the short one, whose
    # similarity (0.71, inside the window) rests on the last values alone.
    cands = dumps([cand("s", cf=0.5, ea=OLD, emb=("EMB",))])
    zeros = "[" + "0," * 2**24
    short = kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", "[0, 1]", cands.replace('["EMB"]', "[1, 1]"), W,
                                       0.3, 0.85, NOW, 0.01)
    long = kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", zeros + "0, 1]", cands.replace('["EMB"]', zeros + "1, 1]"),
                                      W, 0.3, 0.85, NOW, 0.01)
    assert json.loads(long) == json.loads(short) and json.loads(short)


def test_empty_embedding_or_candidates_give_nothing():
    cands = dumps(SCENARIOS["supersede"])
    assert kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", "[]", cands, W, -1, 2, NOW, 0.01) == "[]"
    assert kc.resolve_with_candidates(dumps(NEW_CLAIM), "n", "[1.0]", "[]", W, -1, 2, NOW, 0.01) == "[]"


# ---- pin and tie rules, mode filter --------------------------------------------------------------

PINNED_V1 = '{"id":"1","text":"t","type":"claim","source":"user","created_at":"c","pin_status":"pinned"}'


@pytest.mark.parametrize("existing,winner,gap,tol,expected", [
    ('{"t":"x","c":"fact","cf":0.9,"i":5,"sa":"a","st":"p"}', "new", 0.5, 0.01,
     '{"type":"skip_new","reason":"existing_pinned","existing_id":"old","new_id":"new"}'),
    (PINNED_V1, "old", 0.5, 0.01,
     '{"type":"skip_new","reason":"existing_pinned","existing_id":"old","new_id":"new"}'),
    ("not json", "old", 0.0, 0.01,
     '{"type":"skip_new","reason":"existing_wins","existing_id":"old","new_id":"new"}'),
    (GOOD, "new", 0.005, 0.01,
     '{"type":"tie_leave_both","existing_id":"old","new_id":"new","similarity":0.7,"score_gap":0.005}'),
    (GOOD, "new", -0.005, 0.01,
     '{"type":"tie_leave_both","existing_id":"old","new_id":"new","similarity":0.7,"score_gap":-0.005}'),
    (GOOD, "new", 0.01, 0.01,
     '{"type":"supersede_existing","existing_id":"old","new_id":"new","similarity":0.7,"score_gap":0.01}'),
    (GOOD, "OLD", 0.0, -0.5,
     '{"type":"supersede_existing","existing_id":"old","new_id":"new","similarity":0.7,"score_gap":0.0}'),
    (GOOD, "someone", 1, 0.01,
     '{"type":"supersede_existing","existing_id":"old","new_id":"new","similarity":0.7,"score_gap":1.0}'),
])
def test_respect_pin_in_resolution(existing, winner, gap, tol, expected):
    assert kc.respect_pin_in_resolution(existing, "new", "old", winner, gap, 0.7, tol) == expected


ONE_OF_EACH = [
    {"type": "no_contradiction"},
    {"type": "supersede_existing", "existing_id": "e", "new_id": "n", "similarity": 0.5, "score_gap": 0.2},
    {"type": "skip_new", "reason": "below_threshold", "existing_id": "e", "new_id": "n"},
    {"type": "tie_leave_both", "existing_id": "e", "new_id": "n", "similarity": 0.5, "score_gap": 0.0},
]


@pytest.mark.parametrize("mode,kept", [("active", [0, 1, 2]), ("Active", []), ("shadow", []), ("off", []),
                                       ("", [])])
def test_filter_shadow_mode(mode, kept):
    got = json.loads(kc.filter_shadow_mode(dumps(ONE_OF_EACH), mode))
    assert got == [ONE_OF_EACH[k] for k in kept]


@pytest.mark.parametrize("action,canonical", [
    # Members come back in written order; unknown and unused members are dropped; null optionals are absent.
    ('{"score_gap":-0.1,"similarity":1,"new_id":"n","existing_id":"e","type":"supersede_existing","zz":1,'
     '"entity_id":null,"winner_score":2}',
     '{"type":"supersede_existing","existing_id":"e","new_id":"n","similarity":1.0,"score_gap":-0.1,'
     '"winner_score":2.0}'),
    ('{"new_id":"n","existing_id":"e","reason":"existing_wins","type":"skip_new","score_gap":3,"similarity":null,'
     '"loser_components":{"confidence":1,"corroboration":2,"recency":0.5,"validation":0.7,"weighted_total":0}}',
     '{"type":"skip_new","reason":"existing_wins","existing_id":"e","new_id":"n","loser_components":'
     '{"confidence":1.0,"corroboration":2.0,"recency":0.5,"validation":0.7,"weighted_total":0.0}}'),
    ('{"type":"no_contradiction","existing_id":5}', '{"type":"no_contradiction"}'),
])
def test_actions_read_back_canonically(action, canonical):
    assert kc.filter_shadow_mode("[" + action + "]", "active") == "[" + canonical + "]"


@pytest.mark.parametrize("action,fault", [
    ('{"existing_id":"e","new_id":"n"}', "missing field `type`"),
    ('{"type":"supersede"}', "unknown token `supersede`"),
    ('{"type":"Skip_new"}', "unknown token `Skip_new`"),
    ('{"type":"skip_new","reason":"pinned","existing_id":"e","new_id":"n"}', "unknown token `pinned`"),
    ('{"type":"skip_new","existing_id":"e","new_id":"n"}', "missing field `reason`"),
    ('{"type":"tie_leave_both","existing_id":"e","new_id":"n","similarity":0.5}', "missing field `score_gap`"),
    ('{"type":"tie_leave_both","existing_id":"e","new_id":"n","similarity":null,"score_gap":0}', "similarity"),
    ('{"type":"skip_new","reason":"existing_wins","existing_id":"e","new_id":"n","new_id":"m"}',
     "duplicate field `new_id`"),
    ('{"type":"skip_new","type":"skip_new"}', "duplicate field `type`"),
    ('{"type":"skip_new","reason":"existing_wins","existing_id":"e","new_id":"n","winner_components":{}}',
     "missing field `confidence`"),
    ('{"type":"no_contradiction"} x', ""),
])
def test_actions_are_read_strictly(action, fault):
    with pytest.raises(ValueError) as err:
        kc.filter_shadow_mode("[" + action + "]", "off")
    assert str(err.value).startswith("invalid actions JSON: ") and fault in str(err.value)
