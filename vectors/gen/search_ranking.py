"""Blind search texts and answers, the reranker, decrypt-and-rerank, the
expansion merge, the recall context and index confirmation."""
import base64
import struct

import rerank_reference
from rerank_reference import SOURCE_WEIGHTS as WEIGHTS
from rerank_reference import cosine, ranks

from .common import F32, Hasher, f32, jdump, jstr, rbytes, rng, ws_trim
from .keys_envelope import seal
from .lsh_codec import lsh_hash, safe_embedding
from .text_indexing import blind_indices

FAMILY = "search_ranking"


def gql(lines):
    return "\n" + "".join(" " * n + t + "\n" for n, t in lines)


SEARCH_Q = gql([(2, "query SearchByBlindIndex($trapdoors: [String!]!, $owner: Bytes!, $first: Int!) {"),
                (4, "blindIndexes("), (6, "where: { hash_in: $trapdoors, owner: $owner, fact_: { isActive: true } }"),
                (6, "first: $first"), (6, "orderBy: id"), (6, "orderDirection: desc"), (4, ") {"), (6, "id"),
                (6, "fact {"), (8, "id"), (8, "encryptedBlob"), (8, "encryptedEmbedding"), (8, "decayScore"),
                (8, "timestamp"), (8, "createdAt"), (8, "isActive"), (8, "contentFp"), (6, "}"), (4, "}"), (2, "}")])
BROAD_Q = gql([(2, "query BroadenedSearch($owner: Bytes!, $first: Int!) {"), (4, "facts("),
               (6, "where: { owner: $owner, isActive: true }"), (6, "first: $first"), (6, "orderBy: timestamp"),
               (6, "orderDirection: desc"), (4, ") {"), (6, "id"), (6, "encryptedBlob"), (6, "encryptedEmbedding"),
               (6, "decayScore"), (6, "timestamp"), (6, "createdAt"), (6, "isActive"), (6, "contentFp"), (4, "}"),
               (2, "}")])
EXPORT_Q = gql([(2, "query ExportFacts($owner: Bytes!, $first: Int!, $skip: Int!) {"), (4, "facts("),
                (6, "where: { owner: $owner, isActive: true }"), (6, "first: $first"), (6, "skip: $skip"),
                (6, "orderBy: timestamp"), (6, "orderDirection: desc"), (4, ") {"), (6, "id"), (6, "encryptedBlob"),
                (6, "encryptedEmbedding"), (6, "decayScore"), (6, "timestamp"), (6, "createdAt"), (6, "isActive"),
                (4, "}"), (2, "}")])
CONFIRM_Q = gql([(2, "query ConfirmIndexed($id: ID!) {"), (4, "fact(id: $id) {"), (6, "id"), (6, "isActive"),
                 (6, "blockNumber"), (4, "}"), (2, "}")])
assert (len(SEARCH_Q), len(BROAD_Q), len(EXPORT_Q), len(CONFIRM_Q)) == (444, 339, 350, 108)

SF_KEYS = ["id", "encryptedBlob", "encryptedEmbedding", "decayScore", "timestamp", "createdAt", "isActive", "contentFp"]


def sf_out(fact):
    return {k: fact.get(k) for k in SF_KEYS}


def parse_search(data):
    out, seen = [], set()
    for entry in data.get("blindIndexes") or []:
        fact = entry.get("fact")
        if fact is None or fact.get("isActive") is False:
            continue
        if fact["id"] in seen:
            continue
        seen.add(fact["id"])
        out.append(sf_out(fact))
    return jdump(out)


def parse_broad(data):
    return jdump([sf_out(x) for x in (data.get("facts") or []) if x.get("isActive") is not False])


HEXD = set("0123456789abcdefABCDEF")


def hex_to_b64(h):
    if len(h) >= 2 and h.startswith("0x"):
        h = h[2:]
    if len(h) % 2 or any(c not in HEXD for c in h):
        return None
    return base64.b64encode(bytes.fromhex(h)).decode()


# ------------------------------------------------------------ reranker oracle


def rerank(query, qemb, cands, top_k, apply_weights):
    """cands: dicts with id, text, embedding, timestamp, source."""
    return jdump(rerank_reference.rerank(query, qemb, cands, top_k, apply_weights))


def lossy_source(s):
    t = "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in ws_trim(s)).replace(" ", "-").replace("_", "-")
    return t if t in ("user", "user-inferred", "assistant", "external", "derived") else "user-inferred"


# ------------------------------------------------------------ recall

def civil(days):
    z = days + 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return y + (m <= 2), m, d


def days_from_civil(y, m, d):
    y -= m <= 2
    era = (y if y >= 0 else y - 399) // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


LAST_DAY = days_from_civil(262142, 12, 31)


def memory_date(secs):
    if secs <= 0:
        return ""
    days = secs // 86400
    if days > LAST_DAY:
        return ""
    y, m, d = civil(days)
    assert y <= 9999, "dates past 9999 are printed in the implementer's form"
    return f"{y:04d}-{m:02d}-{d:02d}"


def header(now):
    try:
        date = memory_date(now)
    except AssertionError:
        raise
    return ("## Relevant memories from Kelvane\nThe current date is " + date + ". Each memory is tagged with the date "
            "it was recorded. When the question involves timing or duration, reason carefully about the dates and "
            "compute differences precisely.\n")


def recall(items, now):
    """items: list of dicts, or None for an unreadable list."""
    h = header(now)
    if not items:
        return h
    lines = []
    for it in items:
        cat, text, ts = it.get("category", ""), it.get("text", ""), it.get("created_at", 0)
        d = memory_date(ts)
        lines.append(f"- [{cat}] ({d}) {text}" if d else f"- [{cat}] {text}")
    return h + "\n".join(lines)


