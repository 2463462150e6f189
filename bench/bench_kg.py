"""The knowledge path against plain-Python code doing the same work in the
same run: resolve_with_candidates with 20 candidates (the cap) and
640-value embeddings, read_feedback_jsonl of a 10,000-line log, and
find_decision_for_pin whose match is the last line of a 10,000-line
decision log."""
import json
import os
import random
import sys
from functools import partial

import kelvane_core as kc
from _common import paired_median_ns, report, report_targets

# The plain-Python resolution written for the tests is the baseline here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import kg_reference as ref  # noqa: E402
from kg_reference import dumps  # noqa: E402

NOW = 1714564800
COMPONENT_KEYS = ("confidence", "corroboration", "recency", "validation", "weighted_total")


def strict_object(pairs):
    """Object hook refusing repeated members, as the module's readers do."""
    obj = dict(pairs)
    if len(obj) != len(pairs):
        raise ValueError("duplicate field")
    return obj


def loads(text):
    return json.loads(text, object_pairs_hook=strict_object)


# ---- resolution --------------------------------------------------------------------------------

def python_resolve(new_json, new_id, emb_json, cands_json, w_json, lower, upper, now, tol):
    actions = ref.resolve_with_candidates(loads(new_json), new_id, loads(emb_json), loads(cands_json),
                                          loads(w_json), lower, upper, now, tol)
    return dumps(actions)


# ---- feedback log ----------------------------------------------------------------------------------

def read_components(v):
    if not isinstance(v, dict):
        raise ValueError("components")
    out = {}
    for k in COMPONENT_KEYS:
        x = v[k]
        if isinstance(x, bool) or not isinstance(x, (int, float)):
            raise ValueError(k)
        out[k] = float(x)
    return out


def read_entry(text):
    e = loads(text)
    if not isinstance(e, dict):
        raise ValueError("not an object")
    if not isinstance(e["ts"], int) or not isinstance(e["claim_a_id"], str) or not isinstance(e["claim_b_id"], str):
        raise ValueError("types")
    if e["formula_winner"] not in ("a", "b") or e["user_decision"] not in ("pin_a", "pin_b", "pin_both", "unpin"):
        raise ValueError("token")
    return {"ts": e["ts"], "claim_a_id": e["claim_a_id"], "claim_b_id": e["claim_b_id"],
            "formula_winner": e["formula_winner"], "user_decision": e["user_decision"],
            "winner_components": read_components(e["winner_components"]),
            "loser_components": read_components(e["loser_components"])}


def python_read_feedback(content):
    entries, warnings = [], []
    for n, piece in enumerate(content.split("\n"), 1):
        piece = piece.strip()
        if not piece:
            continue
        try:
            entries.append(read_entry(piece))
        except (ValueError, KeyError) as err:
            warnings.append(f"line {n}: {err}")
    return dumps({"entries": entries, "warnings": warnings})


# ---- decision log --------------------------------------------------------------------------------------

DECISION_KEYS = ("ts", "entity_id", "new_claim_id", "existing_claim_id", "similarity", "action", "reason",
                 "winner_score", "loser_score", "winner_components", "loser_components", "loser_claim_json", "mode")


def python_find_decision(fact_id, role, content):
    if role not in ("winner", "loser"):
        return None
    for line in reversed(content.split("\n")):
        if not line:
            continue
        try:
            d = loads(line)
            if not isinstance(d, dict) or not isinstance(d["ts"], int) or not isinstance(d["mode"], str):
                continue
        except (ValueError, KeyError):
            continue
        if d["action"] != "supersede_existing" or "winner_components" not in d or "loser_components" not in d:
            continue
        if d["new_claim_id" if role == "winner" else "existing_claim_id"] == fact_id:
            return dumps({k: d[k] for k in DECISION_KEYS if k in d})
    return None


