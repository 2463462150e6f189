"""Plain-Python reference of the knowledge path, written from the rules
(score components, pair resolution, contradiction detection, resolution
against candidates, weight tuning): the oracle of the knowledge tests and
vectors and the baseline of the knowledge benchmark. Results are lists of
(key, value) pairs so that key order and presence can be compared with the
module's JSON read through `pairs`."""
import json
import math

from rerank_reference import cosine
from text_reference import entity_id
from time_reference import rfc3339_seconds

DEFAULT_WEIGHTS = {"confidence": 0.25, "corroboration": 0.15, "recency": 0.4, "validation": 0.2}


def pairs(text):
    """The module's JSON with objects as lists of (key, value) pairs."""
    return json.loads(text, object_pairs_hook=list)


def same(a, b):
    """Equal values of the same JSON types (1 and 1.0 differ), same key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def as_pairs(value):
    """A reference value (dicts in insertion order) in the form of `pairs`."""
    if isinstance(value, dict):
        return [(k, as_pairs(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [as_pairs(v) for v in value]
    return value


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---- score components --------------------------------------------------------------

def components(claim, now, w):
    conf = min(max(claim["cf"], 0.0), 1.0)
    corr = min(math.sqrt(max(claim.get("cc", 1), 1)), 3.0)
    age = 10000.0
    at = rfc3339_seconds(claim["ea"]) if claim.get("ea") is not None else None
    if at is not None:
        age = max(0.0, (now - at) / 86400.0)
    rec = 1.0 / (1.0 + age / 30.0)
    sa = claim["sa"]
    val = 1.0 if sa == "kelvane_remember" else 0.95 if sa.startswith("dunmarsh-wiki-compile") else 0.7
    total = w["confidence"] * conf + w["corroboration"] * corr + w["recency"] * rec + w["validation"] * val
    return {"confidence": float(conf), "corroboration": corr, "recency": rec, "validation": val,
            "weighted_total": total}


def resolve_pair(a, a_id, b, b_id, now, w):
    ca, cb = components(a, now, w), components(b, now, w)
    a_wins = ca["weighted_total"] >= cb["weighted_total"]
    win, lose = (ca, cb) if a_wins else (cb, ca)
    return {"winner_id": a_id if a_wins else b_id, "loser_id": b_id if a_wins else a_id,
            "winner_score": win["weighted_total"], "loser_score": lose["weighted_total"],
            "score_delta": win["weighted_total"] - lose["weighted_total"],
            "winner_components": win, "loser_components": lose}


# ---- detection and resolution --------------------------------------------------------

def detect(new_claim, new_id, embedding, items, lower, upper):
    out = []
    if not new_claim.get("e"):
        return out
    new_ids = [entity_id(e["n"]) for e in new_claim["e"]]
    for item in items:
        if not item["embedding"] or item["id"] == new_id:
            continue
        ids = {entity_id(e["n"]) for e in item["claim"].get("e", [])}
        shared = next((i for i in new_ids if i in ids), None)
        if shared is None:
            continue
        sim = cosine(embedding, item["embedding"])
        if lower <= sim < upper:
            out.append({"claim_a_id": new_id, "claim_b_id": item["id"], "entity_id": shared, "similarity": sim})
    return out


def resolve_with_candidates(new_claim, new_id, embedding, candidates, w, lower, upper, now, tol):
    actions = []
    if not embedding or not candidates:
        return actions
    copies_of = {}
    for x in candidates:
        copies_of.setdefault(x["id"], []).append(x)
    for c in detect(new_claim, new_id, embedding, candidates, lower, upper):
        copies = copies_of[c["claim_b_id"]]
        existing = copies[-1]
        base = {"existing_id": c["claim_b_id"], "new_id": new_id}
        # A claim pinned in any copy is never superseded.
        if any(x["claim"].get("st") == "p" for x in copies):
            actions.append({"type": "skip_new", "reason": "existing_pinned", **base,
                            "entity_id": c["entity_id"], "similarity": c["similarity"]})
            continue
        o = resolve_pair(new_claim, new_id, existing["claim"], existing["id"], now, w)
        scores = {"winner_score": o["winner_score"], "loser_score": o["loser_score"],
                  "winner_components": o["winner_components"], "loser_components": o["loser_components"]}
        if o["winner_id"] != new_id:
            actions.append({"type": "skip_new", "reason": "existing_wins", **base, "entity_id": c["entity_id"],
                            "similarity": c["similarity"], **scores})
        else:
            kind = "tie_leave_both" if tol > abs(o["score_delta"]) else "supersede_existing"
            actions.append({"type": kind, **base, "similarity": c["similarity"], "score_gap": o["score_delta"],
                            "entity_id": c["entity_id"], **scores})
    return actions


# ---- weight tuning ----------------------------------------------------------------------

KEYS = ("confidence", "corroboration", "recency", "validation")


def apply_feedback(w, ce):
    w = {k: float(w[k]) for k in KEYS}
    if ce["user_pinned"] == "both":
        return w
    for k in KEYS:
        d = min(max(ce["formula_loser"][k] - ce["formula_winner"][k], -1.0), 1.0)
        w[k] = min(max(w[k] + 0.02 * d, 0.05), 0.6)
    s = ((w["confidence"] + w["corroboration"]) + w["recency"]) + w["validation"]
    if s < 0.9 or s > 1.1:
        for k in KEYS:
            w[k] = min(max(w[k] * (1 / s), 0.05), 0.6)
    return w
