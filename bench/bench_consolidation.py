"""Session segmentation, clustering and near-duplicate search against
same-run baselines doing the same job from the same inputs (Python lists,
or JSON text for the JSON-taking functions): a plain-Python implementation
of the exact rule (sums in index order), and NumPy (json.loads, arrays,
BLAS products: the practical floor, not bit-exact). NumPy on arrays that
are already built is shown too, as the arithmetic-only floor."""
import json
import math
import os
import sys

import numpy as np

import kelvane_core as kc
from _common import median_ns, report

# The reference cosine written for the tests is the baseline's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from rerank_reference import cosine_of_narrowed  # noqa: E402


# ---- segment_sessions -----------------------------------------------------------

def python_segment(timestamps, embeddings, gap_seconds=1800.0, sim_threshold=0.55):
    def unit(v):
        s = 0.0
        for x in v:
            s += x * x
        n = math.sqrt(s)
        if n < 1e-9:
            return list(v)
        r = 1.0 / n
        return [x * r for x in v]

    if not timestamps:
        return []
    sessions = [[0]]
    total = list(embeddings[0])
    centroid = unit(total)
    for i in range(1, len(timestamps)):
        e = embeddings[i]
        a, b = timestamps[i - 1], timestamps[i]
        gap = b - a if a is not None and b is not None else 0.0
        sim = 0.0
        for x, y in zip(e, centroid):
            sim += x * y
        if gap > gap_seconds or sim < sim_threshold:
            sessions.append([i])
            total = list(e)
        else:
            sessions[-1].append(i)
            total = [x + y for x, y in zip(total, e)] + total[len(e):]
        centroid = unit(total)
    return sessions


def numpy_segment_arrays(t, e, gap_seconds=1800.0, sim_threshold=0.55):
    sessions = [[0]]
    total = e[0].copy()
    n = np.linalg.norm(total)
    centroid = total / n if n >= 1e-9 else total
    gaps = np.diff(t)
    for i in range(1, len(t)):
        sim = float(e[i] @ centroid)
        if gaps[i - 1] > gap_seconds or sim < sim_threshold:
            sessions.append([i])
            total = e[i].copy()
        else:
            sessions[-1].append(i)
            total += e[i]
        n = np.linalg.norm(total)
        centroid = total / n if n >= 1e-9 else total
    return sessions


def numpy_segment(timestamps, embeddings):
    return numpy_segment_arrays(np.asarray(timestamps, dtype=np.float64), np.asarray(embeddings, dtype=np.float64))


