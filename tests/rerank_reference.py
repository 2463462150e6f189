"""A plain-Python reference of the reranker, written from its rules and
independent of the module: 32-bit narrowing, the cosine (64-bit sums in
index order, separate square roots), tokenisation, BM25 with the collection
count, competition ranks, adaptive fusion, source weights and the ordering.
The oracle of the reranker tests and vectors (and of every other user of the
cosine: near duplicates, clustering, contradiction detection) and the
baseline of the reranker benchmark."""
import math
import struct

import regex

SOURCE_WEIGHTS = {"user": 1.0, "user-inferred": 0.95, "assistant": 0.85, "external": 0.85,
                  "derived": 0.85, None: 0.85}

_F32_MAX = 3.4028234663852886e38
_F32_HALF_ULP_PAST_MAX = 3.4028235677973366e38


def f32(x):
    """Rounds a double to single precision (IEEE, round to nearest even)."""
    if math.isnan(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        # struct refuses values beyond the f32 range; IEEE rounding gives inf
        # only from the largest float plus half an ulp on.
        return math.copysign(math.inf if abs(x) >= _F32_HALF_ULP_PAST_MAX else _F32_MAX, x)


def f32_list(values):
    n = len(values)
    try:
        return list(struct.unpack(f"<{n}f", struct.pack(f"<{n}f", *values)))
    except OverflowError:
        return [f32(x) for x in values]


def cosine(a, b):
    """The cosine of two float vectors narrowed to 32 bits; 0.0 for lengths
    that differ, empty vectors and a zero norm; inf / inf gives NaN."""
    return cosine_of_narrowed(f32_list(a), f32_list(b))


def cosine_of_narrowed(a, b):
    """cosine() of vectors already narrowed to 32 bits: 64-bit sums in index
    order."""
    if len(a) != len(b) or not a:
        return 0.0
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot += x * y
        na += x * x
        nb += y * y
    den = math.sqrt(na) * math.sqrt(nb)
    if den == 0:
        return 0.0
    return dot / den


# Tokens are the maximal runs of letters (Alphabetic) and numbers of the
# lower-cased text, of two bytes or more.
_TOKEN = regex.compile(r"[\p{Alphabetic}\p{N}]+")


def tokenize(text):
    return [t for t in _TOKEN.findall(text.lower()) if len(t.encode()) >= 2]


def bm25(query, texts):
    q = tokenize(query)
    docs = [tokenize(t) for t in texts]
    n = len(docs)
    if n == 0:
        return []
    avgdl = sum(len(d) for d in docs) / n
    df = {}
    for d in docs:
        for t in d:
            df[t] = df.get(t, 0) + 1
    scores = []
    for d in docs:
        score = 0.0
        if d:
            k = ((len(d) * 0.75) / avgdl + 0.25) * 1.2
            for t in q:
                tf = d.count(t)
                if tf == 0:
                    continue
                idf = math.log(((n - df[t]) + 0.5) / (df[t] + 0.5) + 1)
                score += ((tf * 2.2) / (k + tf)) * idf
        scores.append(score)
    return scores


def ranks(scores):
    """Competition ranks; the reference is only used without NaN."""
    assert not any(math.isnan(s) for s in scores)
    order = sorted(range(len(scores)), key=lambda k: -scores[k])
    out = [0] * len(scores)
    for pos, k in enumerate(order):
        if pos > 0 and scores[k] == scores[order[pos - 1]]:
            out[k] = out[order[pos - 1]]
        else:
            out[k] = pos + 1
    return out


def rerank(query, query_embedding, candidates, top_k, apply_source_weights=False):
    """The ranked results (dicts in the module's member order) of candidates
    given as dicts with id, text, embedding, timestamp and maybe source."""
    lexical = bm25(query, [c["text"] for c in candidates])
    semantic = [cosine(query_embedding, c["embedding"]) for c in candidates]
    lexical_rank, semantic_rank = ranks(lexical), ranks(semantic)
    results = []
    for k, c in enumerate(candidates):
        clamped = min(max(semantic[k], 0.0), 1.0)
        w_bm25 = ((1 - clamped) * 0.3) + 0.3
        w_cos = (clamped * 0.3) + 0.3
        s = SOURCE_WEIGHTS[c.get("source")] if apply_source_weights else 1.0
        score = ((w_bm25 * (1 / (lexical_rank[k] + 60))) + (w_cos * (1 / (semantic_rank[k] + 60)))) * s
        result = {"id": c["id"], "text": c["text"], "score": score, "bm25_score": lexical[k],
                  "cosine_score": semantic[k], "timestamp": c["timestamp"]}
        if abs(s - 1.0) >= 2**-52:
            result["source_weight"] = s
        results.append(result)
    results.sort(key=lambda r: (-r["score"], r["id"].encode()))
    return results[:top_k]
