"""The decision log: entries built from resolution actions, the append
rule, the reverse searches that skip unreadable lines, and feedback built
from a decision."""
import json

import pytest

import kelvane_core as kc
from kg_reference import dumps

WC = {"confidence": 0.9, "corroboration": 1.0, "recency": 0.5, "validation": 0.7, "weighted_total": 0.8}
LC = {"confidence": 0.2, "corroboration": 1.0, "recency": 0.1, "validation": 0.7, "weighted_total": 0.4}
LOSER_TEXT = '{"t":"Lives in Paris","c":"fact","cf":0.9,"i":5,"sa":"a"}'

SUPERSEDE = {"type": "supersede_existing", "existing_id": "E", "new_id": "N", "similarity": 0.6, "score_gap": 0.4,
             "entity_id": "abc", "winner_score": 0.8, "loser_score": 0.4, "winner_components": WC,
             "loser_components": LC}
TIE = {"type": "tie_leave_both", "existing_id": "E", "new_id": "N", "similarity": 0.6, "score_gap": 0.001}
SKIP_PINNED = {"type": "skip_new", "reason": "existing_pinned", "existing_id": "E", "new_id": "N"}


def build(actions, mode="active", existing=None, now=1700000000):
    return json.loads(kc.build_decision_log_entries(dumps(actions), "not even read",
                                                    dumps(existing if existing is not None else {"E": LOSER_TEXT}),
                                                    mode, now))


def test_supersede_entry_in_active_mode():
    assert kc.build_decision_log_entries(dumps([SUPERSEDE]), "{}", dumps({"E": LOSER_TEXT}), "active", 7) == \
        "[" + dumps({"ts": 7, "entity_id": "abc", "new_claim_id": "N", "existing_claim_id": "E", "similarity": 0.6,
                     "action": "supersede_existing", "reason": "new_wins", "winner_score": 0.8, "loser_score": 0.4,
                     "winner_components": WC, "loser_components": LC, "loser_claim_json": LOSER_TEXT,
                     "mode": "active"}) + "]"


@pytest.mark.parametrize("action,mode,fields", [
    (SUPERSEDE, "shadow", {"action": "shadow", "reason": "new_wins", "mode": "shadow",
                           "loser_claim_json": LOSER_TEXT}),
    (SUPERSEDE, "Shadow", {"action": "supersede_existing", "mode": "Shadow"}),
    (TIE, "shadow", {"action": "tie_leave_both", "reason": "tie_below_tolerance", "similarity": 0.6}),
    (SKIP_PINNED, "active", {"action": "skip_new", "reason": "existing_pinned", "similarity": 0.0,
                             "entity_id": ""}),
    (SKIP_PINNED, "shadow", {"action": "shadow", "reason": "existing_pinned"}),
    ({**SKIP_PINNED, "reason": "below_threshold", "similarity": 0.2}, "off",
     {"action": "skip_new", "reason": "below_threshold", "similarity": 0.2}),
])
def test_action_and_reason_table(action, mode, fields):
    (entry,) = build([action], mode)
    for key, value in fields.items():
        assert entry[key] == value and type(entry[key]) is type(value)
    if action["type"] != "supersede_existing":
        assert "loser_claim_json" not in entry
    if "winner_components" not in action:
        assert not {"winner_score", "loser_score", "winner_components", "loser_components"} & set(entry)


def test_entries_follow_action_order_and_skip_no_contradiction():
    actions = [{"type": "no_contradiction"}, TIE, {**SUPERSEDE, "existing_id": "other"}, SKIP_PINNED]
    entries = build(actions, existing={"E": LOSER_TEXT, "other": "O1", "other ": "x", "z": "y"})
    assert [e["action"] for e in entries] == ["tie_leave_both", "supersede_existing", "skip_new"]
    assert entries[1]["loser_claim_json"] == "O1"
    # An id missing from the stored claims: no loser text.
    assert "loser_claim_json" not in build([SUPERSEDE], existing={})[0]
    assert build([], existing={}) == []