def check_literals():
    """The oracles reproduce the worked examples of the rules."""
    assert cosine([1.0, 2.0], [2.0, 4.0]) == 0.9999999999999998
    assert cosine([1.0, 0.0], [2.0, 0.0]) == 1.0 and cosine([1.0, 0.0], [0.0, 1.0]) == 0.0
    assert ranks([0.9, 0.5, 0.5, 0.1]) == [1, 2, 2, 4]
    assert hex_to_b64("0x48656c6c6f") == "SGVsbG8=" and hex_to_b64("0x") == "" and hex_to_b64("0X48") is None
    assert memory_date(1705276800) == "2024-01-15" and memory_date(86400) == "1970-01-02"
    assert memory_date(86399) == "1970-01-01" and memory_date(0) == "" and memory_date(-5) == ""
    assert recall([{"category": "preference", "text": "Likes tea", "created_at": 1705276800}], 0).endswith(
        "\n- [preference] (2024-01-15) Likes tea")
    assert "The current date is ." in header(0)
    assert lossy_source("ASSISTANT") == "assistant" and WEIGHTS[lossy_source("nothing")] == 0.95
    x, y = fact(1, id="X"), fact(2, id="Y")
    assert merge([[x], [x], [y]], 60.0) == jdump([sf_out(x), sf_out(y)])


def build(f):
    check_literals()
    build_queries(f)
    build_trapdoors(f)
    build_parsers(f)
    build_reranker(f)
    build_decrypt_rerank(f)
    build_merge(f)
    build_recall(f)
    build_confirm(f)
    build_more(f)
    build_mutations(f)


def build_queries(f):
    for fn, text in (("get_search_query", SEARCH_Q), ("get_broadened_search_query", BROAD_Q),
                     ("get_export_query", EXPORT_Q), ("confirm_indexed_query", CONFIRM_Q)):
        f.ok(f"query/{fn}", fn, {}, text)
    f.ok("confirm/default_poll_ms", "confirm_indexed_default_poll_ms", {}, 1000)
    f.ok("confirm/default_timeout_ms", "confirm_indexed_default_timeout_ms", {}, 30000)
    f.ok("rerank/legacy_fallback_weight", "legacy_claim_fallback_weight", {}, 0.85)


def build_trapdoors(f):
    r = rng("trapdoors")
    h = Hasher(rbytes(r, 32), 6, 5, 12)
    queries = ["What coffee does the user prefer?", "", "a", "running meetings", "Café ÜBER straße", "cats cats CATS",
               "2024 budget review", "ΟΔΟΣ", "x y z"]
    embs = []
    for i, q in enumerate(queries):
        e = [r.uniform(-1, 1) for _ in range(6)]
        while not safe_embedding(h, [f32(x) for x in e]):
            e = [r.uniform(-1, 1) for _ in range(6)]
        embs.append(e)
        f.ok(f"trapdoors/{i}", "generate_search_trapdoors", {"query": q, "query_embedding": e, "lsh_hasher": h},
             blind_indices(q) + lsh_hash(h, [f32(x) for x in e]))
    # Narrowing to single precision on entry: 0.1 is not 0.1 in binary32.
    e = [0.1, -0.2, 0.3, 1 / 3, -1e-3, 2.0]
    if safe_embedding(h, [f32(x) for x in e]):
        f.ok("trapdoors/narrowed", "generate_search_trapdoors", {"query": "q", "query_embedding": e, "lsh_hasher": h},
             lsh_hash(h, [f32(x) for x in e]))
    f.ok("trapdoors/zero_embedding", "generate_search_trapdoors",
         {"query": "zero vector", "query_embedding": [0.0] * 6, "lsh_hasher": h},
         blind_indices("zero vector") + lsh_hash(h, [0.0] * 6))
    for n in (0, 5, 7):
        f.err(f"trapdoors/dims_{n}", "generate_search_trapdoors",
              {"query": "q", "query_embedding": [0.5] * n, "lsh_hasher": h},
              f"LSH error: embedding dimension mismatch: expected 6, got {n}")
    for n in (1, 2, 4):
        qs, es = queries[:n], embs[:n]
        f.ok(f"expansion/{n}", "generate_expansion_trapdoors", {"queries": qs, "embeddings": es, "lsh_hasher": h},
             [blind_indices(q) + lsh_hash(h, [f32(x) for x in e]) for q, e in zip(qs, es)])
    f.ok("expansion/empty", "generate_expansion_trapdoors", {"queries": [], "embeddings": [], "lsh_hasher": h}, [])
    for nq, ne in ((2, 3), (3, 2), (0, 1), (1, 0)):
        f.err(f"expansion/mismatch_{nq}_{ne}", "generate_expansion_trapdoors",
              {"queries": ["q"] * nq, "embeddings": [[0.5] * 7] * ne, "lsh_hasher": h},
              f"invalid input: queries.len() ({nq}) != query_embeddings.len() ({ne})")
    f.err("expansion/second_pair_fails", "generate_expansion_trapdoors",
          {"queries": ["a", "b", "c"], "embeddings": [embs[0], [0.5] * 3, [0.5] * 2], "lsh_hasher": h},
          "LSH error: embedding dimension mismatch: expected 6, got 3")


def fact(i, **over):
    d = {"id": f"fact-{i}", "encryptedBlob": f"0x{i:04x}", "encryptedEmbedding": None, "decayScore": "0.8",
         "timestamp": "1700000000", "createdAt": "1700000001", "isActive": True, "contentFp": f"fp{i}"}
    d.update(over)
    return d


