"""Pin intent phrases, session segmentation, near duplicates, clustering and supersession."""
import json
import math

import tools_reference as tools
from rerank_reference import cosine

from .common import jdump, rng

FAMILY = "small_tools"


def classify(text):
    found = tools.classify_pin_intent(text)
    return None if found is None else jdump(found)


def build_pin_intent(f):
    texts = ["", " ", "\t\n", "\u3000\u2003", "hello", "Please REMEMBER THIS for me", "unpin that one",
             "I always remember it", "pin this, and never forget i said so", "never forget i said so; pin this",
             "Don\u2019t forget it", "Don't forget it", "dont forget it", "make that a soft pin",
             "Make That A Hard Pin please", "unpin this", "pin that", "pinthat", "remember", "rule of thumb: x",
             "rule of thumb; x", "rule of thumb, x", "RULE OF THUMB:", "permanent rules", "this is a permanent rule",
             "remove the pin from it", "remove pin from it", "no longer pin", "I changed my mind about tea",
             "i changed  my mind about", "save that for later", "save this for later", "promote that pin",
             "upgrade that pin to hard", "downgrade that pin to soft", "downgrade that pin to hard",
             "make this a soft pin and make that a hard pin", "unpin this and remember this",
             "ALWAYS REMEMBER \u0130 like tea", "\u00c0 remember this", "REMEMBER THAT I", "remember that you",
             "pin\u00a0this", "pin  this", "pin\tthis", "PIN THIS\n", "\u1e9e pin that", "repin that",
             "I said: remember this!", "rememberthis", "remember\u200bthis", "\u0000remember this",
             "make that a hard pin unpin that", "never forget it", "NEVER FORGET I", "Always remember I",
             "\U0001F600 pin this \U0001F600", "dont forget i", "DON'T FORGET I", "unpin", "forget it"]
    r = rng("pin_intent/random")
    all_phrases = [p for _, ps in tools.GRAMMAR for p in ps]
    fillers = ["ok ", "so ", " and then ", ", ", "Well. ", "\u00e9t\u00e9 ", "\n", ""]
    for i in range(120):
        parts = []
        for _ in range(r.randint(1, 3)):
            p = r.choice(all_phrases)
            if r.random() < 0.5:
                p = p.upper()
            elif r.random() < 0.3:
                p = p.title()
            if r.random() < 0.2:
                k = r.randrange(len(p))
                p = p[:k] + p[k + 1:]
            parts.append(r.choice(fillers) + p)
        texts.append("".join(parts) + r.choice(fillers))
    for i, t in enumerate(texts):
        f.ok(f"pin_intent/{i}", "classify_pin_intent", {"text": t}, classify(t))


# ---------------------------------------------------------------- segmentation


def seg_case(f, id_, ts, embs, gap=None, sim=None):
    args = {"timestamps": ts, "embeddings": embs}
    if gap is not None:
        args["gap_seconds"] = gap
    if sim is not None:
        args["sim_threshold"] = sim
    f.ok(id_, "segment_sessions", args,
         tools.segment_sessions(ts, embs, 1800.0 if gap is None else gap, 0.55 if sim is None else sim))


def norm(v):
    return tools.unit([float(x) for x in v])