@pytest.mark.parametrize("actions,existing,message", [
    ("[{}]", "nope", "invalid actions JSON: "),
    ("{}", "{}", "invalid actions JSON: "),
    (dumps([SUPERSEDE]), "[]", "invalid existing_claims JSON: "),
    (dumps([SUPERSEDE]), '{"E":{"t":"x"}}', "invalid existing_claims JSON: "),
    (dumps([SUPERSEDE]), '{"E":"x"} x', "invalid existing_claims JSON: "),
])
def test_build_errors(actions, existing, message):
    with pytest.raises(ValueError) as err:
        kc.build_decision_log_entries(actions, "", existing, "active", 0)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("existing,expected", [
    ("", "X\n"), ("A", "A\nX\n"), ("A\n", "A\nX\n"), ("\n", "\nX\n"), ("A\n\n", "A\n\nX\n"),
])
def test_append_decision_entry(existing, expected):
    assert kc.append_decision_entry(existing, "X") == expected


# ---- searches ------------------------------------------------------------------------------------

def line(action="supersede_existing", new="N", existing="E", loser=LOSER_TEXT, components=True, ts=1, **extra):
    entry = {"ts": ts, "entity_id": "abc", "new_claim_id": new, "existing_claim_id": existing, "similarity": 0.6,
             "action": action, "reason": "new_wins"}
    if components:
        entry.update(winner_score=0.8, loser_score=0.4, winner_components=WC, loser_components=LC)
    if loser is not None:
        entry["loser_claim_json"] = loser
    entry["mode"] = "active"
    entry.update(extra)
    return dumps(entry)


LOG = "\n".join([
    line(ts=1, loser="first"),
    line(ts=2, new="M", existing="F", loser="other fact"),
    line(ts=3, loser="second"),
    line(ts=4, action="shadow", loser="shadowed"),
    line(ts=5, components=False, loser=""),
    "",
    '{"ts":6,"entity_id":"abc","new_claim_id":"N","existing_claim_id":"E","similarity":0.6,"action":"supersede_ex',
]) + "\n"


@pytest.mark.parametrize("fact,role,ts", [
    ("N", "winner", 3), ("E", "loser", 3), ("M", "winner", 2), ("F", "loser", 2),
    ("E", "winner", None), ("N", "loser", None), ("N", "Winner", None), ("N", "", None), ("X", "winner", None),
])
def test_find_decision_for_pin(fact, role, ts):
    found = kc.find_decision_for_pin(fact, role, LOG)
    if ts is None:
        assert found is None
    else:
        assert json.loads(found)["ts"] == ts


def test_find_decision_re_serialises_canonically():
    messy = ('{"mode":"active","zz":1,"loser_components":' + dumps(LC) + ',"winner_components":' + dumps(WC)
             + ',"action":"supersede_existing","similarity":1,"existing_claim_id":"E","new_claim_id":"N",'
             '"entity_id":"","ts":9}')
    assert kc.find_decision_for_pin("E", "loser", "junk\n" + messy + "\n\n") == dumps(
        {"ts": 9, "entity_id": "", "new_claim_id": "N", "existing_claim_id": "E", "similarity": 1.0,
         "action": "supersede_existing", "winner_components": WC, "loser_components": LC, "mode": "active"})


@pytest.mark.parametrize("fact,expected", [("E", "second"), ("F", "other fact"), ("N", None), ("Z", None)])
def test_find_loser_claim(fact, expected):
    assert kc.find_loser_claim_in_decision_log(fact, LOG) == expected


@pytest.mark.parametrize("log,decision_found", [
    ("", False), ("\n\n", False), ("not json\n[1]\n", False), (line(action="shadow"), False),
    (line(action="Supersede_existing"), False), (line(loser=""), True), (line(loser=None), True),
])
def test_searches_find_nothing(log, decision_found):
    assert (kc.find_decision_for_pin("N", "winner", log) is not None) == decision_found
    assert kc.find_loser_claim_in_decision_log("E", log) is None


@pytest.mark.parametrize("bad", [
    line(ts=8).replace('"similarity":0.6', '"similarity":1e400'),
    line(ts=8).replace('"ts":8', '"ts":1e400'),
    line(ts=8).replace('"ts":8', '"ts":99999999999999999999'),
    line(ts=8)[:-1] + ',"ts":9}',
    line(ts=8).replace('"mode":"active"', '"mode":null'),
    "\x00" * 3, "[" * 5000, "{" * 100000,
])
def test_unreadable_lines_are_skipped(bad):
    log = line(ts=7) + "\n" + bad + "\n"
    assert json.loads(kc.find_decision_for_pin("N", "winner", log))["ts"] == 7
    assert kc.find_loser_claim_in_decision_log("E", log) == LOSER_TEXT