def build_parsers(f):
    def entry(i, fct):
        return {"id": f"entry-{i}", "fact": fct}
    searches = {
        "one": {"blindIndexes": [entry(0, fact(1))]},
        "dedup_three_trapdoors": {"blindIndexes": [entry(0, fact(1)), entry(1, fact(2)), entry(2, fact(1)),
                                                   entry(3, fact(3)), entry(4, fact(1, timestamp="other"))]},
        "inactive_dropped": {"blindIndexes": [entry(0, fact(1, isActive=False)), entry(1, fact(2))]},
        "inactive_then_active_same_id": {"blindIndexes": [entry(0, fact(1, isActive=False)),
                                                          entry(1, fact(1, contentFp="second"))]},
        "active_null_kept": {"blindIndexes": [entry(0, fact(1, isActive=None))]},
        "active_missing_kept": {"blindIndexes": [entry(0, {k: v for k, v in fact(1).items() if k != "isActive"})]},
        "fact_null_skipped": {"blindIndexes": [entry(0, None), entry(1, fact(2))]},
        "fact_missing_skipped": {"blindIndexes": [{"id": "e"}, entry(1, fact(2))]},
        "minimal_fact": {"blindIndexes": [entry(0, {"id": "m", "encryptedBlob": "0x"})]},
        "blind_null": {"blindIndexes": None},
        "blind_empty": {"blindIndexes": []},
        "empty_object": {},
        "unknown_members": {"blindIndexes": [dict(entry(0, dict(fact(1), extra=[1, {"a": 2}])), hash="x")], "x": 1},
        "escapes": {"blindIndexes": [entry(0, fact(1, id="q\"b\\s/\u00e9\n\t\u0001\u2028✓"))]},
        "all_nulls": {"blindIndexes": [entry(0, {"id": "n", "encryptedBlob": "b", "encryptedEmbedding": None,
                                                 "decayScore": None, "timestamp": None, "createdAt": None,
                                                 "isActive": None, "contentFp": None})]},
        "many": {"blindIndexes": [entry(i, fact(i % 7)) for i in range(30)]},
    }
    for name, data in searches.items():
        f.ok(f"parse_search/{name}", "parse_search_response", {"response_json": jdump(data)}, parse_search(data))
    f.ok("parse_search/graphql_envelope", "parse_search_response",
         {"response_json": jdump({"data": searches["one"]})}, "[]")
    f.ok("parse_search/unicode_escapes_in", "parse_search_response",
         {"response_json": '{"blindIndexes":[{"id":"e","fact":{"id":"\\u00e9\\ud83d\\ude00","encryptedBlob":"\\/x"}}]}'},
         jdump([sf_out({"id": "\u00e9\U0001F600", "encryptedBlob": "/x"})]))
    bad = {
        "syntax": "{",
        "not_object": "[]",
        "entry_without_id": jdump({"blindIndexes": [{"fact": fact(1)}]}),
        "fact_without_id": jdump({"blindIndexes": [entry(0, {"encryptedBlob": "x"})]}),
        "fact_without_blob": jdump({"blindIndexes": [entry(0, {"id": "x"})]}),
        "decay_number": jdump({"blindIndexes": [entry(0, fact(1, decayScore=0.5))]}),
        "active_string": jdump({"blindIndexes": [entry(0, fact(1, isActive="true"))]}),
        "duplicate_member": '{"blindIndexes":[{"id":"e","fact":{"id":"a","id":"b","encryptedBlob":"x"}}]}',
        "blind_not_array": jdump({"blindIndexes": {}}),
        "trailing": jdump(searches["one"]) + "x",
        "empty": "",
    }
    for name, text in bad.items():
        f.err(f"parse_search/bad_{name}", "parse_search_response", {"response_json": text},
              prefix="failed to parse search response: ")
    broads = {
        "keeps_duplicates": {"facts": [fact(1), fact(2), fact(1)]},
        "inactive_dropped": {"facts": [fact(1, isActive=False), fact(2, isActive=None), fact(3)]},
        "facts_null": {"facts": None},
        "empty_object": {},
        "escapes": {"facts": [fact(1, timestamp="\u0000\u001f\u007f")]},
    }
    for name, data in broads.items():
        f.ok(f"parse_broadened/{name}", "parse_broadened_response", {"response_json": jdump(data)}, parse_broad(data))
    for name, text in (("syntax", "nope"), ("fact_without_id", jdump({"facts": [{"encryptedBlob": "x"}]})),
                       ("number_blob", jdump({"facts": [fact(1, encryptedBlob=5)]})), ("array", "[]")):
        f.err(f"parse_broadened/bad_{name}", "parse_broadened_response", {"response_json": text},
              prefix="failed to parse broadened response: ")
    for name, h in (("spec_hello", "0x48656c6c6f"), ("no_prefix", "48656c6c6f"), ("prefix_only", "0x"), ("empty", ""),
                    ("upper_digits", "0xABCDEF"), ("one_byte", "0x00"), ("two_bytes", "0xffee"),
                    ("upper_X", "0X48"), ("odd", "0x486"), ("nonhex", "0x4g"), ("double_prefix", "0x0x48"),
                    ("space", "0x48 65"), ("single_char", "0"), ("x_only", "x"), ("long", "0x" + "ab" * 100)):
        f.ok(f"hex_blob/{name}", "hex_blob_to_base64", {"hex_blob": h}, hex_to_b64(h))


def cand(i, text, emb, source="absent", ts=None):
    c = {"id": f"c{i:02d}" if isinstance(i, int) else i, "text": text, "embedding": [F32(x) for x in emb],
         "timestamp": ts if ts is not None else f"2024-01-{(i if isinstance(i, int) else 1) % 28 + 1:02d}"}
    if source != "absent":
        c["source"] = source
    return c