def build_segmentation(f):
    e1, e2 = [1.0, 0.0], [0.0, 1.0]
    seg_case(f, "segment/empty", [], [])
    seg_case(f, "segment/one", [0.0], [[0.3, 0.4]])
    seg_case(f, "segment/one_none", [None], [[]])
    seg_case(f, "segment/gap_equal_stays", [0.0, 1800.0], [e1, e1])
    seg_case(f, "segment/gap_above_splits", [0.0, 1800.5], [e1, e1])
    seg_case(f, "segment/gap_int_timestamps", [0, 1801], [e1, e1])
    seg_case(f, "segment/none_times", [None, 5000.0, None, 1e9], [e1, e1, e1, e1])
    seg_case(f, "segment/orthogonal", [0.0, 1.0, 2.0], [e1, e1, e2])
    c = 0.55
    seg_case(f, "segment/sim_equal_stays", [0.0, 1.0], [e1, [c, math.sqrt(1 - c * c)]])
    seg_case(f, "segment/sim_below_splits", [0.0, 1.0], [e1, [0.5499, math.sqrt(1 - 0.5499 ** 2)]])
    seg_case(f, "segment/zero_vector", [0.0, 1.0, 2.0], [[0.0, 0.0], [0.0, 0.0], e1])
    seg_case(f, "segment/zero_threshold_zero_vector", [0.0, 1.0], [[0.0, 0.0], [0.0, 0.0]], sim=0.0)
    seg_case(f, "segment/nan_gap", [0.0, float("nan"), 1e9], [e1, e1, e1])
    seg_case(f, "segment/inf_gap", [0.0, float("inf")], [e1, e1])
    seg_case(f, "segment/inf_minus_inf", [float("inf"), float("inf"), 0.0], [e1, e1, e1])
    seg_case(f, "segment/neg_inf_then_inf", [float("-inf"), float("inf")], [e1, e1])
    seg_case(f, "segment/gap_threshold_inf", [0.0, 1e308], [e1, e1], gap=float("inf"))
    seg_case(f, "segment/gap_threshold_nan", [0.0, 1e9], [e1, e1], gap=float("nan"), sim=float("nan"))
    seg_case(f, "segment/nan_embedding", [0.0, 1.0, 2.0], [e1, [float("nan"), 0.0], e1])
    seg_case(f, "segment/short_embedding", [0.0, 1.0, 2.0], [[0.6, 0.8, 0.0], [1.0], [0.0, 0.0, 1.0, 5.0]])
    seg_case(f, "segment/extra_embeddings_ignored", [0.0], [e1, e2, e2])
    seg_case(f, "segment/negative_gap", [100.0, 0.0], [e1, e1])
    seg_case(f, "segment/custom_gap", [0.0, 10.0, 21.0], [e1, e1, e1], gap=10.0)
    seg_case(f, "segment/custom_sim", [0.0, 1.0], [e1, norm([1, 1])], sim=0.7071067811865476)
    seg_case(f, "segment/custom_sim_above", [0.0, 1.0], [e1, norm([1, 1])], sim=0.7071067811865477)
    seg_case(f, "segment/int_args", [0, 1], [[1, 0], [0, 1]], gap=1, sim=0)
    # The centroid is the unit sum of every member, not a running blend.
    a, b = norm([1, 0, 0]), norm([0.6, 0.8, 0])
    seg_case(f, "segment/centroid_is_sum", [0.0, 1.0, 2.0, 3.0], [a, b, b, norm([0.0, 1.0, 0.05])])
    # Generated walks: a drifting direction on the unit circle and times near the gap.
    r = rng("segment/walks")
    for w in range(60):
        dims = r.choice([2, 3, 4, 8])
        n = r.randint(2, 14)
        angle = 0.0
        ts, embs, t = [], [], 1.7e9
        for i in range(n):
            angle += r.choice([0.0, 0.2, 0.5, 0.9, 1.2, 2.0]) * r.random()
            v = [math.cos(angle), math.sin(angle)] + [r.uniform(-0.2, 0.2) for _ in range(dims - 2)]
            embs.append(norm(v))
            t += r.choice([0.0, 1.0, 1799.0, 1800.0, 1800.0001, 1801.0, 5000.0])
            ts.append(None if r.random() < 0.1 else t)
        sim = r.choice([None, 0.55, 0.3, 0.8, 0.95])
        gap = r.choice([None, 1800.0, 600.0])
        seg_case(f, f"segment/walk_{w}", ts, embs, gap, sim)
    # Exact threshold hits: the second turn's similarity to a unit first turn
    # is its first component, so a threshold equal to it keeps the turn.
    for k, x in enumerate([0.55, 0.1, 0.9, 0.3333333333333333, 0.999]):
        v = [x, math.sqrt(1 - x * x)]
        sim = v[0] * 1.0
        seg_case(f, f"segment/at_threshold_{k}", [0.0, 0.0], [[1.0, 0.0], v], sim=sim)
        seg_case(f, f"segment/above_threshold_{k}", [0.0, 0.0], [[1.0, 0.0], v], sim=math.nextafter(sim, 2.0))


# ---------------------------------------------------------------- near duplicates


