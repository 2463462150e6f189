"""rerank of 500 candidates (640-value embeddings, 40-word texts) and
cosine_similarity against plain-Python references doing the same work in
the same run (JSON in, BM25 + cosine + fusion + ordering, JSON out)."""
import json
import math
import os
import random
import sys

import numpy as np

import kelvane_core as kc
from _common import median_ns, report

# The plain-Python reranker written for the tests is the baseline here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import rerank_reference as ref  # noqa: E402

WORDS = ("memory vault agent encrypted search query ranking fusion cosine lexical recall pinned project "
         "decision tea coffee python rust sqlite indexer blind trapdoor schedule meeting family travel "
         "budget health music garden recipe deadline review release café naïve").split()


def python_rerank(query, query_embedding, candidates_json, top_k):
    results = ref.rerank(query, query_embedding, json.loads(candidates_json), top_k)
    return json.dumps(results, ensure_ascii=False, separators=(",", ":"))


def main():
    rng = random.Random(5)
    dims = 640
    candidates = [{
        "id": f"fact-{k:04d}",
        "text": " ".join(rng.choice(WORDS) for _ in range(40)),
        "embedding": [rng.uniform(-1, 1) for _ in range(dims)],
        "timestamp": "2024-05-01T00:00:00Z",
    } for k in range(500)]
    candidates_json = json.dumps(candidates)
    query = "encrypted memory search for the project deadline"
    query_embedding = [rng.uniform(-1, 1) for _ in range(dims)]

    ours = kc.rerank(query, query_embedding, candidates_json, 10)
    theirs = python_rerank(query, query_embedding, candidates_json, 10)
    assert json.loads(ours) == json.loads(theirs), "reference and module disagree"

    a, b = query_embedding, candidates[0]["embedding"]
    rows = [
        ("rerank 500 x 640-dim, 40 words, top 10",
         median_ns(lambda: kc.rerank(query, query_embedding, candidates_json, 10), repeat=9),
         "plain Python (json + loops)",
         median_ns(lambda: python_rerank(query, query_embedding, candidates_json, 10), repeat=3, number=1)),
        ("rerank_with_config (source weights on)",
         median_ns(lambda: kc.rerank_with_config(query, query_embedding, candidates_json, 10, True), repeat=9),
         "plain Python (json + loops)",
         median_ns(lambda: python_rerank(query, query_embedding, candidates_json, 10), repeat=3, number=1)),
        # top_k 0 stops right after reading the candidates: the JSON share.
        ("rerank, top_k 0 (reading the JSON only)",
         median_ns(lambda: kc.rerank(query, query_embedding, candidates_json, 0), repeat=9),
         "json.loads", median_ns(lambda: json.loads(candidates_json), repeat=5)),
        ("cosine_similarity 640-dim",
         median_ns(lambda: kc.cosine_similarity(a, b)),
         "plain Python loop", median_ns(lambda: ref.cosine(a, b))),
    ]
    a32, b32 = np.asarray(a, np.float32).astype(np.float64), np.asarray(b, np.float32).astype(np.float64)
    rows.append(("cosine_similarity 640-dim", rows[-1][1], "numpy on ready arrays",
                 median_ns(lambda: float(a32 @ b32) / (math.sqrt(a32 @ a32) * math.sqrt(b32 @ b32)))))
    report(f"Reranker ({len(candidates_json) / 1e6:.1f} MB of candidate JSON)", rows)


if __name__ == "__main__":
    main()