def oracle_cands(cs):
    return [{"id": c["id"], "text": c["text"], "embedding": [float(x) for x in c["embedding"]],
             "timestamp": c["timestamp"], "source": c.get("source")} for c in cs]


def build_reranker(f):
    r = rng("reranker")
    words = ("coffee tea morning dark roast prefers user meeting budget review tuesday project alpha beta "
             "python rust memory agent vault search the and of to in").split()

    def sentence(n):
        return " ".join(r.choice(words) for _ in range(n))

    def emb(d):
        return [f32(r.uniform(-1, 1)) for _ in range(d)]

    sources = ["user", "user-inferred", "assistant", "external", "derived", None, "absent"]
    scenarios = []
    for k in range(40):
        n = r.randint(1, 12)
        dims = r.choice([3, 4, 8])
        cs = [cand(i, sentence(r.randint(0, 14)), emb(dims) if r.random() > 0.1 else emb(dims + 1),
                   r.choice(sources)) for i in range(n)]
        q = sentence(r.randint(1, 5))
        qe = [r.uniform(-1, 1) for _ in range(dims)]
        scenarios.append((f"random_{k}", q, qe, cs, r.choice([0, 1, 3, 5, 100])))
    same = cand("dup-b", "Same text here", [0.5, 0.5, 0.0]), cand("dup-a", "Same text here", [0.5, 0.5, 0.0])
    scenarios += [
        ("no_candidates", "anything", [1.0, 0.0], [], 10),
        ("top_k_zero", "coffee", [1.0, 0.0], [cand(1, "coffee", [1.0, 0.0])], 0),
        ("all_dims_differ", "coffee morning", [1.0, 0.0, 0.0],
         [cand(i, t, [1.0, 0.0]) for i, t in enumerate(["coffee", "morning coffee", "tea", "coffee coffee coffee"])], 10),
        ("empty_query", "", [0.3, 0.4], [cand(i, sentence(4), emb(2)) for i in range(5)], 10),
        ("single_letter_query", "a b c", [0.3, 0.4], [cand(i, sentence(4), emb(2)) for i in range(5)], 10),
        ("identical_candidates_by_id", "same text", [0.5, 0.5, 0.0], list(same), 10),
        ("negative_idf", "coffee", [1.0, 0.0],
         [cand(0, "coffee " * 12, [0.0, 1.0]), cand(1, "coffee tea", [0.0, 1.0]), cand(2, "tea", [0.0, 1.0])], 10),
        ("repeated_query_token", "coffee coffee tea", [1.0, 0.0],
         [cand(0, "coffee tea", [1.0, 0.0]), cand(1, "tea tea", [0.0, 1.0]), cand(2, "coffee", [0.5, 0.5])], 10),
        ("empty_embeddings", "tea", [1.0, 2.0], [cand(0, "tea", []), cand(1, "green tea", [])], 10),
        ("empty_query_embedding", "tea", [], [cand(0, "tea", [1.0]), cand(1, "green tea", [2.0])], 10),
        ("zero_vectors", "tea", [0.0, 0.0], [cand(0, "tea", [0.0, 0.0]), cand(1, "tea", [1.0, 0.0])], 10),
        ("negative_cosine_clamped", "x", [1.0, 0.0], [cand(0, "alpha", [-1.0, 0.0]), cand(1, "beta", [1.0, 0.0])], 10),
        ("unicode_tokens", "ÉCOLE straße", [1.0], [cand(0, "école STRASSE", [1.0]), cand(1, "Straße école école", [0.5]),
                                                   cand(2, "é e", [0.2])], 10),
        ("final_sigma_and_digits", "ΟΔΟΣ 2024", [1.0], [cand(0, "οδος 2024", [1.0]), cand(1, "οδοσ 2024 2024", [1.0])], 10),
        ("apostrophes_split", "don't", [1.0], [cand(0, "don t", [1.0]), cand(1, "dont", [1.0])], 10),
        ("ids_byte_order", "q", [1.0], [cand("b", "x", [1.0]), cand("B", "x", [1.0]), cand("é", "x", [1.0]),
                                        cand("a", "x", [1.0]), cand("ab", "x", [1.0]), cand("", "x", [1.0])], 10),
        ("escaped_texts", "quote", [1.0], [cand(0, 'quote "x" \\ / \n\t\u0001 ✓', [1.0], ts="t\"s")], 10),
    ]
    for name, q, qe, cs, k in scenarios:
        text = jdump(cs)
        oc = oracle_cands(cs)
        f.ok(f"rerank/{name}", "rerank", {"query": q, "query_embedding": qe, "candidates_json": text, "top_k": k},
             rerank(q, qe, oc, k, False))
        for flag in (False, True):
            f.ok(f"rerank_config/{name}_{'weighted' if flag else 'plain'}", "rerank_with_config",
                 {"query": q, "query_embedding": qe, "candidates_json": text, "top_k": k, "apply_source_weights": flag},
                 rerank(q, qe, oc, k, flag))
    bad = {
        "syntax": "[",
        "not_array": "{}",
        "missing_id": jdump([{"text": "t", "embedding": [], "timestamp": ""}]),
        "missing_embedding": jdump([{"id": "i", "text": "t", "timestamp": ""}]),
        "missing_timestamp": jdump([{"id": "i", "text": "t", "embedding": []}]),
        "unknown_source": jdump([{"id": "i", "text": "t", "embedding": [], "timestamp": "", "source": "User"}]),
        "text_number": jdump([{"id": "i", "text": 5, "embedding": [], "timestamp": ""}]),
        "embedding_string": jdump([{"id": "i", "text": "t", "embedding": ["1"], "timestamp": ""}]),
    }
    for name, text in bad.items():
        f.err(f"rerank/bad_{name}", "rerank", {"query": "q", "query_embedding": [1.0], "candidates_json": text,
                                                "top_k": 5})
    f.err("rerank/top_k_negative", "rerank", {"query": "q", "query_embedding": [1.0], "candidates_json": "[]",
                                              "top_k": -1}, type_="OverflowError")
    for s in ["user", "user-inferred", "assistant", "external", "derived", "ASSISTANT", " Derived\n", "User_Inferred",
              "user inferred", "USER-INFERRED", "tool", "", "users", "user--inferred", "\u00a0external\u3000",
              "ext ernal", "ａｓｓｉｓｔａｎｔ"]:
        f.ok(f"source_weight/{s!r}", "source_weight", {"source": s}, WEIGHTS[lossy_source(s)])
    # cosine similarity
    cos_cases = {
        "orthogonal": ([1, 0], [0, 1]), "zeros": ([0, 0], [0, 0]), "lengths_2_3": ([1, 2], [1, 2, 3]),
        "parallel": ([1, 0], [2, 0]), "spec_1_2_2_4": ([1, 2], [2, 4]), "empty": ([], []), "empty_first": ([], [1]),
        "opposite": ([1, 2, 3], [-1, -2, -3]), "one_zero": ([0, 0], [1, 1]), "narrowed": ([0.1, 0.2, 0.3], [0.3, 0.2, 0.1]),
        "large": ([1e20, 1e20], [1e20, -1e19]), "tiny": ([1e-30, 2e-30], [3e-30, 1e-30]),
        "single": ([3.0], [-2.0]), "overflow_to_inf": ([1e39, 1.0], [1.0, 1.0]),
    }
    for i in range(20):
        d = r.randint(1, 16)
        cos_cases[f"random_{i}"] = ([r.uniform(-1, 1) for _ in range(d)], [r.uniform(-1, 1) for _ in range(d)])
    for name, (a, b) in cos_cases.items():
        fa, fb = [f32(float(x)) for x in a], [f32(float(x)) for x in b]
        f.ok(f"cosine/{name}", "cosine_similarity", {"a": a, "b": b}, cosine(fa, fb))
    f.err("cosine/str_refused", "cosine_similarity", {"a": "12", "b": [1, 2]}, type_="TypeError")