def best(new, entries, t):
    b = tools.best_near_duplicate(new, entries, t)
    return None if b is None else jdump({"fact_id": b[0], "similarity": b[1]})


def vec_json(v):
    return json.dumps(v, allow_nan=False)


def build_near(f):
    e = [{"id": "a", "embedding": [1.0, 0.0]}, {"id": "b", "embedding": [0.6, 0.8]},
         {"id": "c", "embedding": [0.6, 0.8]}, {"id": "d", "embedding": [0.0, 0.0]},
         {"id": "e", "embedding": [1.0, 0.0, 0.0]}]
    cases = [
        ("identical", [0.6, 0.8], e, 0.99),
        ("first_of_equals", [0.6, 0.8], e[1:], 0.5),
        ("empty_new_zero_threshold", [], e, 0.0),
        ("empty_new_positive", [], e, 1e-300),
        ("zero_vector", [0.0, 0.0], e, 0.0),
        ("zero_vector_positive", [0.0, 0.0], e, 1e-9),
        ("no_entries", [1.0, 0.0], [], 0.0),
        ("length_mismatch", [1.0, 0.0, 0.0], e[:4], 0.1),
        ("negative_threshold", [-1.0, 0.0], e, -1.0),
        ("nan_threshold", [1.0, 0.0], e, float("nan")),
        ("nan_embedding", [float("nan"), 0.0], e, -2.0),
        ("inf_threshold", [1.0, 0.0], e, float("-inf")),
        ("f32_narrowing", [0.1, 0.2, 0.3], [{"id": "x", "embedding": [0.1, 0.2, 0.3]},
                                            {"id": "y", "embedding": [0.30000001, 0.2, 0.1]}], 1.0),
        ("extra_keys_ignored", [1.0], [{"id": "z", "embedding": [2.0], "note": "kept out"}], 1.0),
        ("best_091_095_095", [1.0, 0.0],
         [{"id": "p", "embedding": [0.91, math.sqrt(1 - 0.91 ** 2)]},
          {"id": "q", "embedding": [0.95, math.sqrt(1 - 0.95 ** 2)]},
          {"id": "r", "embedding": [0.95, math.sqrt(1 - 0.95 ** 2)]}], 0.9),
    ]
    r = rng("near/random")
    for k in range(40):
        dims = r.choice([2, 3, 5])
        new = [r.choice([0.0, 1.0, -1.0, r.uniform(-1, 1)]) for _ in range(dims)]
        entries = []
        for j in range(r.randint(0, 6)):
            d = dims if r.random() < 0.9 else dims + 1
            v = [x + r.choice([0.0, 0.0, 0.05, 0.3]) * r.uniform(-1, 1) for x in (new + [0.5])[:d]]
            entries.append({"id": f"f{j % 4}", "embedding": v})
        sims = [cosine(new, x["embedding"]) for x in entries]
        t = r.choice([0.0, 0.5, 0.9, 0.99] + sims)
        cases.append((f"random_{k}", new, entries, t))
    for name, new, entries, t in cases:
        ex = json.dumps(entries)
        f.ok(f"near/{name}", "find_near_duplicate", {"new_embedding": new, "existing_json": ex, "threshold": t},
             tools.first_near_duplicate(new, entries, t))
        if all(math.isfinite(v) for v in new):
            f.ok(f"best/{name}", "find_best_near_duplicate",
                 {"new_embedding_json": vec_json(new), "existing_json": ex, "threshold": t}, best(new, entries, t))
        else:
            # NaN is no JSON number: the text form refuses it.
            f.err(f"best/{name}", "find_best_near_duplicate",
                  {"new_embedding_json": json.dumps(new), "existing_json": ex, "threshold": t},
                  prefix="Invalid new_embedding JSON: ")
    bad = [("not_json", "nope", None), ("not_array", "{}", None),
           ("missing_id", '[{"embedding":[1]}]', "missing field `id`"),
           ("missing_embedding", '[{"id":"a"}]', "missing field `embedding`"),
           ("duplicate_id", '[{"id":"a","id":"b","embedding":[1]}]', "duplicate field `id`"),
           ("bad_embedding", '[{"id":"a","embedding":"x"}]', None), ("id_number", '[{"id":1,"embedding":[1]}]', None)]
    for name, text, part in bad:
        f.err(f"near_error/{name}", "find_near_duplicate", {"new_embedding": [1.0], "existing_json": text,
                                                            "threshold": 0.5},
              prefix="Invalid JSON: ", contains=[part] if part else ())
        f.err(f"best_error/{name}", "find_best_near_duplicate",
              {"new_embedding_json": "[1.0]", "existing_json": text, "threshold": 0.5},
              prefix="Invalid existing JSON: ", contains=[part] if part else ())
    for name, text in [("not_json", "[1,"), ("object", "{}"), ("strings", '["a"]'), ("empty", "")]:
        f.err(f"best_error/new_{name}", "find_best_near_duplicate",
              {"new_embedding_json": text, "existing_json": "nope", "threshold": 0.5},
              prefix="Invalid new_embedding JSON: ")