def test_a_line_with_a_repeated_key_is_skipped():
    bad = line(ts=8)[:-1] + ',"ts":9}'
    assert json.loads(kc.find_decision_for_pin("N", "winner", line(ts=7) + "\n" + bad))["ts"] == 7


# ---- feedback from a decision ----------------------------------------------------------------------

@pytest.mark.parametrize("action,decision", [("pin_loser", "pin_a"), ("unpin_winner", "pin_b")])
def test_build_feedback_from_decision(action, decision):
    out = kc.build_feedback_from_decision(line(action="shadow"), action, 1800000000)
    assert out == dumps({"ts": 1800000000, "claim_a_id": "E", "claim_b_id": "N", "formula_winner": "b",
                         "user_decision": decision, "winner_components": WC, "loser_components": LC})
    # The entry reads back as a feedback entry and yields a counterexample for pin_loser only.
    assert (kc.feedback_to_counterexample(out) == "null") == (action == "unpin_winner")


@pytest.mark.parametrize("decision,action", [
    (line(), "pin_winner"), (line(), "Pin_loser"), (line(), ""), (line(components=False), "pin_loser"),
    (line(components=False)[:-1] + ',"winner_components":null,"loser_components":null}', "pin_loser"), ("garbage", "pin_loser"), ("", "pin_loser"),
    (line().replace('"mode":"active"', '"mode":1'), "pin_loser"),
])
def test_build_feedback_gives_none(decision, action):
    assert kc.build_feedback_from_decision(decision, action, 0) is None


def test_max_lines_constant():
    assert kc.decision_log_max_lines() == 10000


def test_the_knowledge_path_end_to_end():
    """Resolve, log, find the decision on a pin of the loser, and fold the feedback into the weights."""
    new = dumps({"t": "Lives in Berlin", "c": "fact", "cf": 0.9, "i": 5, "sa": "kelvane_remember",
                 "ea": "2024-05-01T00:00:00Z", "e": [{"n": "Alice", "tp": "person"}]})
    old = dumps({"t": "Lives in Paris", "c": "fact", "cf": 0.6, "i": 5, "sa": "agent",
                 "ea": "2023-01-01T00:00:00Z", "e": [{"n": "alice", "tp": "person"}]})
    candidates = '[{"claim":' + old + ',"id":"old","embedding":[1.0,1.2]}]'
    weights_file = kc.default_weights_file(1714600000)
    settings = json.loads(weights_file)
    weights = dumps(settings["weights"])
    actions = kc.resolve_with_candidates(new, "new", "[1.0,0.0]", candidates, weights, settings["threshold_lower"],
                                         settings["threshold_upper"], 1714600000, kc.tie_zone_score_tolerance())
    assert [a["type"] for a in json.loads(actions)] == ["supersede_existing"]
    assert kc.filter_shadow_mode(actions, "active") == actions

    log = ""
    for entry in json.loads(kc.build_decision_log_entries(actions, new, dumps({"old": old}), "active", 1714600001)):
        log = kc.append_decision_entry(log, dumps(entry))
    assert kc.find_loser_claim_in_decision_log("old", log) == old

    decision = kc.find_decision_for_pin("old", "loser", log)
    assert decision == kc.find_decision_for_pin("new", "winner", log) == log.rstrip("\n")
    feedback = kc.build_feedback_from_decision(decision, "pin_loser", 1714700000)
    feedback_log = kc.append_feedback_to_jsonl("", feedback)
    (entry,) = json.loads(kc.read_feedback_jsonl(feedback_log))["entries"]
    counterexample = kc.feedback_to_counterexample(dumps(entry))
    assert json.loads(counterexample)["user_pinned"] == "loser"
    tuned = json.loads(kc.apply_feedback(weights, counterexample))
    # The loser was older and less confident: recency and confidence lose weight, corroboration is level.
    assert tuned["recency"] < 0.4 and tuned["confidence"] < 0.25 and tuned["corroboration"] == 0.15