def build_decrypt_rerank(f):
    r = rng("decrypt-rerank")
    key = rbytes(r, 32)
    other = rbytes(r, 32)

    def blob(plain: str, k=key):
        return "0x" + seal(plain.encode(), k, rbytes(r, 24)).hex()

    def emb_payload(vals, k=key, extra=b""):
        raw = b"".join(struct.pack("<f", v) for v in vals) + extra
        return base64.b64encode(seal(base64.b64encode(raw), k, rbytes(r, 24))).decode()

    def doc(a, s, t):
        return '{"a":' + jstr(a) + ',"s":' + jstr(s) + ',"t":' + jstr(t) + "}"

    qe = [0.6, -0.2, 0.1, 0.5]
    e1 = [f32(x) for x in (0.5, -0.1, 0.2, 0.4)]
    e2 = [f32(x) for x in (-0.3, 0.9, 0.1, 0.0)]
    e3 = [f32(x) for x in (0.1, 0.1, 0.1, 0.1)]
    facts, cands = [], []

    def add(fid, plain_blob, text_for_rank, emb_text=None, emb_vals=(), ts="2024-05-01", keep=True, **over):
        fct = {"id": fid, "encryptedBlob": plain_blob, "encryptedEmbedding": emb_text, "decayScore": None,
               "timestamp": ts, "createdAt": None, "isActive": True, "contentFp": None}
        fct.update(over)
        facts.append(fct)
        if keep:
            cands.append({"id": fid, "text": text_for_rank, "embedding": list(emb_vals),
                          "timestamp": ts if ts is not None else "", "source": None})

    add("f-doc", blob(doc("agent", "user", "User prefers dark roast coffee")), "User prefers dark roast coffee",
        emb_payload(e1), e1)
    add("f-prose", blob("Plain prose about coffee and tea"), "Plain prose about coffee and tea", emb_payload(e2), e2)
    add("f-array", blob("[1,2]"), "[1,2]", emb_payload(e3), e3)
    add("f-no-emb", blob(doc("a", "s", "coffee without embedding")), "coffee without embedding")
    add("f-null-ts", blob(doc("a", "s", "null timestamp coffee")), "null timestamp coffee", emb_payload(e2), e2, ts=None)
    claim = '{"id":"1","text":"v1 claim coffee","type":"claim","source":"user","created_at":"x"}'
    add("f-v1", blob(claim), claim, emb_payload(e1), e1)
    add("f-t-number", blob('{"t":5,"x":"coffee"}'), '{"t":5,"x":"coffee"}')
    add("f-compact-claim", blob('{"t":"compact claim coffee","c":"fact","cf":0.9,"i":5,"sa":"x"}'),
        "compact claim coffee", emb_payload(e3), e3)
    add("f-upper-hex", "0x" + blob("UPPER hex blob coffee")[2:].upper(), "UPPER hex blob coffee")
    add("f-no-prefix", blob("no prefix blob")[2:], "no prefix blob")
    add("f-trailing-bytes", blob("trailing embedding bytes"), "trailing embedding bytes",
        emb_payload(e2, extra=b"\x01\x02\x03"), e2)
    add("f-emb-other-key", blob("embedding under another key"), "embedding under another key",
        emb_payload(e1, k=other), ())
    add("f-emb-garbage", blob("embedding garbage"), "embedding garbage", "not base64!", ())
    add("f-emb-640", blob("long embedding"), "long embedding", emb_payload([0.25] * 640), [0.25] * 640)
    # skipped: other key, odd hex, not hex, not UTF-8, too short
    add("x-other-key", blob("foreign fact", k=other), None, keep=False)
    add("x-odd-hex", blob("odd")[:-1], None, keep=False)
    add("x-not-hex", "0xzz", None, keep=False)
    add("x-empty", "0x", None, keep=False)
    add("x-not-utf8", "0x" + seal(b"\xff\xfe", key, rbytes(r, 24)).hex(), None, keep=False)
    add("x-short", "0x" + "00" * 39, None, keep=False)
    for top_k in (0, 3, 100):
        f.ok(f"decrypt_rerank/mixed_top{top_k}", "decrypt_and_rerank",
             {"facts_json": jdump(facts), "query": "coffee", "query_embedding": qe, "encryption_key": key,
              "top_k": top_k}, rerank("coffee", qe, cands, top_k, False))
    f.ok("decrypt_rerank/other_query", "decrypt_and_rerank",
         {"facts_json": jdump(facts), "query": "embedding bytes blob", "query_embedding": [1, 0, 0, 0],
          "encryption_key": key, "top_k": 50}, rerank("embedding bytes blob", [1, 0, 0, 0], cands, 50, False))
    f.ok("decrypt_rerank/all_foreign", "decrypt_and_rerank",
         {"facts_json": jdump(facts), "query": "coffee", "query_embedding": qe, "encryption_key": rbytes(r, 32),
          "top_k": 10}, "[]")
    f.ok("decrypt_rerank/empty", "decrypt_and_rerank",
         {"facts_json": "[]", "query": "coffee", "query_embedding": qe, "encryption_key": key, "top_k": 10}, "[]")
    for n in (0, 31, 33):
        f.err(f"decrypt_rerank/key_len_{n}", "decrypt_and_rerank",
              {"facts_json": "not json", "query": "q", "query_embedding": [], "encryption_key": bytes(n), "top_k": 1},
              f"expected 32 bytes, got {n}")
    for name, text in (("syntax", "["), ("object", "{}"), ("missing_blob", '[{"id":"a"}]'),
                       ("number_ts", '[{"id":"a","encryptedBlob":"0x","timestamp":5}]')):
        f.err(f"decrypt_rerank/bad_{name}", "decrypt_and_rerank",
              {"facts_json": text, "query": "q", "query_embedding": [], "encryption_key": key, "top_k": 1},
              prefix="Invalid SubgraphFact array JSON: ")