# ---------------------------------------------------------------- clustering


def cluster(cands, t):
    return jdump(tools.cluster_facts(cands, t))


def cand(id_, emb, decay=0.5, created=0, text="t", importance=0.5, **extra):
    d = {"id": id_, "text": text, "embedding": emb, "importance": importance, "decay_score": decay,
         "created_at": created}
    d.update(extra)
    return d


def cand_json(cs):
    return json.dumps(cs, allow_nan=False)


def build_cluster(f):
    x, y = [1.0, 0.0], [0.0, 1.0]
    d45 = [0.7071067811865476, 0.7071067811865476]
    tables = [
        ("empty", [], 0.9),
        ("single", [cand("a", x)], 0.9),
        ("seed_only", [cand("A", x), cand("B", [0.8, 0.6]), cand("C", [0.28, 0.96])], 0.75),
        ("longer_text_wins", [cand("a", x, text="short"), cand("b", x, text="much longer")], 0.9),
        ("bytes_not_chars", [cand("a", x, text="\u00e9\u00e9"), cand("b", x, text="abc")], 0.9),
        ("equal_keeps_first", [cand("a", x, text="ab"), cand("b", x, text="cd")], 0.9),
        ("decay_first", [cand("a", x, decay=0.4, created=9, text="long text"), cand("b", x, decay=0.5)], 0.9),
        ("created_second", [cand("a", x, created=5), cand("b", x, created=6), cand("c", x, created=-7)], 0.9),
        ("same_ids", [cand("a", x), cand("a", x, decay=0.9), cand("b", x)], 0.9),
        ("threshold_exact", [cand("a", x), cand("b", d45)], 0.7071067811865476),
        ("threshold_above", [cand("a", x), cand("b", d45)], 0.7071067811865477),
        ("orthogonal", [cand("a", x), cand("b", y), cand("c", x), cand("d", y)], 0.5),
        ("zero_vectors", [cand("a", [0.0, 0.0]), cand("b", [0.0, 0.0])], 0.0),
        ("zero_vectors_positive", [cand("a", [0.0, 0.0]), cand("b", [0.0, 0.0])], 0.01),
        ("mismatched_lengths", [cand("a", x), cand("b", [1.0, 0.0, 0.0])], 0.0),
        ("nan_threshold", [cand("a", x), cand("b", x)], float("nan")),
        ("negative_threshold", [cand("a", x), cand("b", [-1.0, 0.0]), cand("c", [0.0, 0.0])], -1.0),
        ("version_optional", [cand("a", x, version=3), cand("b", x, version=None)], 0.9),
        ("big_created", [cand("a", x, created=-9223372036854775808), cand("b", x, created=9223372036854775807)], 0.9),
    ]
    r = rng("cluster/random")
    for k in range(50):
        n = r.randint(1, 9)
        dirs = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.8, 0.0], [0.0, 0.6, 0.8]]
        cs = []
        for j in range(n):
            base = r.choice(dirs)
            emb = [v + r.choice([0.0, 0.0, 0.02, 0.2]) * r.uniform(-1, 1) for v in base]
            cs.append(cand(f"c{j}", emb, decay=r.choice([0.1, 0.5, 0.5, 0.9]), created=r.choice([1, 2, 2]),
                           text=r.choice(["a", "bb", "\u00e9", "ccc"])))
        cluster_t = r.choice([0.5, 0.8, 0.95, 0.99])
        tables.append((f"random_{k}", cs, cluster_t))
    for name, cs, t in tables:
        f.ok(f"cluster/{name}", "cluster_facts", {"candidates_json": cand_json(cs), "threshold": t}, cluster(cs, t))
    base = '{"id":"a","text":"t","embedding":[1],"importance":0.5,"decay_score":0.5,"created_at":1}'
    bad = [("not_json", "[", None), ("object", "{}", None),
           ("missing_text", '[{"id":"a","embedding":[1],"importance":0.5,"decay_score":0.5,"created_at":1}]',
            "missing field `text`"),
           ("missing_created", '[{"id":"a","text":"t","embedding":[1],"importance":0.5,"decay_score":0.5}]',
            "missing field `created_at`"),
           ("duplicate", "[" + base[:-1] + ',"id":"b"}]', "duplicate field `id`"),
           ("created_float", "[" + base.replace('"created_at":1', '"created_at":1.5') + "]", None),
           ("version_negative", "[" + base[:-1] + ',"version":-1}]', None),
           ("version_too_big", "[" + base[:-1] + ',"version":4294967296}]', None)]
    for name, text, part in bad:
        f.err(f"cluster_error/{name}", "cluster_facts", {"candidates_json": text, "threshold": 0.5},
              prefix="Invalid candidates JSON: ", contains=[part] if part else ())
    f.ok("cluster/version_max", "cluster_facts", {"candidates_json": "[" + base[:-1] + ',"version":4294967295}]',
                                                   "threshold": 0.5}, '[{"representative":"a","duplicates":[]}]')


