"""Near duplicates, clustering and supersession: the rule's literals, the
error messages, and the plain-Python references of the cosine (32-bit
values, 64-bit sums in index order, in rerank_reference.py) and of the
greedy clustering (tools_reference.py) compared on generated candidate
sets."""
import json
import math
import random

import pytest

import kelvane_core as kc
from conftest import tie_thresholds
from memory_probe import call_growth, plain_memory
from rerank_reference import cosine, f32
from tools_reference import best_near_duplicate as ref_best
from tools_reference import cluster_facts as ref_clusters
from tools_reference import first_near_duplicate as ref_first


def entries(*embeddings):
    return [{"id": f"f{k}", "embedding": e} for k, e in enumerate(embeddings)]


def candidate(id, embedding, decay=0.5, created=0, text="t", **extra):
    return {"id": id, "text": text, "embedding": embedding, "importance": 0.5, "decay_score": decay,
            "created_at": created, **extra}


def best(new, existing, t):
    out = kc.find_best_near_duplicate(json.dumps(new), json.dumps(existing), t)
    return None if out is None else json.loads(out)


def clusters(candidates, t):
    return json.loads(kc.cluster_facts(json.dumps(candidates), t))


# ---- cosine similarity, through the finders ---------------------------------------

THIRD = 1 / 3
ONE = "one up to rounding"


@pytest.mark.parametrize(
    "a,b,expected",
    [
        ([0.6, 0.8], [0.6, 0.8], ONE),  # identical: 1 up to rounding
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], ONE),
        ([1.0, 0.0], [0.0, 1.0], 0.0),
        ([1.0, 0.0], [-1.0, 0.0], -1.0),
        ([0.0, 0.0], [1.0, 1.0], 0.0),  # an all-zero vector
        ([1.0, 1.0], [0.0, 0.0], 0.0),
        ([], [], 0.0),
        ([1.0], [1.0, 0.0], 0.0),  # lengths differ
        ([THIRD, 0.1], [0.1, THIRD], None),  # 32-bit narrowing shows in the value
        ([1e-30, 0.0], [1e-30, 0.0], 1.0),
        ([1e-46, 0.0], [1.0, 0.0], 0.0),  # narrows to zero
        ([1e39, 1.0], [1.0, 1.0], math.nan),  # narrows to infinity: inf / inf
        ([3e38, 3e38], [1.0, 1.0], None),
    ],
)
def test_cosine(a, b, expected):
    ref = cosine(a, b)
    if expected == ONE:
        assert ref == pytest.approx(1.0, abs=1e-12)
    elif expected is not None:
        assert ref == expected or (math.isnan(ref) and math.isnan(expected))
    got = best(a, entries(b), -math.inf)
    if math.isnan(ref):
        assert got is None  # NaN never matches, not even -inf
        assert kc.find_near_duplicate(a, json.dumps(entries(b)), -math.inf) is None
    else:
        assert got == {"fact_id": "f0", "similarity": ref}
        assert kc.find_near_duplicate(a, json.dumps(entries(b)), ref) == "f0"
        assert kc.find_near_duplicate(a, json.dumps(entries(b)), math.nextafter(ref, math.inf)) is None


def test_identical_vectors_are_one_up_to_rounding():
    v = [0.3, -0.2, 0.9, 0.01]
    assert best(v, entries(v), 0.0)["similarity"] == pytest.approx(1.0, abs=1e-12)


def test_empty_new_embedding_at_threshold_zero():
    existing = entries([1.0, 0.0], [0.0, 1.0])
    assert kc.find_near_duplicate([], json.dumps(existing), 0.0) == "f0"
    assert kc.find_best_near_duplicate("[]", json.dumps(existing), 0.0) == '{"fact_id":"f0","similarity":0.0}'
    assert kc.find_near_duplicate([], json.dumps(existing), 1e-9) is None
    assert kc.find_best_near_duplicate("[]", json.dumps(existing), 1e-9) is None


