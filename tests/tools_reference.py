"""Plain-Python references of the small tools, written from their rules and
independent of the module: pin gestures in an utterance, session
segmentation, near duplicates and the greedy clustering. The oracle of their
tests and of their conformance vectors."""
import math

from rerank_reference import cosine

# ---- pin intent ---------------------------------------------------------------------

# The grammar: lists in the order they are tried, phrases in list order.
GRAMMAR = [
    ("tier_swap_to_hard", ["make that a hard pin", "make this a hard pin", "promote that pin",
                           "upgrade that pin to hard"]),
    ("tier_swap_to_soft", ["downgrade that pin to soft", "make that a soft pin", "make this a soft pin"]),
    ("hard", ["always remember i", "never forget i", "this is a permanent rule", "permanent rule",
              "rule of thumb:", "rule of thumb,"]),
    ("unpin", ["unpin that", "unpin this", "no longer pin", "remove pin from", "remove the pin from",
               "i changed my mind about"]),
    ("soft", ["remember this", "pin this", "remember that i", "save that for later", "don't forget i",
              "dont forget i", "pin that"]),
]


def classify_pin_intent(text):
    """{"kind", "matched_phrase"} of the first phrase the text holds, or None."""
    # str.lower is the full Unicode lower-casing, final sigma included.
    # A blank text holds no phrase, so it needs no rule of its own here.
    lower = text.lower()
    for kind, phrases in GRAMMAR:
        for phrase in phrases:
            if phrase in lower:
                return {"kind": kind, "matched_phrase": phrase}
    return None


# ---- session segmentation --------------------------------------------------------------
# 64-bit floats, sums left to right, one reciprocal per normalisation.

def sum_left(values):
    total = 0.0
    for x in values:
        total += x
    return total


def unit(v):
    n = math.sqrt(sum_left(x * x for x in v))
    if n < 1e-9:
        return list(v)
    r = 1.0 / n
    return [x * r for x in v]


def segment_sessions(timestamps, embeddings, gap_seconds=1800.0, sim_threshold=0.55, trace=None):
    """The sessions as lists of turn positions; `trace` collects the similarity of each turn."""
    if not timestamps:
        return []
    sessions = [[0]]
    total = [float(x) for x in embeddings[0]]
    centroid = unit(total)
    for i in range(1, len(timestamps)):
        e = [float(x) for x in embeddings[i]]
        a, b = timestamps[i - 1], timestamps[i]
        gap = float(b) - float(a) if a is not None and b is not None else 0.0
        sim = sum_left(x * y for x, y in zip(e, centroid))
        if trace is not None:
            trace.append(sim)
        if gap > gap_seconds or sim < sim_threshold:
            sessions.append([i])
            total = list(e)
        else:
            sessions[-1].append(i)
            for k in range(min(len(e), len(total))):
                total[k] += e[k]
        centroid = unit(total)
    return sessions


# ---- near duplicates and clustering ------------------------------------------------------
# Similarities are the reranker's cosine (32-bit values, 64-bit sums).

def matches(s, t):
    return t <= s


def first_near_duplicate(new, existing, t):
    """The id of the first entry at least `t` similar, or None."""
    for e in existing:
        if matches(cosine(new, e["embedding"]), t):
            return e["id"]
    return None


def best_near_duplicate(new, existing, t):
    """(id, similarity) of the most similar entry at least `t` similar (the
    first of equals), or None."""
    best = None
    for e in existing:
        s = cosine(new, e["embedding"])
        if matches(s, t) and (best is None or s > best[1]):
            best = (e["id"], s)
    return best


def cluster_facts(candidates, t, trace=None):
    """Greedy clusters around their first member, each with its best member
    as representative; `trace` collects every similarity compared."""
    clusters = []  # (seed, members)
    for c in candidates:
        for seed, members in clusters:
            s = cosine(c["embedding"], seed["embedding"])
            if trace is not None:
                trace.append(s)
            if matches(s, t):
                members.append(c)
                break
        else:
            clusters.append((c, [c]))
    out = []
    for _, members in clusters:
        keep = members[0]
        for m in members[1:]:
            # Larger decay score, then later creation, then longer text in bytes.
            if m["decay_score"] > keep["decay_score"] or (
                m["decay_score"] == keep["decay_score"]
                and (m["created_at"] > keep["created_at"]
                     or (m["created_at"] == keep["created_at"]
                         and len(m["text"].encode()) > len(keep["text"].encode())))):
                keep = m
        out.append({"representative": keep["id"],
                    "duplicates": [m["id"] for m in members if m["id"] != keep["id"]]})
    return out