def main():
    rng = random.Random(8)
    dims = 640
    names = ["Alice Smith", "Project Falcon", "Berlin", "Rust", "Acme Corp"]

    def claim(k):
        return {"t": f"claim {k}", "c": "fact", "cf": round(rng.uniform(0.3, 1.0), 3), "i": 5,
                "cc": rng.randint(1, 5), "sa": rng.choice(["agent", "kelvane_remember"]),
                "ea": f"2024-04-{rng.randint(1, 28):02d}T10:00:00Z",
                "e": [{"n": rng.choice(names), "tp": "person"}, {"n": rng.choice(names), "tp": "project"}]}

    base = [rng.uniform(-1, 1) for _ in range(dims)]
    candidates = [{"claim": claim(k), "id": f"fact-{k:02d}",
                   "embedding": [x + rng.uniform(-0.9, 0.9) for x in base]} for k in range(20)]
    candidates[3]["claim"]["st"] = "p"
    new_claim = dumps({**claim(99), "e": [{"n": "alice smith", "tp": "person"}, {"n": "Berlin", "tp": "place"}]})
    args = (new_claim, "new", dumps(base), dumps(candidates), dumps(ref.DEFAULT_WEIGHTS), 0.3, 0.85, NOW, 0.01)
    ours, theirs = kc.resolve_with_candidates(*args), python_resolve(*args)
    assert json.loads(ours) == json.loads(theirs) and json.loads(ours), "reference and module disagree"

    def feedback_line(k):
        comp = lambda: {key: rng.uniform(0, 1) for key in COMPONENT_KEYS}  # noqa: E731
        return dumps({"ts": 1700000000 + k, "claim_a_id": f"a{k}", "claim_b_id": f"b{k}",
                      "formula_winner": rng.choice("ab"), "user_decision": rng.choice(["pin_a", "pin_b", "unpin"]),
                      "winner_components": comp(), "loser_components": comp()})

    feedback = "\n".join(feedback_line(k) for k in range(10000)) + "\n"
    assert json.loads(kc.read_feedback_jsonl(feedback)) == json.loads(python_read_feedback(feedback))

    def decision_line(k, new_id):
        comp = {key: rng.uniform(0, 1) for key in COMPONENT_KEYS}
        return dumps({"ts": 1700000000 + k, "entity_id": "0123456789abcdef", "new_claim_id": new_id,
                      "existing_claim_id": f"old-{k}", "similarity": 0.6, "action": "supersede_existing",
                      "reason": "new_wins", "winner_score": 0.8, "loser_score": 0.4, "winner_components": comp,
                      "loser_components": comp, "loser_claim_json": dumps(claim(k)), "mode": "active"})

    decisions = "\n".join(decision_line(k, f"new-{k}") for k in range(9999)) + "\n" \
        + decision_line(9999, "target") + "\n"
    assert kc.find_decision_for_pin("target", "winner", decisions) == \
        python_find_decision("target", "winner", decisions)

    # Each target's two sides are sampled in turn, as bare calls (see paired_median_ns).
    resolve = paired_median_ns(partial(kc.resolve_with_candidates, *args), partial(python_resolve, *args), repeat=9)
    feedback_read = paired_median_ns(partial(kc.read_feedback_jsonl, feedback),
                                     partial(python_read_feedback, feedback), repeat=5)
    find = paired_median_ns(partial(kc.find_decision_for_pin, "target", "winner", decisions),
                            partial(python_find_decision, "target", "winner", decisions), repeat=9)
    rows = [
        ("resolve_with_candidates 20 x 640-dim", resolve[0], "plain Python (json + loops)", resolve[1]),
        ("read_feedback_jsonl 10,000 lines", feedback_read[0], "plain Python (json.loads per line)",
         feedback_read[1]),
        ("find_decision_for_pin, match on last line", find[0], "plain Python (split + reverse scan)", find[1]),
    ]
    report(f"Knowledge path (feedback log {len(feedback) / 1e6:.1f} MB, decision log {len(decisions) / 1e6:.1f} MB)",
           rows)
    report_targets(rows, {"resolve_with_candidates 20 x 640-dim": 50, "read_feedback_jsonl 10,000 lines": 20,
                          "find_decision_for_pin, match on last line": 20})


if __name__ == "__main__":
    main()