def test_first_versus_best():
    # similarities about 0.91, 0.95, 0.95 with threshold 0.9
    def at(c):
        return [c, math.sqrt(1 - c * c)]

    existing = entries(at(0.91), at(0.95), at(0.95))
    assert kc.find_near_duplicate([1.0, 0.0], json.dumps(existing), 0.9) == "f0"
    got = best([1.0, 0.0], existing, 0.9)
    assert got == {"fact_id": "f1", "similarity": cosine([1.0, 0.0], at(0.95))}
    assert best([1.0, 0.0], existing, 0.96) is None
    assert kc.find_near_duplicate([1.0, 0.0], json.dumps(existing), 0.96) is None
    assert kc.find_near_duplicate([1.0, 0.0], "[]", -1.0) is None
    assert best([1.0, 0.0], [], -1.0) is None


def test_best_result_is_written_compactly():
    out = kc.find_best_near_duplicate("[1, 0]", '[{"id": "caf\\u00e9\\"x", "embedding": [2, 0]}]', 0.5)
    assert out == '{"fact_id":"caf\u00e9\\"x","similarity":1.0}'


# ---- clustering -------------------------------------------------------------------

A, B, C = [1.0, 0.0], [math.cos(0.5), math.sin(0.5)], [math.cos(1.0), math.sin(1.0)]


@pytest.mark.parametrize(
    "candidates,threshold,expected",
    [
        ([], 0.5, []),
        ([candidate("a", A)], 0.99, [{"representative": "a", "duplicates": []}]),
        # B is close to A (cos 0.5 = 0.878), C close to B but not to A (cos 1 = 0.54): seeds only
        ([candidate("a", A), candidate("b", B), candidate("c", C)], 0.8,
         [{"representative": "a", "duplicates": ["b"]}, {"representative": "c", "duplicates": []}]),
        # representative: larger decay_score first ...
        ([candidate("a", A, decay=0.2), candidate("b", A, decay=0.9), candidate("c", A, decay=0.5)], 0.9,
         [{"representative": "b", "duplicates": ["a", "c"]}]),
        # ... then larger created_at ...
        ([candidate("a", A, created=5), candidate("b", A, created=7), candidate("c", A, created=-1)], 0.9,
         [{"representative": "b", "duplicates": ["a", "c"]}]),
        # ... then the longer text in bytes (é is two bytes, so "é" beats "e" but not "ee" and "é" ties "ee")
        ([candidate("a", A, text="e"), candidate("b", A, text="\u00e9")], 0.9,
         [{"representative": "b", "duplicates": ["a"]}]),
        ([candidate("a", A, text="ee"), candidate("b", A, text="\u00e9")], 0.9,
         [{"representative": "a", "duplicates": ["b"]}]),
        ([candidate("a", A, text="x" * 3), candidate("b", A, text="x" * 9), candidate("c", A, text="x" * 9)], 0.9,
         [{"representative": "b", "duplicates": ["a", "c"]}]),
        # equal on every key keeps the earlier member
        ([candidate("a", A), candidate("b", A)], 0.9, [{"representative": "a", "duplicates": ["b"]}]),
        # a member sharing the representative's id is not listed
        ([candidate("x", A), candidate("y", A), candidate("x", A, decay=0.1)], 0.9,
         [{"representative": "x", "duplicates": ["y"]}]),
        ([candidate("x", A, decay=1.0), candidate("x", A)], 0.9, [{"representative": "x", "duplicates": []}]),
        # different lengths and empty embeddings have similarity 0
        ([candidate("a", [1.0]), candidate("b", [1.0, 0.0]), candidate("c", []), candidate("d", [])], 0.0,
         [{"representative": "a", "duplicates": ["b", "c", "d"]}]),
        ([candidate("a", [1.0]), candidate("b", [1.0, 0.0]), candidate("c", []), candidate("d", [1.0])], 0.5,
         [{"representative": "a", "duplicates": ["d"]}, {"representative": "b", "duplicates": []},
          {"representative": "c", "duplicates": []}]),
        # a vector of another length is at similarity 0 from every seed: at a threshold <= 0 it joins
        # the first one, above 0 it is a seed of its own, which a later opposite vector never joins
        ([candidate("x", [1.0, 0.0, 0.0]), candidate("y", [1.0, 0.0]), candidate("x2", [1.0, 0.0, 0.0]),
          candidate("x3", [1.0, 0.0, 0.0]), candidate("z", [-1.0, 0.0, 0.0])], -0.5,
         [{"representative": "x", "duplicates": ["y", "x2", "x3"]}, {"representative": "z", "duplicates": []}]),
        ([candidate("x", [1.0, 0.0, 0.0]), candidate("y", [1.0, 0.0]), candidate("x2", [1.0, 0.0, 0.0]),
          candidate("x3", [1.0, 0.0, 0.0]), candidate("z", [-1.0, 0.0, 0.0])], 0.5,
         [{"representative": "x", "duplicates": ["x2", "x3"]}, {"representative": "y", "duplicates": []},
          {"representative": "z", "duplicates": []}]),
        # zero vectors never match a positive threshold, even each other
        ([candidate("a", [0.0, 0.0]), candidate("b", [0.0, 0.0])], 0.1,
         [{"representative": "a", "duplicates": []}, {"representative": "b", "duplicates": []}]),
        # an infinite component makes NaN similarities, which never match
        ([candidate("a", [1e39, 1.0]), candidate("b", [1e39, 1.0])], -math.inf,
         [{"representative": "a", "duplicates": []}, {"representative": "b", "duplicates": []}]),
        # version and unknown members are read and ignored
        ([candidate("a", A, version=3, extra={"x": 1}), candidate("b", A, version=None)], 0.9,
         [{"representative": "a", "duplicates": ["b"]}]),
    ],
)
def test_cluster_cases(candidates, threshold, expected):
    assert clusters(candidates, threshold) == expected
    assert ref_clusters(candidates, threshold) == expected