def build_supersede(f):
    nan, inf = float("nan"), float("inf")
    vals = [0.0, -0.0, 0.5, 0.49999999999999994, 1.0, -1.0, nan, inf, -inf, 5e-324]
    for i, a in enumerate(vals):
        for j, b in enumerate(vals):
            want = False if (math.isnan(a) or math.isnan(b)) else a >= b
            f.ok(f"supersede/{i}_{j}", "should_supersede", {"new_importance": a, "existing_importance": b}, want)
    f.ok("supersede/ints", "should_supersede", {"new_importance": 1, "existing_importance": 1}, True)


def build_conversions(f):
    # Argument conversion: the class is fixed, the wording is the host's.
    for id_, fn, args, kind in [
            ("pin_intent_none", "classify_pin_intent", {"text": None}, "TypeError"),
            ("pin_intent_bytes", "classify_pin_intent", {"text": b"pin this"}, "TypeError"),
            ("segment_str_timestamps", "segment_sessions", {"timestamps": "0", "embeddings": [[1.0]]}, "TypeError"),
            ("segment_str_element", "segment_sessions", {"timestamps": ["0"], "embeddings": [[1.0]]}, "TypeError"),
            ("near_str_embedding", "find_near_duplicate", {"new_embedding": "[1.0]", "existing_json": "[]",
                                                           "threshold": 0.5}, "TypeError"),
            ("best_list_embedding", "find_best_near_duplicate", {"new_embedding_json": [1.0], "existing_json": "[]",
                                                                 "threshold": 0.5}, "TypeError"),
            ("cluster_str_threshold", "cluster_facts", {"candidates_json": "[]", "threshold": "0.5"}, "TypeError"),
            ("supersede_str", "should_supersede", {"new_importance": "1", "existing_importance": 0.5}, "TypeError"),
            ("supersede_missing", "should_supersede", {"new_importance": 1.0}, "TypeError")]:
        f.err(f"conversion/{id_}", fn, args, type_=kind)
    f.ok("conversion/segment_defaults", "segment_sessions", {"timestamps": [0.0, 1800.0, 3601.0],
                                                             "embeddings": [[1.0], [0.55], [0.5499]]},
         tools.segment_sessions([0.0, 1800.0, 3601.0], [[1.0], [0.55], [0.5499]]))


def build(f):
    build_conversions(f)
    build_pin_intent(f)
    build_segmentation(f)
    build_near(f)
    build_cluster(f)
    build_supersede(f)