def merge(sets, k):
    if not sets:
        return "[]"
    if len(sets) == 1:
        return jdump([sf_out(x) for x in sets[0]])
    score, first, order = {}, {}, []
    for s in sets:
        for p, x in enumerate(s):
            if x["id"] not in score:
                score[x["id"]] = 0.0
                first[x["id"]] = x
                order.append(x["id"])
            score[x["id"]] += 1 / ((p + 1) + k)
    ids = sorted(order, key=lambda i: i.encode())
    ids.sort(key=lambda i: -score[i])
    return jdump([sf_out(first[i]) for i in ids])


def build_merge(f):
    r = rng("merge")

    def F(i, tag=""):
        return fact(0, id=f"id-{i}", contentFp=f"copy{tag}")

    sets = {
        "no_sets": [],
        "one_set_kept_as_is": [[F(3), F(1), F(3, "b"), F(2)]],
        "one_empty_set": [[]],
        "dup_with_empty_second": [[F(1), F(1, "b")], []],
        "spec_three_sets": [[F("x")], [F("x")], [F("y")]],
        "first_copy_wins": [[F(1, "a"), F(2)], [F(2, "b"), F(1, "c")]],
        "equal_scores_by_id": [[F("b")], [F("a")], [F("c")]],
        "repeated_in_one_set": [[F(1), F(1), F(2)], [F(2)]],
        "byte_order_ids": [[F("é")], [F("z")], [F("Z")], [F("")]],
    }
    for i in range(12):
        pool = [f"id-{j}" for j in range(r.randint(2, 9))]
        sets[f"random_{i}"] = [[F(r.choice(pool)[3:]) for _ in range(r.randint(0, 7))] for _ in range(r.randint(2, 5))]
    for name, s in sets.items():
        for k in ((60.0, 0.0) if name.startswith("random") else (60.0, 0.0, 1.0, 0.5)):
            f.ok(f"merge/{name}_k{k}", "merge_expansion_results", {"fact_sets_json": jdump(s), "rrf_k": k},
                 merge(s, k))
    f.ok("merge/int_k", "merge_expansion_results", {"fact_sets_json": jdump(sets["first_copy_wins"]), "rrf_k": 60},
         merge(sets["first_copy_wins"], 60.0))
    for name, text in (("syntax", "[["), ("flat", jdump([F(1)])), ("object", "{}"), ("missing_id", '[[{"encryptedBlob":"x"}]]')):
        f.err(f"merge/bad_{name}", "merge_expansion_results", {"fact_sets_json": text, "rrf_k": 60.0},
              prefix="Invalid fact_sets JSON: ")