def test_cluster_output_text():
    got = kc.cluster_facts(json.dumps([candidate("a", A), candidate("b", A)]), 0.5)
    assert got == '[{"representative":"a","duplicates":["b"]}]'
    assert kc.cluster_facts("[]", 0.5) == "[]"
    assert kc.cluster_facts(" [ ] ", 0.5) == "[]"


def test_greedy_seeds_beyond_one_block():
    # Many distinct seeds, then members that match only a late seed: the
    # first matching seed in creation order wins, wherever it is.
    dims = 12
    axes = [[1.0 if k == j else 0.0 for k in range(dims)] for j in range(dims)]
    cands = [candidate(f"s{j}", axes[j]) for j in range(dims)]
    mixed = [0.0] * dims
    mixed[10], mixed[11] = 1.0, 1.0  # cos 0.707 with seeds 10 and 11
    cands += [candidate("m", mixed), candidate("n", axes[11])]
    assert clusters(cands, 0.7) == ref_clusters(cands, 0.7)
    got = clusters(cands, 0.7)
    assert got[10] == {"representative": "s10", "duplicates": ["m"]}
    assert got[11] == {"representative": "s11", "duplicates": ["n"]}


def generated_candidates(rng, count, dims):
    centers = [[rng.gauss(0, 1) for _ in range(dims)] for _ in range(25)]
    out = []
    for k in range(count):
        center = rng.choice(centers)
        spread = rng.choice([0.2, 0.5, 0.8])
        e = [f32(x + rng.gauss(0, spread)) for x in center]
        r = rng.random()
        if r < 0.01:
            e = [0.0] * dims
        elif r < 0.02:
            e = e[:-1]
        out.append(candidate(
            f"c{k % (count - 3)}", e, decay=rng.choice([0.1, 0.5, 0.9, 0.5]), created=rng.choice([1, 2, 3]),
            text="x" * rng.randint(0, 4), version=rng.choice([None, 1])))
    return out