def segmentation_rows(rng):
    turns, dims = 10_000, 384
    topics = rng.standard_normal((40, dims))
    which = np.repeat(rng.integers(0, 40, turns // 25), 25)
    e = topics[which] + 0.8 * rng.standard_normal((turns, dims))
    e /= np.linalg.norm(e, axis=1, keepdims=True)
    t = np.cumsum(rng.choice([30.0, 60.0, 600.0, 4000.0], turns, p=[0.5, 0.3, 0.18, 0.02]))
    timestamps, embeddings = t.tolist(), e.tolist()

    ours = kc.segment_sessions(timestamps, embeddings)
    assert ours == python_segment(timestamps, embeddings), "reference and module disagree"
    assert 10 < len(ours) < turns
    module = median_ns(lambda: kc.segment_sessions(timestamps, embeddings), repeat=5, number=1)
    name = f"segment_sessions {turns} x {dims} ({len(ours)} sessions)"
    return [
        (name, module, "plain Python", median_ns(lambda: python_segment(timestamps, embeddings), repeat=1, number=1)),
        (name, module, "NumPy from the lists", median_ns(lambda: numpy_segment(timestamps, embeddings), repeat=3,
                                                          number=1)),
        (name, module, "NumPy on ready arrays", median_ns(lambda: numpy_segment_arrays(t, e), repeat=3, number=1)),
    ]


# ---- cluster_facts ---------------------------------------------------------------

def representatives(members, cands):
    out = []
    for group in members:
        keep = group[0]
        for m in group[1:]:
            a, b = cands[m], cands[keep]
            if a["decay_score"] > b["decay_score"] or (a["decay_score"] == b["decay_score"] and (
                    a["created_at"] > b["created_at"] or (a["created_at"] == b["created_at"] and len(
                        a["text"].encode()) > len(b["text"].encode())))):
                keep = m
        rid = cands[keep]["id"]
        out.append({"representative": rid, "duplicates": [cands[m]["id"] for m in group if cands[m]["id"] != rid]})
    return json.dumps(out, separators=(",", ":"), ensure_ascii=False)


def python_cluster(candidates_json, threshold):
    cands = json.loads(candidates_json)
    vecs = [np.asarray(c["embedding"], dtype=np.float32).tolist() for c in cands]
    roots = []
    for v in vecs:
        s = 0.0
        for x in v:
            s += x * x
        roots.append(math.sqrt(s))
    seeds, members = [], []
    for i, v in enumerate(vecs):
        for k, j in enumerate(seeds):
            w = vecs[j]
            sim = 0.0
            if len(v) == len(w) and v:
                dot = 0.0
                for x, y in zip(v, w):
                    dot += x * y
                den = roots[i] * roots[j]
                sim = dot / den if den else 0.0
            if threshold <= sim:
                members[k].append(i)
                break
        else:
            seeds.append(i)
            members.append([i])
    return representatives(members, cands)


def numpy_cluster_arrays(emb, threshold):
    norms = np.sqrt(np.einsum("ij,ij->i", emb, emb))
    seeds = np.empty_like(emb)
    seed_norms = np.empty(len(emb))
    members = []
    for i in range(len(emb)):
        k = len(members)
        if k:
            sims = (seeds[:k] @ emb[i]) / (seed_norms[:k] * norms[i])
            hit = np.flatnonzero(sims >= threshold)
            if hit.size:
                members[hit[0]].append(i)
                continue
        seeds[k], seed_norms[k] = emb[i], norms[i]
        members.append([i])
    return members


def numpy_cluster(candidates_json, threshold):
    cands = json.loads(candidates_json)
    emb = np.asarray([c["embedding"] for c in cands], dtype=np.float32).astype(np.float64)
    return representatives(numpy_cluster_arrays(emb, threshold), cands)


def candidate_set(rng, count, dims, centers):
    base = rng.standard_normal((centers, dims))
    emb = (base[rng.integers(0, centers, count)] + 0.35 * rng.standard_normal((count, dims))).astype(np.float32)
    cands = [{"id": f"fact-{k:05d}", "text": "x" * int(rng.integers(10, 200)), "embedding": emb[k].tolist(),
              "importance": 0.5, "decay_score": float(rng.choice([0.2, 0.5, 0.9])),
              "created_at": int(rng.integers(1.6e9, 1.7e9))} for k in range(count)]
    return cands, emb.astype(np.float64)


def cluster_rows(rng):
    count, dims, threshold = 2_000, 640, 0.85
    cands, emb = candidate_set(rng, count, dims, 200)
    text = json.dumps(cands)
    ours = kc.cluster_facts(text, threshold)
    assert json.loads(ours) == json.loads(python_cluster(text, threshold)), "reference and module disagree"
    clusters = len(json.loads(ours))
    module = median_ns(lambda: kc.cluster_facts(text, threshold), repeat=5, number=1)
    name = f"cluster_facts {count} x {dims} ({clusters} clusters)"
    rows = [
        (name, module, "plain Python (json + loops)", median_ns(lambda: python_cluster(text, threshold), repeat=1,
                                                               number=1)),
        (name, module, "NumPy (json.loads + BLAS)", median_ns(lambda: numpy_cluster(text, threshold), repeat=3,
                                                             number=1)),
        (name, module, "NumPy on ready arrays", median_ns(lambda: numpy_cluster_arrays(emb, threshold), repeat=3,
                                                         number=1)),
    ]
    # No duplicates at all: every candidate is compared with every earlier one.
    distinct, demb = candidate_set(rng, count, dims, count)
    dtext = json.dumps(distinct)
    assert len(json.loads(kc.cluster_facts(dtext, 0.99))) == count
    name = f"cluster_facts {count} x {dims}, all distinct"
    module = median_ns(lambda: kc.cluster_facts(dtext, 0.99), repeat=3, number=1)
    rows += [
        (name, module, "NumPy (json.loads + BLAS)", median_ns(lambda: numpy_cluster(dtext, 0.99), repeat=1,
                                                             number=1)),
        (name, module, "NumPy on ready arrays", median_ns(lambda: numpy_cluster_arrays(demb, 0.99), repeat=1,
                                                         number=1)),
    ]
    return rows


# ---- find_best_near_duplicate ----------------------------------------------------------

def python_best(new_json, existing_json, threshold):
    new = np.asarray(json.loads(new_json), dtype=np.float32).tolist()
    best = None
    for entry in json.loads(existing_json):
        sim = cosine_of_narrowed(new, np.asarray(entry["embedding"], dtype=np.float32).tolist())
        if threshold <= sim and (best is None or sim > best[1]):
            best = (entry["id"], sim)
    return None if best is None else json.dumps({"fact_id": best[0], "similarity": best[1]}, separators=(",", ":"))


def numpy_best_arrays(new, emb, threshold):
    sims = (emb @ new) / (np.sqrt(np.einsum("ij,ij->i", emb, emb)) * math.sqrt(new @ new))
    k = int(np.argmax(np.where(sims >= threshold, sims, -np.inf)))
    return (k, float(sims[k])) if sims[k] >= threshold else None


def numpy_best(new_json, existing_json, threshold):
    existing = json.loads(existing_json)
    new = np.asarray(json.loads(new_json), dtype=np.float32).astype(np.float64)
    emb = np.asarray([e["embedding"] for e in existing], dtype=np.float32).astype(np.float64)
    hit = numpy_best_arrays(new, emb, threshold)
    return None if hit is None else json.dumps({"fact_id": existing[hit[0]]["id"], "similarity": hit[1]},
                                               separators=(",", ":"))


def best_rows(rng):
    count, dims, threshold = 10_000, 640, 0.8
    cands, emb = candidate_set(rng, count, dims, 2000)
    existing_json = json.dumps([{"id": c["id"], "embedding": c["embedding"]} for c in cands])
    new = (emb[1234] + 0.2 * rng.standard_normal(dims)).astype(np.float32)
    new_json = json.dumps(new.tolist())
    ours = kc.find_best_near_duplicate(new_json, existing_json, threshold)
    assert ours is not None and ours == python_best(new_json, existing_json, threshold), "reference and module disagree"
    module = median_ns(lambda: kc.find_best_near_duplicate(new_json, existing_json, threshold), repeat=5, number=1)
    name = f"find_best_near_duplicate {count} x {dims}"
    new64 = new.astype(np.float64)
    return [
        (name, module, "plain Python (json + loops)",
         median_ns(lambda: python_best(new_json, existing_json, threshold), repeat=1, number=1)),
        (name, module, "NumPy (json.loads + BLAS)",
         median_ns(lambda: numpy_best(new_json, existing_json, threshold), repeat=3, number=1)),
        (name, module, "NumPy on ready arrays", median_ns(lambda: numpy_best_arrays(new64, emb, threshold), repeat=5)),
    ]


def main():
    rng = np.random.default_rng(11)
    report("Session segmentation (Python lists in)", segmentation_rows(rng))
    report("Clustering (JSON text in)", cluster_rows(rng))
    report("Best near duplicate (JSON text in)", best_rows(rng))


if __name__ == "__main__":
    main()