def build_recall(f):
    for secs in (1, 86399, 86400, 0, -5, 1705276800, 951782400, 951868800, 4102444800, 253402300799, 253402300800 - 86400,
                 -(2 ** 63), 2 ** 63 - 1, 946684799, 946684800, 1709164800, 1709251199):
        try:
            want = memory_date(secs)
        except AssertionError:
            continue
        f.ok(f"date/{secs}", "format_memory_date", {"created_at_unix": secs}, want)
    # beyond year 262142 the date is empty
    first_out = (LAST_DAY + 1) * 86400
    for secs in (first_out, first_out + 1, 2 ** 62, 2 ** 63 - 1):
        f.ok(f"date/beyond_{secs}", "format_memory_date", {"created_at_unix": secs}, "")
    for now in (0, -1, 1, 1705276800, 1717200000):
        f.ok(f"header/{now}", "recall_context_header", {"now_unix": now}, header(now))
    now = 1717200000
    items = {
        "spec_pref": [{"category": "preference", "text": "Likes tea", "created_at": 1705276800}],
        "spec_pref_no_date": [{"category": "preference", "text": "Likes tea", "created_at": 0}],
        "no_category": [{"text": "x", "created_at": 86400}],
        "empty_item": [{}],
        "two": [{"category": "a", "text": "one", "created_at": 1}, {"category": "b", "text": "two"}],
        "negative_date": [{"category": "c", "text": "neg", "created_at": -100}],
        "unknown_member": [{"category": "c", "text": "t", "x": [1, 2], "created_at": 86400 * 365}],
        "newlines_kept": [{"category": "multi\nline", "text": "line1\nline2"}],
        "far_future_empty_date": [{"category": "c", "text": "t", "created_at": 2 ** 63 - 1}],
    }
    for name, its in items.items():
        f.ok(f"recall/{name}", "format_recall_context", {"items_json": jdump(its), "now_unix": now}, recall(its, now))
    for name, text in (("empty_array", "[]"), ("invalid", "not json"), ("fraction", '[{"created_at":1.5}]'),
                       ("null_text", '[{"text":null}]'), ("number_category", '[{"category":5}]'),
                       ("duplicate", '[{"text":"a","text":"b"}]'), ("object", '{"text":"a"}'),
                       ("one_bad_of_two", '[{"text":"a"},{"created_at":"5"}]'), ("empty", "")):
        f.ok(f"recall/unreadable_{name}", "format_recall_context", {"items_json": text, "now_unix": now},
             header(now))
    f.ok("recall/now_zero", "format_recall_context",
         {"items_json": jdump(items["two"]), "now_unix": 0}, recall(items["two"], 0))


def build_confirm(f):
    yes = {
        "wrapped_true": ('{"data":{"fact":{"id":"x","isActive":true,"blockNumber":"5"}}}', True),
        "wrapped_false": ('{"data":{"fact":{"id":"x","isActive":false}}}', False),
        "data_null": ('{"data":null}', False),
        "data_null_with_fact": ('{"data":null,"fact":{"isActive":true}}', False),
        "wrapped_fact_null": ('{"data":{"fact":null}}', False),
        "unwrapped_true": ('{"fact":{"isActive":true}}', True),
        "unwrapped_false": ('{"fact":{"isActive":false}}', False),
        "unwrapped_null": ('{"fact":null}', False),
        "active_missing": ('{"fact":{"id":"x"}}', False),
        "active_string": ('{"fact":{"isActive":"true"}}', False),
        "active_one": ('{"data":{"fact":{"isActive":1}}}', False),
        "extra_members": ('{"errors":[],"data":{"fact":{"isActive":true},"x":1}}', True),
        "data_wins_over_fact": ('{"fact":{"isActive":true},"data":{"fact":{"isActive":false}}}', False),
        "white_space": (' \n{ "fact" : { "isActive" : true } }\n', True),
        "fact_not_object": ('{"fact":true}', False),
    }
    for name, (text, want) in yes.items():
        f.ok(f"confirm/{name}", "confirm_indexed_parse", {"response_json": text}, want)
    for name, text in (("empty", ""), ("garbage", "not json at all"), ("truncated", '{"data":'),
                       ("long_body", "x" * 300), ("long_unicode_body", "é" * 250)):
        f._add(f"confirm/bad_json_{name}", "confirm_indexed_parse", {"response_json": text},
               error={"type": "ValueError", "message_prefix": "confirm_indexed: response is not valid JSON (",
                      "message_suffix": "). Body: " + text[:200]})
    f.err("confirm/wrapped_missing_fact", "confirm_indexed_parse", {"response_json": '{"data":{"x":1}}'},
          "confirm_indexed: wrapped response missing `fact` field under `data`")
    f.err("confirm/wrapped_not_object", "confirm_indexed_parse", {"response_json": '{"data":5}'},
          "confirm_indexed: wrapped response missing `fact` field under `data`")
    for name, text in (("neither", '{"x":1}'), ("empty_object", "{}"), ("array", "[1]"), ("number", "5"),
                       ("null", "null"), ("long", '{"pad":"' + "p" * 300 + '"}'), ("unicode", '{"k":"' + "ü" * 300 + '"}')):
        f.err(f"confirm/shape_{name}", "confirm_indexed_parse", {"response_json": text},
              "confirm_indexed: response did not match either {data:{fact}} or {fact} shape: " + text[:200])