@pytest.mark.parametrize("seed", range(3))
def test_generated_candidates_agree_with_the_reference(seed):
    rng = random.Random(seed)
    dims = rng.choice([6, 16, 40])
    cands = generated_candidates(rng, 2000, dims)
    text = json.dumps(cands)
    for t in tie_thresholds(lambda t, trace: ref_clusters(cands, t, trace), (0.3, 0.6)):
        expected = ref_clusters(cands, t)
        assert json.loads(kc.cluster_facts(text, t)) == expected
        assert 1 < len(expected) < len(cands)


@pytest.mark.parametrize("seed", range(3))
def test_seeds_of_other_lengths_agree_with_the_reference_at_thresholds_down_to_zero(seed):
    # One in six embeddings is shorter, longer or empty: each is at
    # similarity 0 from the others, which matches at these thresholds.
    rng = random.Random(200 + seed)
    dims = rng.choice([6, 16])
    cands = generated_candidates(rng, 600, dims)
    for k in range(0, len(cands), 6):
        cands[k]["embedding"] = rng.choice([[], [1.0], cands[k]["embedding"] + [0.5]])
    text = json.dumps(cands)
    for t in (0.0, -0.2, -0.7, -1.0):
        assert json.loads(kc.cluster_facts(text, t)) == ref_clusters(cands, t)


@plain_memory
def test_seeds_of_another_length_take_no_room_for_the_first_ones():
    # One long embedding, then thousands of empty ones: each is a cluster of
    # its own, and the memory used stays near the input's size (room for the
    # long length per seed would be gigabytes).
    setup = """
import json
def candidate(id, embedding):
    return {"id": id, "text": "t", "embedding": embedding, "importance": 0.5, "decay_score": 0.5, "created_at": 0}
text = json.dumps([candidate("long", [0.5] * 100000)] + [candidate(f"e{k}", []) for k in range(4000)])
def shape(out):
    clusters = json.loads(out)
    return len(clusters), all(c["duplicates"] == [] for c in clusters)
"""
    result, growth = call_growth(setup, "shape(kc.cluster_facts(text, 0.5))")
    assert result == "(4001, True)"
    assert growth < 64 << 20


@pytest.mark.parametrize("seed", range(3))
def test_generated_existing_facts_agree_with_the_reference(seed):
    rng = random.Random(100 + seed)
    dims = rng.choice([6, 16, 40])
    existing = [{"id": f"e{k}", "embedding": c["embedding"]} for k, c in
                enumerate(generated_candidates(rng, 1000, dims))]
    text = json.dumps(existing)
    for _ in range(3):
        new = existing[rng.randrange(len(existing))]["embedding"]
        new = [x + rng.gauss(0, 0.05) for x in new]
        s = cosine(new, existing[rng.randrange(len(existing))]["embedding"])
        for t in (s, math.nextafter(s, math.inf), 0.9):
            ref = ref_best(new, existing, t)
            got = best(new, existing, t)
            assert got == (None if ref is None else {"fact_id": ref[0], "similarity": ref[1]})
            assert kc.find_near_duplicate(new, text, t) == ref_first(new, existing, t)


# ---- supersession -----------------------------------------------------------------

@pytest.mark.parametrize(
    "new,existing,expected",
    [
        (0.5, 0.5, True),
        (0.6, 0.5, True),
        (0.4, 0.5, False),
        (0, 0, True),
        (-1.0, 2.0, False),
        (math.nan, 0.5, False),
        (0.5, math.nan, False),
        (math.inf, math.inf, True),
        (math.nextafter(0.5, 0), 0.5, False),
    ],
)
def test_should_supersede(new, existing, expected):
    assert kc.should_supersede(new, existing) is expected
    assert kc.should_supersede(new_importance=new, existing_importance=existing) is expected


# ---- errors -----------------------------------------------------------------------

GOOD = json.dumps(entries([1.0]))


@pytest.mark.parametrize(
    "call,prefix,detail",
    [
        (lambda: kc.find_near_duplicate([1.0], "[", 0.5), "Invalid JSON: ", None),
        (lambda: kc.find_near_duplicate([1.0], "{}", 0.5), "Invalid JSON: ", None),
        (lambda: kc.find_near_duplicate([1.0], '[{"embedding": [1]}]', 0.5), "Invalid JSON: ", "missing field `id`"),
        (lambda: kc.find_near_duplicate([1.0], '[{"id": "a"}]', 0.5), "Invalid JSON: ", "missing field `embedding`"),
        (lambda: kc.find_near_duplicate([1.0], '[{"id": "a", "id": "b", "embedding": []}]', 0.5),
         "Invalid JSON: ", "duplicate field `id`"),
        (lambda: kc.find_near_duplicate([1.0], '[{"id": "a", "embedding": ["1"]}]', 0.5), "Invalid JSON: ", None),
        (lambda: kc.find_near_duplicate([1.0], '[{"id": 1, "embedding": []}]', 0.5), "Invalid JSON: ", None),
        (lambda: kc.find_near_duplicate([1.0], GOOD + " x", 0.5), "Invalid JSON: ", None),
        (lambda: kc.find_best_near_duplicate("[1, null]", GOOD, 0.5), "Invalid new_embedding JSON: ", None),
        (lambda: kc.find_best_near_duplicate('{"a": 1}', GOOD, 0.5), "Invalid new_embedding JSON: ", None),
        (lambda: kc.find_best_near_duplicate("", GOOD, 0.5), "Invalid new_embedding JSON: ", None),
        # the embedding is checked before the existing facts
        (lambda: kc.find_best_near_duplicate("[", "[", 0.5), "Invalid new_embedding JSON: ", None),
        (lambda: kc.find_best_near_duplicate("[1]", "[", 0.5), "Invalid existing JSON: ", None),
        (lambda: kc.find_best_near_duplicate("[1]", '[{"id": "a", "embedding": [], "embedding": []}]', 0.5),
         "Invalid existing JSON: ", "duplicate field `embedding`"),
        (lambda: kc.cluster_facts("nope", 0.5), "Invalid candidates JSON: ", None),
        (lambda: kc.cluster_facts('{"id": "a"}', 0.5), "Invalid candidates JSON: ", None),
        *[(lambda f=f: kc.cluster_facts(json.dumps([{k: v for k, v in candidate("a", A).items() if k != f}]), 0.5),
           "Invalid candidates JSON: ", f"missing field `{f}`")
          for f in ("id", "text", "embedding", "importance", "decay_score", "created_at")],
        (lambda: kc.cluster_facts(json.dumps([candidate("a", A, created=1.5)]), 0.5), "Invalid candidates JSON: ",
         None),
        (lambda: kc.cluster_facts(json.dumps([candidate("a", A, version=-1)]), 0.5), "Invalid candidates JSON: ",
         None),
        (lambda: kc.cluster_facts(json.dumps([candidate("a", A, version=2 ** 32)]), 0.5),
         "Invalid candidates JSON: ", None),
        (lambda: kc.cluster_facts('[{"id": "a", "text": "", "embedding": [], "importance": 1, "decay_score": 1, '
                                  '"created_at": 1, "created_at": 2}]', 0.5),
         "Invalid candidates JSON: ", "duplicate field `created_at`"),
        (lambda: kc.cluster_facts(json.dumps([candidate("a", A), 5]), 0.5), "Invalid candidates JSON: ", None),
    ],
)
def test_errors(call, prefix, detail):
    with pytest.raises(ValueError) as err:
        call()
    assert err.type is ValueError
    message = str(err.value)
    assert message.startswith(prefix)
    assert len(message) > len(prefix)
    if detail is not None:
        assert detail in message


@pytest.mark.parametrize(
    "call,param",
    [
        (lambda: kc.find_near_duplicate("[1]", GOOD, 0.5), "new_embedding"),
        (lambda: kc.find_near_duplicate([1.0], GOOD, "0.5"), "threshold"),
        (lambda: kc.find_best_near_duplicate([1.0], GOOD, 0.5), "new_embedding_json"),
        (lambda: kc.cluster_facts(b"[]", 0.5), "candidates_json"),
        (lambda: kc.should_supersede(None, 0.5), "new_importance"),
    ],
)
def test_argument_types(call, param):
    with pytest.raises(TypeError, match=param):
        call()