def build_more(f):
    r = rng("ranking-ties")
    # Tie-heavy candidate sets: repeated texts and embeddings under different
    # ids, so the order falls to the byte order of the ids.
    texts = ["coffee", "tea", "coffee tea", "green tea", ""]
    embs = [[1.0, 0.0], [0.0, 1.0], [0.5, 0.5], [-1.0, 0.0], []]
    ids = ["a", "b", "B", "aa", "é", "Z", "0", "a0", "zz", "É", "_", "~"]
    for k in range(20):
        n = r.randint(2, 10)
        pick = r.sample(ids, n)
        cs = [cand(pick[i], r.choice(texts), r.choice(embs)) for i in range(n)]
        q = r.choice(["coffee", "tea", "coffee tea", "", "milk"])
        qe = r.choice([[1.0, 0.0], [0.3, 0.7], []])
        for top_k in sorted({0, 1, n - 1, n, n + 1}):
            for flag in (False, True):
                f.ok(f"rerank_config/ties_{k}_top{top_k}_{int(flag)}", "rerank_with_config",
                     {"query": q, "query_embedding": qe, "candidates_json": jdump(cs), "top_k": top_k,
                      "apply_source_weights": flag}, rerank(q, qe, oracle_cands(cs), top_k, flag))
    # Larger sets: long texts and many candidates, where the order of the
    # floating-point sums shows.
    vocab = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
             "upsilon phi chi psi omega coffee tea").split()
    for k in range(6):
        n = r.randint(20, 45)
        cs = [cand(i, " ".join(r.choice(vocab) for _ in range(r.randint(0, 40))),
                   [f32(r.uniform(-1, 1)) for _ in range(5)], r.choice(["user", "derived", None, "absent"]))
              for i in range(n)]
        q = " ".join(r.choice(vocab) for _ in range(r.randint(1, 8)))
        qe = [r.uniform(-1, 1) for _ in range(5)]
        f.ok(f"rerank_config/large_{k}", "rerank_with_config",
             {"query": q, "query_embedding": qe, "candidates_json": jdump(cs), "top_k": n,
              "apply_source_weights": bool(k % 2)}, rerank(q, qe, oracle_cands(cs), n, bool(k % 2)))
    # Dates across the calendar: month ends, leap days, centuries.
    for k in range(60):
        y = r.randint(1970, 9999)
        m = r.randint(1, 12)
        d = r.choice([1, 28, 29, 30, 31])
        try:
            days = days_from_civil(y, m, d)
            assert civil(days) == (y, m, d)
        except AssertionError:
            continue
        secs = days * 86400 + r.choice([0, 1, 43200, 86399])
        if secs <= 0:
            continue
        f.ok(f"date/random_{k}", "format_memory_date", {"created_at_unix": secs}, memory_date(secs))
    for y, m, d in ((2000, 2, 29), (2100, 2, 28), (2100, 3, 1), (2400, 2, 29), (1970, 1, 2), (9999, 12, 31),
                    (2038, 1, 19), (2024, 12, 31)):
        secs = days_from_civil(y, m, d) * 86400
        f.ok(f"date/{y}_{m}_{d}", "format_memory_date", {"created_at_unix": secs}, memory_date(secs))
        f.ok(f"date/{y}_{m}_{d}_last_second", "format_memory_date", {"created_at_unix": secs + 86399},
             memory_date(secs + 86399))


def build_mutations(f):
    """Indexer answers and recall items with members dropped or given values
    of other JSON types."""
    r = rng("search-mutations")
    vals = [None, True, False, 0, 1.5, "", "x", "0xab", [], {}]
    for n in range(120):
        entries = []
        for j in range(r.randint(0, 4)):
            fct = fact(r.randint(0, 3))
            for _ in range(r.randint(0, 2)):
                k = r.choice(SF_KEYS + ["extra"])
                if r.random() < 0.25:
                    fct.pop(k, None)
                else:
                    fct[k] = r.choice(vals)
            e = {"id": f"e{j}", "fact": fct}
            if r.random() < 0.1:
                e[r.choice(["id", "fact"])] = r.choice(vals)
            entries.append(e)
        data = {"blindIndexes": entries}
        text = jdump(data)
        try:
            ok = all(isinstance(e.get("id"), str) and valid_fact(e.get("fact"), True) for e in entries)
        except KeyError:
            ok = False
        if ok:
            f.ok(f"parse_search/mutation_{n}", "parse_search_response", {"response_json": text}, parse_search(data))
        else:
            f.err(f"parse_search/mutation_{n}", "parse_search_response", {"response_json": text},
                  prefix="failed to parse search response: ")
        facts = [e["fact"] for e in entries if isinstance(e.get("fact"), dict)]
        text = jdump({"facts": facts})
        if all(valid_fact(x, False) for x in facts):
            f.ok(f"parse_broadened/mutation_{n}", "parse_broadened_response", {"response_json": text},
                 parse_broad({"facts": facts}))
        else:
            f.err(f"parse_broadened/mutation_{n}", "parse_broadened_response", {"response_json": text},
                  prefix="failed to parse broadened response: ")
    ivals = [None, 0, -1, 1, 86400, 1705276800, 1.5, "", "x", True, [], {}]
    for n in range(80):
        items = []
        for j in range(r.randint(1, 3)):
            it = {"category": "c", "text": f"t{j}", "created_at": 1705276800}
            for _ in range(r.randint(0, 2)):
                k = r.choice(["category", "text", "created_at", "extra"])
                if r.random() < 0.3:
                    it.pop(k, None)
                else:
                    it[k] = r.choice(ivals)
            items.append(it)
        readable = all(recall_item_ok(it) for it in items)
        f.ok(f"recall/mutation_{n}", "format_recall_context", {"items_json": jdump(items), "now_unix": 1717200000},
             recall(items if readable else [], 1717200000))


def valid_fact(x, nullable):
    """Whether a SubgraphFact (or, in a blind-search entry, null) reads."""
    if x is None:
        return nullable
    if not isinstance(x, dict):
        return False
    if not isinstance(x.get("id"), str) or not isinstance(x.get("encryptedBlob"), str):
        return False
    for k in ("encryptedEmbedding", "decayScore", "timestamp", "createdAt", "contentFp"):
        if x.get(k) is not None and not isinstance(x[k], str):
            return False
    return x.get("isActive") is None or isinstance(x["isActive"], bool)


def recall_item_ok(it):
    for k in ("category", "text"):
        if k in it and not isinstance(it[k], str):
            return False
    if "created_at" in it:
        v = it["created_at"]
        if not isinstance(v, int) or isinstance(v, bool):
            return False
    return True
