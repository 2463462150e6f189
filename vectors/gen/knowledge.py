"""Contradiction detection and resolution, the decision log, the feedback
log, weight tuning and the weights file."""
import datetime
import json
import math
import re

from kg_reference import (DEFAULT_WEIGHTS, KEYS, apply_feedback, components, cosine, detect, resolve_pair,
                          resolve_with_candidates)

from .claims_pins import is_pinned
from .common import jdump, jstr, rng

FAMILY = "knowledge"

NOW = 1_700_000_000


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


# ---------------------------------------------------------------- oracle


def fw(w):
    return {k: float(w[k]) for k in KEYS}


def respect_pin(existing_json, new_id, existing_id, winner, gap, sim, tol):
    if is_pinned(existing_json):
        return {"type": "skip_new", "reason": "existing_pinned", "existing_id": existing_id, "new_id": new_id}
    if winner == existing_id:
        return {"type": "skip_new", "reason": "existing_wins", "existing_id": existing_id, "new_id": new_id}
    kind = "tie_leave_both" if tol > abs(gap) else "supersede_existing"
    return {"type": kind, "existing_id": existing_id, "new_id": new_id, "similarity": sim, "score_gap": gap}


# ---------------------------------------------------------------- inputs


def claim(t="Alice works at Acme", c="fact", cf=0.9, i=5, cc=None, sa="unknown", ea=None, e=(), st=None):
    d = {"t": t, "c": c, "cf": cf, "i": i}
    if cc is not None:
        d["cc"] = cc
    d["sa"] = sa
    if ea is not None:
        d["ea"] = ea
    if e:
        d["e"] = [{"n": n, "tp": "person"} for n in e]
    if st is not None:
        d["st"] = st
    return d


def iso(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def comps_json(c):
    return {k: float(c[k]) for k in KEYS + ("weighted_total",)}


# ---------------------------------------------------------------- cases


def build_constants(f):
    f.ok("constants/candidate_cap", "contradiction_candidate_cap", {}, 20)
    f.ok("constants/tie_zone", "tie_zone_score_tolerance", {}, 0.01)
    f.ok("constants/decision_log_max_lines", "decision_log_max_lines", {}, 10000)
    f.ok("constants/default_weights", "default_resolution_weights", {},
         '{"confidence":0.25,"corroboration":0.15,"recency":0.4,"validation":0.2}')
    assert jdump(DEFAULT_WEIGHTS) == '{"confidence":0.25,"corroboration":0.15,"recency":0.4,"validation":0.2}'


def score_claims():
    out = [claim(cf=1.4, cc=0, sa="unknown"), claim(cc=16), claim(ea=iso(NOW + 10 * 86400)),
           claim(sa="dunmarsh-wiki-compile-v2"), claim(sa="dunmarsh-wiki-compile"), claim(sa="KELVANE_REMEMBER"),
           claim(sa="kelvane_remember"), claim(sa="kelvane_remember "), claim(sa="Dunmarsh-wiki-compile"),
           claim(sa=""), claim(cf=-0.5), claim(cf=0), claim(cf=1), claim(cf=0.999999), claim(cf=1e300),
           claim(ea="yesterday"), claim(ea="2024-13-01T00:00:00Z"), claim(ea="2023-11-14T22:13:20"),
           claim(ea="2023-11-14 22:13:20Z"), claim(ea=""), claim(ea=iso(NOW)), claim(ea=iso(NOW - 1)),
           claim(ea=iso(NOW + 1)), claim(ea="2023-11-14T22:13:20.999Z"), claim(ea="2023-11-15T00:13:20+02:00"),
           claim(ea="2023-11-14T20:13:20-02:00"), claim(ea="2023-11-14T22:13:20.5+00:00"),
           claim(ea="2023-10-15T22:13:20Z"), claim(ea="1970-01-01T00:00:00Z"), claim(ea="2024-02-29T12:00:00Z"),
           claim(ea="2023-02-29T12:00:00Z"), claim(cc=4294967295), claim(cc=8), claim(cc=9), claim(cc=2),
           claim(cc=1), claim(st="p"), claim(e=["Alice"])]
    for days in (0.5, 1, 29, 30, 31, 365, 3650, 10000, 20000):
        out.append(claim(ea=iso(NOW - int(days * 86400))))
    return out


WEIGHT_SETS = [DEFAULT_WEIGHTS, {"confidence": 1, "corroboration": 0, "recency": 0, "validation": 0},
               {"confidence": -1.5, "corroboration": 2.5, "recency": 0.333, "validation": 1e-9},
               {"validation": 0.1, "recency": 0.2, "corroboration": 0.3, "confidence": 0.4, "extra": "ignored"}]


def build_scores(f):
    for i, c in enumerate(score_claims()):
        for j, w in enumerate(WEIGHT_SETS):
            if j and i % 3:
                continue
            want = components(c, NOW, fw(w))
            f.ok(f"score/{i}_{j}", "compute_score_components",
                 {"claim_json": dumps(c), "now_unix_seconds": NOW, "weights_json": dumps(w)}, jdump(want))
    # The stated literal: cf 1.4, cc 0, no ea, sa unknown.
    rec = 1 / (1 + 10000 / 30)
    c = components(claim(cf=1.4, cc=0), NOW, DEFAULT_WEIGHTS)
    assert c["weighted_total"] == 0.25 * 1.0 + 0.15 * 1.0 + 0.4 * rec + 0.2 * 0.7 and c["recency"] == rec
    f.ok("score/now_negative", "compute_score_components",
         {"claim_json": dumps(claim(ea="1970-01-02T00:00:00Z")), "now_unix_seconds": -86400,
          "weights_json": dumps(DEFAULT_WEIGHTS)}, jdump(components(claim(ea="1970-01-02T00:00:00Z"), -86400,
                                                                   DEFAULT_WEIGHTS)))
    # Far-apart clocks: the difference is exact before it is divided (no
    # clamping to 64 bits, no rounding of either operand first).
    for name, now, ea in [("2p53", 2 ** 53 + 1, "1970-01-01T00:00:01Z"),
                          ("min_now", -2 ** 63, "2024-01-01T00:00:00Z"),
                          ("max_now_year_1", 2 ** 63 - 1, "0001-01-01T00:00:00Z"),
                          ("max_now_year_9999", 2 ** 63 - 1, "9999-12-31T23:59:59Z"),
                          ("min_now_year_9999", -2 ** 63, "9999-12-31T23:59:59Z"),
                          ("max_now_offset", 2 ** 63 - 1, "0001-01-01T00:00:00+23:59")]:
        c = claim(ea=ea)
        f.ok(f"score/clock_{name}", "compute_score_components",
             {"claim_json": dumps(c), "now_unix_seconds": now, "weights_json": dumps(DEFAULT_WEIGHTS)},
             jdump(components(c, now, DEFAULT_WEIGHTS)))
    pair_case(f, "pair/clock_max_now", claim(ea="0001-01-01T00:00:00Z"), claim(ea="0001-01-01T00:00:01Z"),
              now=2 ** 63 - 1)
    good_c, good_w = dumps(claim()), dumps(DEFAULT_WEIGHTS)
    for name, cj, wj, prefix, part in [
            ("claim_syntax", "{", good_w, "invalid claim JSON: ", None),
            ("claim_missing_sa", '{"t":"x","c":"fact","cf":0.5,"i":1}', good_w, "invalid claim JSON: ",
             "missing field `sa`"),
            ("claim_bad_category", '{"t":"x","c":"Fact","cf":0.5,"i":1,"sa":"a"}', good_w, "invalid claim JSON: ",
             None),
            ("claim_importance_256", '{"t":"x","c":"fact","cf":0.5,"i":256,"sa":"a"}', good_w,
             "invalid claim JSON: ", None),
            ("claim_duplicate", '{"t":"x","t":"y","c":"fact","cf":0.5,"i":1,"sa":"a"}', good_w,
             "invalid claim JSON: ", "duplicate field `t`"),
            ("both_bad_claim_first", "[", "[", "invalid claim JSON: ", None),
            ("weights_missing", good_c, '{"confidence":0.25,"corroboration":0.15,"recency":0.4}',
             "invalid weights JSON: ", "missing field `validation`"),
            ("weights_string", good_c, '{"confidence":"0.25","corroboration":0.15,"recency":0.4,"validation":0.2}',
             "invalid weights JSON: ", None),
            ("weights_trailing", good_c, good_w + " x", "invalid weights JSON: ", None)]:
        f.err(f"score_error/{name}", "compute_score_components",
              {"claim_json": cj, "now_unix_seconds": NOW, "weights_json": wj}, prefix=prefix,
              contains=[part] if part else ())


def pair_case(f, id_, a, b, now=NOW, w=DEFAULT_WEIGHTS, a_id="A", b_id="B"):
    o = resolve_pair(a, a_id, b, b_id, now, fw(w))
    f.ok(id_, "resolve_pair", {"claim_a_json": dumps(a), "claim_a_id": a_id, "claim_b_json": dumps(b),
                               "claim_b_id": b_id, "now_unix_seconds": now, "weights_json": dumps(w)}, jdump(o))


def random_claim(r, names=("Alice", "Bob", "Acme", "Tea")):
    return claim(t=r.choice(["likes tea", "works at Acme", "lives in Oslo"]), cf=r.choice([0.5, 0.7, 0.9, 1.0, 1.2]),
                 cc=r.choice([None, 0, 2, 3, 9]), sa=r.choice(["unknown", "kelvane_remember",
                                                               "dunmarsh-wiki-compile-x"]),
                 ea=r.choice([None, iso(NOW - r.choice([0, 1, 86400, 30 * 86400, 400 * 86400])), "bad"]),
                 e=r.sample(names, r.randint(0, 2)), st=r.choice([None, None, "s", "p"]))


def build_pairs(f):
    a = claim()
    pair_case(f, "pair/identical", a, a)
    pair_case(f, "pair/b_wins", claim(cf=0.5), claim(cf=0.6))
    pair_case(f, "pair/a_wins", claim(cf=0.6), claim(cf=0.5))
    pair_case(f, "pair/same_ids", claim(cf=0.5), claim(cf=0.6), a_id="X", b_id="X")
    pair_case(f, "pair/recency_beats", claim(ea=iso(NOW)), claim(cf=1.0, cc=9))
    # Equal totals reached by different components still go to A.
    pair_case(f, "pair/equal_totals", claim(cf=0.5), claim(cf=0.5, sa="unknown", t="other"))
    pair_case(f, "pair/zero_weights", claim(cf=0.1), claim(cf=1.0),
              w={"confidence": 0, "corroboration": 0, "recency": 0, "validation": 0})
    r = rng("knowledge/pairs")
    for k in range(60):
        pair_case(f, f"pair/random_{k}", random_claim(r), random_claim(r), w=r.choice(WEIGHT_SETS))
    good_c, good_w = dumps(claim()), dumps(DEFAULT_WEIGHTS)
    for name, ca, cb, wj, prefix in [("a_bad", "{}", "{}", "{}", "invalid claim_a JSON: "),
                                     ("b_bad", good_c, '{"t":1}', "{}", "invalid claim_b JSON: "),
                                     ("weights_bad", good_c, good_c, "[]", "invalid weights JSON: ")]:
        f.err(f"pair_error/{name}", "resolve_pair", {"claim_a_json": ca, "claim_a_id": "A", "claim_b_json": cb,
                                                     "claim_b_id": "B", "now_unix_seconds": NOW,
                                                     "weights_json": wj}, prefix=prefix)


def item(id_, c, emb):
    return {"claim": c, "id": id_, "embedding": emb}


def detect_case(f, id_, new, new_id, emb, items, lo, hi):
    want = detect(new, new_id, emb, items, lo, hi)
    f.ok(id_, "detect_contradictions", {"new_claim_json": dumps(new), "new_claim_id": new_id,
                                        "new_embedding_json": dumps(emb), "existing_json": dumps(items),
                                        "lower_threshold": lo, "upper_threshold": hi}, jdump(want))


def build_detect(f):
    new = claim(e=["Alice", "Acme"])
    e = [1.0, 0.0, 0.0]
    d60 = [0.6, 0.8, 0.0]
    s60 = cosine(e, d60)
    detect_case(f, "detect/no_entities", claim(), "N", e, [item("x", claim(e=["Alice"]), e)], -1.0, 2.0)
    detect_case(f, "detect/no_shared", new, "N", e, [item("x", claim(e=["Bob"]), e)], -1.0, 2.0)
    detect_case(f, "detect/normalised_names", new, "N", d60,
                [item("x", claim(e=["  ALICE  "]), e), item("y", claim(e=["acme"]), e)], 0.3, 0.85)
    detect_case(f, "detect/at_lower_included", new, "N", e, [item("x", claim(e=["Alice"]), d60)], s60, 0.85)
    detect_case(f, "detect/below_lower", new, "N", e, [item("x", claim(e=["Alice"]), d60)],
                math.nextafter(s60, 1.0), 0.85)
    detect_case(f, "detect/at_upper_excluded", new, "N", e, [item("x", claim(e=["Alice"]), d60)], 0.3, s60)
    detect_case(f, "detect/just_under_upper", new, "N", e, [item("x", claim(e=["Alice"]), d60)], 0.3,
                math.nextafter(s60, 1.0))
    detect_case(f, "detect/identical_excluded", new, "N", e, [item("x", claim(e=["Alice"]), e)], 0.3, 0.85)
    detect_case(f, "detect/identical_upper_above_one", new, "N", e, [item("x", claim(e=["Alice"]), e)], 0.3, 1.5)
    detect_case(f, "detect/lengths_differ", new, "N", e, [item("x", claim(e=["Alice"]), [1.0, 0.0])], 0.0, 0.85)
    detect_case(f, "detect/lengths_differ_positive", new, "N", e, [item("x", claim(e=["Alice"]), [1.0, 0.0])],
                1e-9, 0.85)
    detect_case(f, "detect/empty_item_embedding", new, "N", e, [item("x", claim(e=["Alice"]), [])], -1.0, 2.0)
    detect_case(f, "detect/empty_new_embedding", new, "N", [], [item("x", claim(e=["Alice"]), e)], 0.0, 1.0)
    detect_case(f, "detect/own_id_skipped", new, "N", e, [item("N", claim(e=["Alice"]), d60)], 0.0, 1.0)
    detect_case(f, "detect/zero_vector", new, "N", [0.0, 0.0, 0.0], [item("x", claim(e=["Alice"]), e)], 0.0, 1.0)
    detect_case(f, "detect/inverted_window", new, "N", e, [item("x", claim(e=["Alice"]), d60)], 0.85, 0.3)
    detect_case(f, "detect/first_shared_id", claim(e=["Bob", "Alice", "Acme"]), "N", e,
                [item("x", claim(e=["Acme", "Alice"]), d60)], 0.0, 1.0)
    detect_case(f, "detect/repeated_ids", new, "N", e,
                [item("x", claim(e=["Alice"]), d60), item("x", claim(e=["Acme"]), [0.5, 0.5, 0.5])], 0.0, 1.0)
    detect_case(f, "detect/f32_embedding", new, "N", [0.1, 0.2, 0.3],
                [item("x", claim(e=["Alice"]), [0.30000001192092896, 0.2, 0.1])], 0.0, 1.0)
    r = rng("knowledge/detect")
    for k in range(50):
        dims = r.choice([2, 3, 4])
        emb = [r.uniform(-1, 1) for _ in range(dims)]
        items = []
        for j in range(r.randint(1, 6)):
            v = [x + r.choice([0.0, 0.1, 0.5, 1.0]) * r.uniform(-1, 1) for x in emb]
            if r.random() < 0.1:
                v = v[:-1]
            items.append(item(f"c{j}", random_claim(r, ("Alice", "Bob", "Acme")), v))
        sims = [cosine(emb, it["embedding"]) for it in items]
        lo = r.choice([0.3, 0.0, -1.0, -1.0] + sims)
        hi = r.choice([0.85, 1.0, 1.5, 1.5] + sims)
        detect_case(f, f"detect/random_{k}", claim(e=r.sample(["Alice", "Bob", "Acme", "Tea"], 2)), "N", emb,
                    items, lo, hi)
    good, ok_e = dumps(new), "[1.0]"
    for name, nc, ne, ex, prefix, part in [
            ("claim", "{", ok_e, "[]", "invalid new_claim JSON: ", None),
            ("embedding", good, '["a"]', "[]", "invalid new_embedding JSON: ", None),
            ("embedding_object", good, "{}", "[]", "invalid new_embedding JSON: ", None),
            ("existing_missing_id", good, ok_e, '[{"claim":' + dumps(claim()) + ',"embedding":[1]}]',
             "invalid existing JSON (expected array of {claim, id, embedding}): ", "missing field `id`"),
            ("existing_bad_claim", good, ok_e, '[{"claim":{"t":"x"},"id":"a","embedding":[1]}]',
             "invalid existing JSON (expected array of {claim, id, embedding}): ", None),
            ("existing_not_array", good, ok_e, "{}",
             "invalid existing JSON (expected array of {claim, id, embedding}): ", None)]:
        f.err(f"detect_error/{name}", "detect_contradictions",
              {"new_claim_json": nc, "new_claim_id": "N", "new_embedding_json": ne, "existing_json": ex,
               "lower_threshold": 0.3, "upper_threshold": 0.85}, prefix=prefix, contains=[part] if part else ())


def rwc_case(f, id_, new, emb, cands, w=DEFAULT_WEIGHTS, lo=0.3, hi=0.85, now=NOW, tol=0.01, new_id="N"):
    want = resolve_with_candidates(new, new_id, emb, cands, fw(w), lo, hi, now, tol)
    f.ok(id_, "resolve_with_candidates",
         {"new_claim_json": dumps(new), "new_claim_id": new_id, "new_embedding_json": dumps(emb),
          "candidates_json": dumps(cands), "weights_json": dumps(w), "threshold_lower": lo, "threshold_upper": hi,
          "now_unix": now, "tie_tolerance": tol}, jdump(want))
    return want


def build_resolve(f):
    e, d60 = [1.0, 0.0, 0.0], [0.6, 0.8, 0.0]
    new = claim(cf=0.9, ea=iso(NOW), e=["Alice"])
    old = claim(cf=0.9, ea=iso(NOW - 400 * 86400), e=["alice"])
    rwc_case(f, "resolve/supersede", new, e, [item("x", old, d60)])
    rwc_case(f, "resolve/existing_wins", claim(cf=0.2, e=["Alice"]), e, [item("x", claim(cf=1.0, ea=iso(NOW),
                                                                                            e=["Alice"]), d60)])
    rwc_case(f, "resolve/pinned", new, e, [item("x", claim(e=["Alice"], st="p"), d60)])
    rwc_case(f, "resolve/tie_identical", new, e, [item("x", new, d60)])
    rwc_case(f, "resolve/tie_negative_tolerance", new, e, [item("x", new, d60)], tol=-1.0)
    rwc_case(f, "resolve/tie_zero_tolerance", new, e, [item("x", new, d60)], tol=0.0)
    rwc_case(f, "resolve/empty_embedding", new, [], [item("x", old, d60)], lo=-1.0)
    rwc_case(f, "resolve/no_candidates", new, e, [])
    rwc_case(f, "resolve/no_contradiction", new, e, [item("x", old, e)])
    # Repeated ids: pinned in any copy counts as pinned; otherwise the last copy is scored.
    rwc_case(f, "resolve/pinned_first_copy", new, e, [item("x", claim(e=["Alice"], st="p"), d60),
                                                      item("x", claim(cf=0.1, e=["Bob"]), d60)])
    rwc_case(f, "resolve/pinned_last_copy", new, e, [item("x", claim(cf=0.1, e=["Alice"]), d60),
                                                     item("x", claim(e=["Bob"], st="p"), d60)])
    rwc_case(f, "resolve/last_copy_scored", new, e, [item("x", claim(cf=1.0, cc=9, ea=iso(NOW), e=["Alice"]), d60),
                                                     item("x", claim(cf=0.1, e=["Bob"]), e)])
    rwc_case(f, "resolve/last_copy_wins", claim(cf=0.5, e=["Alice"]), e,
             [item("x", claim(cf=0.1, e=["Alice"]), d60), item("x", claim(cf=1.0, e=["Bob"]), e)])
    rwc_case(f, "resolve/both_copies_contradict", new, e, [item("x", claim(cf=0.1, e=["Alice"]), d60),
                                                           item("x", claim(cf=0.2, e=["Alice"]), d60)])
    # The tie test is strict: a tolerance equal to the gap supersedes.
    base = claim(cf=0.5, e=["Alice"])
    for k, cf in enumerate([0.51, 0.52, 0.54, 0.55, 0.56, 0.9]):
        newer = claim(cf=cf, e=["Alice"])
        gap = resolve_pair(newer, "N", base, "x", NOW, DEFAULT_WEIGHTS)["score_delta"]
        for name, tol in [("at", gap), ("above", math.nextafter(gap, 1.0)), ("below", math.nextafter(gap, 0.0)),
                          ("default", 0.01)]:
            rwc_case(f, f"resolve/tie_{k}_{name}", newer, e, [item("x", base, d60)], tol=tol)
    r = rng("knowledge/resolve")
    for k in range(60):
        dims = r.choice([2, 3])
        emb = [r.uniform(-1, 1) for _ in range(dims)]
        cands = []
        for j in range(r.randint(1, 5)):
            v = [x + r.choice([0.0, 0.3, 0.6, 1.2]) * r.uniform(-1, 1) for x in emb]
            cands.append(item(f"c{r.randint(0, 3)}", random_claim(r), v))
        rwc_case(f, f"resolve/random_{k}", claim(cf=r.choice([0.6, 0.9, 1.0]), ea=r.choice([None, iso(NOW)]),
                                                  e=r.sample(["Alice", "Bob", "Acme", "Tea"], 2)), emb, cands,
                 w=r.choice(WEIGHT_SETS), lo=r.choice([0.3, 0.0, -1.0]), hi=r.choice([0.85, 1.5]),
                 tol=r.choice([0.01, 0.05, 0.0]))
    # The host's chain: the actions found above are logged and filtered as they come.
    r = rng("knowledge/chain")
    for k in range(20):
        emb = [1.0, r.uniform(-1, 1), r.uniform(-1, 1)]
        cands = [item(f"c{j}", random_claim(r, ("Alice", "Bob")), [x + r.uniform(-0.9, 0.9) for x in emb])
                 for j in range(r.randint(2, 5))]
        new_claim = claim(cf=r.choice([0.6, 0.9]), ea=iso(NOW), e=["Alice"])
        acts = resolve_with_candidates(new_claim, "N", emb, cands, DEFAULT_WEIGHTS, 0.0, 0.999, NOW, 0.05)
        stored = {c["id"]: dumps(c["claim"]) for c in cands[::2]}
        mode = r.choice(["active", "shadow"])
        f.ok(f"chain/log_{k}", "build_decision_log_entries",
             {"actions_json": jdump(acts), "new_claim_json": dumps(new_claim), "existing_claims_json": dumps(stored),
              "mode": mode, "now_unix": NOW + k}, jdump(decision_entries(acts, stored, mode, NOW + k)))
        f.ok(f"chain/filter_{k}", "filter_shadow_mode", {"actions_json": jdump(acts), "mode": "active"},
             jdump(shadow_filter(acts, "active")))
    good = dumps(new)
    args = {"new_claim_json": good, "new_claim_id": "N", "new_embedding_json": "[1.0]", "candidates_json": "[]",
            "weights_json": dumps(DEFAULT_WEIGHTS), "threshold_lower": 0.3, "threshold_upper": 0.85,
            "now_unix": NOW, "tie_tolerance": 0.01}
    for name, key, val, prefix in [("claim", "new_claim_json", "[]", "invalid new_claim JSON: "),
                                   ("embedding", "new_embedding_json", "[1,", "invalid new_embedding JSON: "),
                                   ("candidates", "candidates_json", '[{"id":"x"}]', "invalid candidates JSON: "),
                                   ("weights", "weights_json", "{}", "invalid weights JSON: ")]:
        # Inputs are checked even where the result would be empty.
        f.err(f"resolve_error/{name}", "resolve_with_candidates", {**args, key: val}, prefix=prefix)


def build_respect_pin(f):
    unpinned = dumps(claim())
    v1 = {"id": "1", "text": "t", "type": "preference", "source": "user", "created_at": "2024-01-01T00:00:00Z"}
    cases = [("compact_pinned", dumps(claim(st="p")), "E", 0.5),
             ("v1_pinned", dumps(dict(v1, pin_status="pinned")), "N", 0.5),
             ("v1_unpinned", dumps(dict(v1, pin_status="unpinned")), "N", 0.5),
             ("bare_pin_status", '{"pin_status":"pinned"}', "N", 0.5),
             ("bare_st", '{"st":"p"}', "N", 0.5), ("garbage", "not json", "N", 0.5),
             ("existing_wins", unpinned, "E", 0.5), ("existing_wins_case", unpinned, "e", 0.5),
             ("tie_pos", unpinned, "N", 0.005), ("tie_neg", unpinned, "N", -0.005), ("at_tol", unpinned, "N", 0.01),
             ("at_neg_tol", unpinned, "N", -0.01), ("zero_gap", unpinned, "N", 0.0),
             ("nan_gap", unpinned, "N", float("nan")), ("other_winner", unpinned, "Z", 0.2)]
    for name, ej, winner, gap in cases:
        for tol_name, tol in [("", 0.01), ("_neg_tol", -1.0)]:
            want = respect_pin(ej, "N", "E", winner, gap, 0.7, tol)
            f.ok(f"respect_pin/{name}{tol_name}", "respect_pin_in_resolution",
                 {"existing_claim_json": ej, "new_claim_id": "N", "existing_claim_id": "E",
                  "resolution_winner": winner, "score_gap": gap, "similarity": 0.7, "tie_tolerance": tol},
                 jdump(want))


SAMPLE_COMPONENTS = {"confidence": 0.9, "corroboration": 1.0, "recency": 0.5, "validation": 0.7,
                     "weighted_total": 0.655}
LOSER_COMPONENTS = {"confidence": 0.5, "corroboration": 1.0, "recency": 0.1, "validation": 0.7,
                    "weighted_total": 0.455}


def sample_actions():
    sup = {"type": "supersede_existing", "existing_id": "E1", "new_id": "N", "similarity": 0.7, "score_gap": 0.2,
           "entity_id": "0123456789abcdef", "winner_score": 0.655, "loser_score": 0.455,
           "winner_components": SAMPLE_COMPONENTS, "loser_components": LOSER_COMPONENTS}
    return [sup,
            {"type": "skip_new", "reason": "existing_pinned", "existing_id": "E2", "new_id": "N"},
            {"type": "skip_new", "reason": "existing_wins", "existing_id": "E3", "new_id": "N", "entity_id": "ab",
             "similarity": 0.5, "winner_score": 1, "loser_score": 0},
            {"type": "tie_leave_both", "existing_id": "E4", "new_id": "N", "similarity": 0.4, "score_gap": 0.001},
            {"type": "no_contradiction"},
            {"type": "skip_new", "reason": "below_threshold", "existing_id": "E5", "new_id": "N", "extra": [1]},
            {"type": "supersede_existing", "existing_id": "E6", "new_id": "N", "similarity": 1, "score_gap": 0}]


def write_action(a):
    """An action as read back: the known keys in written order, numbers as floats."""
    t = a["type"]
    out = {"type": t}
    if t == "no_contradiction":
        return out
    order = (["reason", "existing_id", "new_id", "entity_id", "similarity"] if t == "skip_new"
             else ["existing_id", "new_id", "similarity", "score_gap", "entity_id"])
    order += ["winner_score", "loser_score", "winner_components", "loser_components"]
    for k in order:
        if k in a and a[k] is not None:
            v = a[k]
            if k in ("similarity", "score_gap", "winner_score", "loser_score"):
                v = float(v)
            elif k.endswith("_components"):
                v = comps_json(v)
            out[k] = v
    return out


def shadow_filter(actions, mode):
    if mode != "active":
        return []
    return [write_action(a) for a in actions if a["type"] != "tie_leave_both"]


def decision_entries(actions, existing, mode, now):
    out = []
    for a in actions:
        t = a["type"]
        if t == "no_contradiction":
            continue
        e = {"ts": now, "entity_id": a.get("entity_id") or "", "new_claim_id": a["new_id"],
             "existing_claim_id": a["existing_id"], "similarity": float(a.get("similarity", 0.0))}
        if t == "tie_leave_both":
            e["action"], e["reason"] = "tie_leave_both", "tie_below_tolerance"
        else:
            e["action"] = "shadow" if mode == "shadow" else t
            e["reason"] = "new_wins" if t == "supersede_existing" else a["reason"]
        for k in ("winner_score", "loser_score"):
            if a.get(k) is not None:
                e[k] = float(a[k])
        for k in ("winner_components", "loser_components"):
            if a.get(k) is not None:
                e[k] = comps_json(a[k])
        if t == "supersede_existing" and a["existing_id"] in existing:
            e["loser_claim_json"] = existing[a["existing_id"]]
        e["mode"] = mode
        out.append(e)
    return out


def build_filter_and_log(f):
    acts = sample_actions()
    for mode in ["active", "Active", "shadow", "off", "", " active"]:
        f.ok(f"filter/{mode.strip() or 'empty'}{'_spaced' if mode.startswith(' ') else ''}", "filter_shadow_mode",
             {"actions_json": dumps(acts), "mode": mode}, jdump(shadow_filter(acts, mode)))
    f.ok("filter/empty_list", "filter_shadow_mode", {"actions_json": "[]", "mode": "active"}, "[]")
    bad_actions = [("no_type", '[{"existing_id":"E","new_id":"N"}]', None),
                   ("unknown_type", '[{"type":"merge"}]', None),
                   ("unknown_reason", '[{"type":"skip_new","reason":"Existing_wins","existing_id":"E","new_id":"N"}]',
                    None),
                   ("missing_score_gap", '[{"type":"supersede_existing","existing_id":"E","new_id":"N",'
                                         '"similarity":0.5}]', "missing field `score_gap`"),
                   ("missing_reason", '[{"type":"skip_new","existing_id":"E","new_id":"N"}]',
                    "missing field `reason`"),
                   ("repeated_key", '[{"type":"tie_leave_both","existing_id":"E","existing_id":"F","new_id":"N",'
                                    '"similarity":0.5,"score_gap":0}]', "duplicate field `existing_id`"),
                   ("bad_components", '[{"type":"tie_leave_both","existing_id":"E","new_id":"N","similarity":0.5,'
                                      '"score_gap":0,"winner_components":{"confidence":1}}]', None),
                   ("not_array", "{}", None)]
    for name, text, part in bad_actions:
        for mode in ("active", "shadow"):
            f.err(f"filter_error/{name}_{mode}", "filter_shadow_mode", {"actions_json": text, "mode": mode},
                  prefix="invalid actions JSON: ", contains=[part] if part else ())
        f.err(f"log_error/{name}", "build_decision_log_entries",
              {"actions_json": text, "new_claim_json": "ignored", "existing_claims_json": "also bad",
               "mode": "active", "now_unix": NOW}, prefix="invalid actions JSON: ", contains=[part] if part else ())
    existing = {"E1": dumps(claim(t="old")), "E3": "{\"t\":\"x\"}", "E4": "tie text", "E6": ""}
    for mode in ["active", "shadow", "Shadow", "off"]:
        f.ok(f"log/{mode}", "build_decision_log_entries",
             {"actions_json": dumps(acts), "new_claim_json": "not even JSON", "existing_claims_json": dumps(existing),
              "mode": mode, "now_unix": NOW}, jdump(decision_entries(acts, existing, mode, NOW)))
    f.ok("log/no_stored_loser", "build_decision_log_entries",
         {"actions_json": dumps(acts[:1]), "new_claim_json": "", "existing_claims_json": "{}", "mode": "active",
          "now_unix": -1}, jdump(decision_entries(acts[:1], {}, "active", -1)))
    for name, text in [("not_object", "[]"), ("nested_object", '{"E1":{"t":"x"}}'), ("syntax", "{")]:
        f.err(f"log_error/existing_{name}", "build_decision_log_entries",
              {"actions_json": dumps(acts), "new_claim_json": "", "existing_claims_json": text, "mode": "active",
               "now_unix": NOW}, prefix="invalid existing_claims JSON: ")
    x = '{"a":1}'
    for name, existing_content, want in [("empty", "", x + "\n"), ("no_newline", "A", "A\n" + x + "\n"),
                                         ("newline", "A\n", "A\n" + x + "\n"), ("blank_line", "\n", "\n" + x + "\n"),
                                         ("crlf", "A\r\n", "A\r\n" + x + "\n"), ("spaces", " ", " \n" + x + "\n")]:
        f.ok(f"append_decision/{name}", "append_decision_entry", {"existing_content": existing_content,
                                                                  "entry_json": x}, want)
    f.ok("append_decision/unchecked_entry", "append_decision_entry", {"existing_content": "", "entry_json": "{{ x"},
         "{{ x\n")
    build_log_search(f)


def entry(ts, new_id, existing_id, action="supersede_existing", comps=True, loser=None, **extra):
    e = {"ts": ts, "entity_id": "ab", "new_claim_id": new_id, "existing_claim_id": existing_id, "similarity": 0.5,
         "action": action, "reason": "new_wins", "winner_score": 0.6, "loser_score": 0.4}
    if comps:
        e["winner_components"] = SAMPLE_COMPONENTS
        e["loser_components"] = LOSER_COMPONENTS
    if loser is not None:
        e["loser_claim_json"] = loser
    e["mode"] = "active"
    e.update(extra)
    return e


def canonical_entry(e):
    out = {}
    for k in ("ts", "entity_id", "new_claim_id", "existing_claim_id", "similarity", "action", "reason",
              "winner_score", "loser_score", "winner_components", "loser_components", "loser_claim_json", "mode"):
        if k in e and e[k] is not None:
            v = e[k]
            if k in ("similarity", "winner_score", "loser_score"):
                v = float(v)
            elif k.endswith("_components"):
                v = comps_json(v)
            out[k] = v
    return out


def no_repeats(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key")
    return dict(items)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def is_comps(v):
    return isinstance(v, dict) and all(is_num(v.get(k)) for k in KEYS + ("weighted_total",))


def parse_entry(line):
    """A decision log line read strictly, or None."""
    try:
        e = json.loads(line, object_pairs_hook=no_repeats)
    except ValueError:
        return None
    if not isinstance(e, dict):
        return None
    if not (isinstance(e.get("ts"), int) and not isinstance(e["ts"], bool) and is_num(e.get("similarity"))):
        return None
    if not all(isinstance(e.get(k), str) for k in ("entity_id", "new_claim_id", "existing_claim_id", "action",
                                                   "mode")):
        return None
    for k in ("reason", "loser_claim_json"):
        if e.get(k) is not None and not isinstance(e[k], str):
            return None
    for k in ("winner_score", "loser_score"):
        if e.get(k) is not None and not is_num(e[k]):
            return None
    for k in ("winner_components", "loser_components"):
        if e.get(k) is None:
            e.pop(k, None)
        elif not is_comps(e[k]):
            return None
    return e


def find_for_pin(fact_id, role, log):
    for line in reversed([x for x in log.split("\n") if x]):
        e = parse_entry(line)
        if e is None:
            continue
        if e["action"] != "supersede_existing" or "winner_components" not in e or "loser_components" not in e:
            continue
        if (role == "winner" and e["new_claim_id"] == fact_id) or (role == "loser" and e["existing_claim_id"] == fact_id):
            return jdump(canonical_entry(e))
    return None


def find_loser(fact_id, log):
    for line in reversed([x for x in log.split("\n") if x]):
        e = parse_entry(line)
        if e is None:
            continue
        if e["action"] == "supersede_existing" and e["existing_claim_id"] == fact_id and e.get("loser_claim_json"):
            return e["loser_claim_json"]
    return None


def feedback_from_decision(e, action, now):
    if e is None or "winner_components" not in e or "loser_components" not in e:
        return None
    if action not in ("pin_loser", "unpin_winner"):
        return None
    return jdump({"ts": now, "claim_a_id": e["existing_claim_id"], "claim_b_id": e["new_claim_id"],
                  "formula_winner": "b", "user_decision": "pin_a" if action == "pin_loser" else "pin_b",
                  "winner_components": comps_json(e["winner_components"]),
                  "loser_components": comps_json(e["loser_components"])})


def build_log_search(f):
    lines = [dumps(entry(1, "N1", "E1", loser="old E1 v1")),
             dumps(entry(2, "N2", "E1", loser="old E1 v2")),
             dumps(entry(3, "N3", "E2", action="shadow", loser="shadow text")),
             dumps(entry(4, "N4", "E3", comps=False, loser="no comps")),
             dumps(entry(5, "N5", "E4", loser="")),
             dumps(entry(6, "N1", "E5", similarity=1, extra="ignored")),
             dumps(entry(7, "N6", "E6", action="tie_leave_both", reason="tie_below_tolerance")),
             dumps(entry(8, "N7", "E7", loser="x", winner_score=None, loser_score=None)),
             "not json at all",
             "[1,2]"]
    log = "\n".join(lines) + "\n"
    truncated = log + lines[0][:-5]
    cases = {"full": log, "truncated_last": truncated, "blank_lines": "\n\n" + "\n\n".join(lines) + "\n\n",
             "empty": "", "only_bad": "x\n{}\n"}
    fact_ids = ["N1", "N2", "N3", "N4", "N5", "N6", "N7", "E1", "E2", "E3", "E4", "E5", "E6", "E7", "missing"]
    for lname, content in cases.items():
        for fid in fact_ids:
            for role in ("winner", "loser"):
                f.ok(f"find_pin/{lname}_{fid}_{role}", "find_decision_for_pin",
                     {"fact_id": fid, "role": role, "log_content": content}, find_for_pin(fid, role, content))
            f.ok(f"find_loser/{lname}_{fid}", "find_loser_claim_in_decision_log",
                 {"fact_id": fid, "log_content": content}, find_loser(fid, content))
    for role in ("Winner", "", "both"):
        f.ok(f"find_pin/role_{role or 'empty'}", "find_decision_for_pin",
             {"fact_id": "N1", "role": role, "log_content": log}, None)
    # A line with a repeated key or a missing member is no entry: the earlier line answers.
    bad_later = lines[1] + "\n" + lines[1][:-1] + ',"ts":9}\n' + dumps({k: v for k, v in entry(9, "N2", "E1").items()
                                                                         if k != "mode"}) + "\n"
    f.ok("find_pin/skips_invalid_lines", "find_decision_for_pin", {"fact_id": "N2", "role": "winner",
                                                                    "log_content": bad_later},
         jdump(canonical_entry(json.loads(lines[1]))))
    f.ok("find_loser/skips_invalid_lines", "find_loser_claim_in_decision_log",
         {"fact_id": "E1", "log_content": bad_later}, "old E1 v2")
    decisions = [("supersede", dumps(entry(1, "N", "E"))), ("shadow", dumps(entry(1, "N", "E", action="shadow"))),
                 ("no_comps", dumps(entry(1, "N", "E", comps=False))), ("garbage", "garbage"),
                 ("missing_mode", dumps({k: v for k, v in entry(1, "N", "E").items() if k != "mode"})),
                 ("int_components", dumps(entry(1, "N", "E", winner_components={k: 1 for k in SAMPLE_COMPONENTS})))]
    for dname, dj in decisions:
        for action in ("pin_loser", "unpin_winner", "pin_winner", "Pin_loser", ""):
            e = parse_entry(dj)
            f.ok(f"feedback_from_decision/{dname}_{action or 'empty'}", "build_feedback_from_decision",
                 {"decision_json": dj, "action": action, "now_unix": NOW}, feedback_from_decision(e, action, NOW))


# ---------------------------------------------------------------- feedback and weights


def fb_entry(ts=NOW, a="A", b="B", fwin="b", dec="pin_a", wc=SAMPLE_COMPONENTS, lc=LOSER_COMPONENTS):
    return {"ts": ts, "claim_a_id": a, "claim_b_id": b, "formula_winner": fwin, "user_decision": dec,
            "winner_components": wc, "loser_components": lc}


def canonical_fb(e):
    return {"ts": e["ts"], "claim_a_id": e["claim_a_id"], "claim_b_id": e["claim_b_id"],
            "formula_winner": e["formula_winner"], "user_decision": e["user_decision"],
            "winner_components": comps_json(e["winner_components"]),
            "loser_components": comps_json(e["loser_components"])}


def counterexample(e):
    table = {("b", "pin_a"): "loser", ("b", "pin_both"): "both", ("a", "pin_b"): "loser", ("a", "pin_both"): "both"}
    pinned = table.get((e["formula_winner"], e["user_decision"]))
    if pinned is None:
        return "null"
    return jdump({"formula_winner": comps_json(e["winner_components"]),
                  "formula_loser": comps_json(e["loser_components"]), "user_pinned": pinned})


def comps(c=0.5, co=1.0, r=0.5, v=0.7, t=1.0):
    return {"confidence": c, "corroboration": co, "recency": r, "validation": v, "weighted_total": t}


def build_feedback(f):
    # Weight updates: the stated literals, then generated ones near the bounds.
    ce_cases = [("recency_nudge", DEFAULT_WEIGHTS, comps(r=0.5), comps(r=1.0), "loser"),
                ("clamped_difference", DEFAULT_WEIGHTS, comps(co=1.0), comps(co=3.0), "loser"),
                ("renormalise", {k: 0.6 for k in KEYS}, comps(), comps(), "loser"),
                ("lower_bound", {"confidence": 0.05, "corroboration": 0.35, "recency": 0.3, "validation": 0.3},
                 comps(c=1.0), comps(c=0.0), "loser"),
                ("both", DEFAULT_WEIGHTS, comps(r=0.0), comps(r=1.0), "both"),
                ("both_odd_weights", {"validation": 1, "recency": 0, "corroboration": 7, "confidence": -3, "x": None},
                 comps(), comps(), "both"),
                ("int_weights", {"confidence": 0, "corroboration": 1, "recency": 0, "validation": 0}, comps(),
                 comps(), "loser"),
                ("sum_at_0_9", {"confidence": 0.25, "corroboration": 0.25, "recency": 0.2, "validation": 0.2},
                 comps(), comps(), "loser"),
                ("sum_at_1_1", {"confidence": 0.3, "corroboration": 0.3, "recency": 0.3, "validation": 0.2},
                 comps(), comps(), "loser"),
                ("upper_bound", {"confidence": 0.59, "corroboration": 0.15, "recency": 0.15, "validation": 0.15},
                 comps(c=0.0), comps(c=1.0), "loser")]
    r = rng("knowledge/feedback")
    for k in range(80):
        w = {key: r.choice([r.uniform(0.0, 0.7), 0.05, 0.6, r.uniform(-1, 2), 0.25]) for key in KEYS}
        win = comps(*(r.choice([r.uniform(-2, 4), 0.5, 1.0]) for _ in range(5)))
        lose = comps(*(r.choice([r.uniform(-2, 4), 0.5, 1.0]) for _ in range(5)))
        ce_cases.append((f"random_{k}", w, win, lose, r.choice(["loser", "loser", "both"])))
    for name, w, win, lose, pinned in ce_cases:
        ce = {"formula_winner": win, "formula_loser": lose, "user_pinned": pinned}
        f.ok(f"apply_feedback/{name}", "apply_feedback", {"weights_json": dumps(w), "counterexample_json": dumps(ce)},
             jdump(apply_feedback(w, ce)))
    assert jdump(apply_feedback(DEFAULT_WEIGHTS, {"formula_winner": comps(r=0.5), "formula_loser": comps(r=1.0),
                                                  "user_pinned": "loser"})) == \
        '{"confidence":0.25,"corroboration":0.15,"recency":0.41000000000000003,"validation":0.2}'
    # A fold of updates, as the host applies them.
    w = dict(DEFAULT_WEIGHTS)
    for k in range(30):
        ce = {"formula_winner": comps(*(r.uniform(0, 1) for _ in range(5))),
              "formula_loser": comps(*(r.uniform(0, 3) for _ in range(5))), "user_pinned": "loser"}
        want = apply_feedback(w, ce)
        f.ok(f"apply_feedback/fold_{k}", "apply_feedback", {"weights_json": jdump(w), "counterexample_json": dumps(ce)},
             jdump(want))
        w = want
    good_ce = dumps({"formula_winner": comps(), "formula_loser": comps(), "user_pinned": "loser"})
    for name, wj, cj, prefix, part in [
            ("weights", "{", good_ce, "invalid weights JSON: ", None),
            ("weights_first", "[]", "[]", "invalid weights JSON: ", None),
            ("pinned_token", dumps(DEFAULT_WEIGHTS), good_ce.replace('"loser"', '"Loser"'),
             "invalid counterexample JSON: ", None),
            ("missing_total", dumps(DEFAULT_WEIGHTS), good_ce.replace(',"weighted_total":1.0', "", 1),
             "invalid counterexample JSON: ", "missing field `weighted_total`"),
            ("missing_pinned", dumps(DEFAULT_WEIGHTS), dumps({"formula_winner": comps(), "formula_loser": comps()}),
             "invalid counterexample JSON: ", "missing field `user_pinned`")]:
        f.err(f"apply_feedback_error/{name}", "apply_feedback", {"weights_json": wj, "counterexample_json": cj},
              prefix=prefix, contains=[part] if part else ())

    for fwin in ("a", "b"):
        for dec in ("pin_a", "pin_b", "pin_both", "unpin"):
            e = fb_entry(fwin=fwin, dec=dec)
            f.ok(f"counterexample/{fwin}_{dec}", "feedback_to_counterexample", {"entry_json": dumps(e)},
                 counterexample(e))
    for name, text, part in [("token", dumps(fb_entry(dec="Pin_A")), None), ("winner", dumps(fb_entry(fwin="c")), None),
                             ("missing_ts", dumps({k: v for k, v in fb_entry().items() if k != "ts"}),
                              "missing field `ts`"), ("syntax", "nope", None),
                             ("float_ts", dumps(fb_entry(ts=1.5)), None)]:
        f.err(f"counterexample_error/{name}", "feedback_to_counterexample", {"entry_json": text},
              prefix="invalid feedback entry JSON: ", contains=[part] if part else ())
        f.err(f"append_feedback_error/{name}", "append_feedback_to_jsonl", {"existing": "", "entry_json": text},
              prefix="invalid feedback entry JSON: ", contains=[part] if part else ())

    e = dict(fb_entry(wc={k: 1 for k in SAMPLE_COMPONENTS}), note="dropped")
    canon = jdump(canonical_fb(e))
    for name, existing, want in [("empty", "", canon + "\n"), ("no_newline", "A", "A\n" + canon + "\n"),
                                 ("newline", "A\n", "A\n" + canon + "\n"), ("garbage_kept", "garbage\n\n",
                                                                             "garbage\n\n" + canon + "\n")]:
        f.ok(f"append_feedback/{name}", "append_feedback_to_jsonl", {"existing": existing, "entry_json": dumps(e)},
             want)

    build_read_rotate(f)
    build_weights_file(f)


ESC = r'"(?:[^"\\]|\\.)*"'


def build_read_rotate(f):
    good = [fb_entry(ts=1), fb_entry(ts=2, fwin="a", dec="unpin", a="x\"y"), dict(fb_entry(ts=3), more=1)]
    logs = [("empty", [], ""), ("one", [(dumps(good[0]), True)], None),
            ("three_crlf", [(dumps(g) + "\r", True) for g in good], None),
            ("blank_and_garbage", [(dumps(good[0]), True), ("", None), ("garbage", False)], None),
            ("spaces", [("   ", None), ("\t" + dumps(good[1]) + " ", True), ("\u3000", None)], None),
            ("bad_token", [(dumps(fb_entry(dec="Pin_A")), False), (dumps(good[2]), True)], None),
            ("missing", [(dumps({k: v for k, v in good[0].items() if k != "ts"}), False)], None),
            ("trailing_blank", [(dumps(good[0]), True), ("", None), ("", None)], None)]
    for name, pieces, literal in logs:
        content = literal if literal is not None else "\n".join(p for p, _ in pieces)
        entries, warn_lines = [], []
        for n, (p, ok) in enumerate(pieces, 1):
            if ok is None:
                continue
            if ok:
                entries.append(canonical_fb(json.loads(p.strip())))
            else:
                warn_lines.append(n)
        if not warn_lines:
            f.ok(f"read_feedback/{name}", "read_feedback_jsonl", {"content": content},
                 jdump({"entries": entries, "warnings": []}))
        else:
            # The warning texts end in the reader's own description.
            regex = (re.escape('{"entries":' + jdump(entries) + ',"warnings":[') +
                     ",".join(r'"line ' + str(n) + r': (?:[^"\\]|\\.)+"' for n in warn_lines) + re.escape("]}"))
            f.match(f"read_feedback/{name}", "read_feedback_jsonl", {"content": content}, regex)

    rot = [("A\nB\nC\n", 2), ("A\nB\nC\n", 3), ("A\nB\nC\n", 4), ("A\nB\nC", 2), ("A\nB\nC", 3), ("A\n\nB\n\nC\n", 2),
           ("A\n\nB\n\nC\n", 3), ("A\n  \nB\n", 2), ("A\n  \nB\n", 1), ("", 5), ("A\n", 0), ("A\n", -1),
           ("\n\n\n", 1), ("A\r\nB\r\nC\r\n", 1), ("A\nB\nC\n", -9223372036854775808),
           ("A\nB\nC\n", 9223372036854775807)]
    for k, (content, n) in enumerate(rot):
        if n <= 0:
            want = ""
        else:
            pieces = [p for p in content.split("\n") if p]
            want = content if len(pieces) <= n else "\n".join(pieces[-n:]) + "\n"
        f.ok(f"rotate/{k}", "rotate_feedback_log", {"content": content, "max_lines": n}, want)


def pretty_weights_file(d):
    lines = ["{"]
    items = list(d.items())
    for idx, (k, v) in enumerate(items):
        comma = "," if idx < len(items) - 1 else ""
        if k == "weights":
            lines.append(f'  "{k}": {{')
            wi = list(v.items())
            for j, (wk, wv) in enumerate(wi):
                lines.append(f'    "{wk}": {jdump(wv)}' + ("," if j < len(wi) - 1 else ""))
            lines.append("  }" + comma)
        else:
            lines.append(f"  {jstr(k)}: {jdump(v)}{comma}")
    lines.append("}")
    return "\n".join(lines)


def weights_file(version=1, updated=NOW, w=DEFAULT_WEIGHTS, lo=0.3, hi=0.85, count=0, last=0):
    return {"version": version, "updated_at": updated, "weights": fw(w), "threshold_lower": float(lo),
            "threshold_upper": float(hi), "feedback_count": count, "last_tuning_ts": last}


def build_weights_file(f):
    for t in (NOW, 0, -1, 9223372036854775807, -9223372036854775808):
        f.ok(f"weights_file/default_{t}", "default_weights_file", {"now_unix_seconds": t},
             jdump(weights_file(updated=t)))
    assert jdump(weights_file()) == (
        '{"version":1,"updated_at":1700000000,"weights":{"confidence":0.25,"corroboration":0.15,"recency":0.4,'
        '"validation":0.2},"threshold_lower":0.3,"threshold_upper":0.85,"feedback_count":0,"last_tuning_ts":0}')
    files = [("default", dumps(weights_file()), weights_file()),
             ("no_last_tuning", dumps({k: v for k, v in weights_file().items() if k != "last_tuning_ts"}),
              weights_file()),
             ("null_last_tuning", dumps(dict(weights_file(), last_tuning_ts=None)), weights_file()),
             ("ints_and_extra", '{"extra":[1],"feedback_count":4294967295,"threshold_upper":1,"threshold_lower":0,'
                                '"weights":{"validation":1,"recency":0,"corroboration":0.1,"confidence":1e-7},'
                                '"updated_at":-5,"version":1,"last_tuning_ts":12}',
              weights_file(updated=-5, w={"confidence": 1e-7, "corroboration": 0.1, "recency": 0, "validation": 1},
                           lo=0, hi=1, count=4294967295, last=12)),
             ("big_numbers", dumps(weights_file(w={"confidence": 1.5e16, "corroboration": 1e-5,
                                                   "recency": 9.999999999999999e-6, "validation": -0.0},
                                                lo=-2.5, hi=123456789.125)),
              weights_file(w={"confidence": 1.5e16, "corroboration": 1e-5, "recency": 9.999999999999999e-6,
                              "validation": -0.0}, lo=-2.5, hi=123456789.125))]
    for name, text, rec in files:
        f.ok(f"weights_file/parse_{name}", "parse_weights_file", {"content": text}, jdump(rec))
        f.ok(f"weights_file/serialize_{name}", "serialize_weights_file", {"file_json": text}, pretty_weights_file(rec))
    v2 = dumps(weights_file(version=2))
    f.err("weights_file/parse_version_2", "parse_weights_file", {"content": v2},
          "unsupported weights file version: 2 (expected 1)")
    f.err("weights_file/parse_version_0", "parse_weights_file", {"content": dumps(weights_file(version=0))},
          "unsupported weights file version: 0 (expected 1)")
    f.err("weights_file/parse_version_max", "parse_weights_file",
          {"content": dumps(weights_file(version=4294967295))},
          "unsupported weights file version: 4294967295 (expected 1)")
    f.ok("weights_file/serialize_version_2", "serialize_weights_file", {"file_json": v2},
         pretty_weights_file(weights_file(version=2)))
    assert pretty_weights_file(weights_file()) == (
        '{\n  "version": 1,\n  "updated_at": 1700000000,\n  "weights": {\n    "confidence": 0.25,\n'
        '    "corroboration": 0.15,\n    "recency": 0.4,\n    "validation": 0.2\n  },\n  "threshold_lower": 0.3,\n'
        '  "threshold_upper": 0.85,\n  "feedback_count": 0,\n  "last_tuning_ts": 0\n}')
    bad = [("missing_version", dumps({k: v for k, v in weights_file().items() if k != "version"}),
            "missing field `version`"),
           ("missing_weights", dumps({k: v for k, v in weights_file().items() if k != "weights"}),
            "missing field `weights`"),
           ("missing_count", dumps({k: v for k, v in weights_file().items() if k != "feedback_count"}),
            "missing field `feedback_count`"),
           ("weights_missing_recency", dumps(dict(weights_file(), weights={"confidence": 1, "corroboration": 1,
                                                                          "validation": 1})),
            "missing field `recency`"),
           ("duplicate", dumps(weights_file())[:-1] + ',"version":1}', "duplicate field `version`"),
           ("version_negative", dumps(weights_file(version=-1)), None),
           ("version_too_big", dumps(weights_file(version=4294967296)), None),
           ("version_float", dumps(weights_file()).replace('"version":1', '"version":1.0'), None),
           ("count_negative", dumps(weights_file(count=-1)), None),
           ("syntax", "{", None), ("empty", "", None), ("array", "[]", None)]
    for name, text, part in bad:
        f.err(f"weights_file/parse_error_{name}", "parse_weights_file", {"content": text},
              prefix="failed to parse weights file: ", contains=[part] if part else ())
        f.err(f"weights_file/serialize_error_{name}", "serialize_weights_file", {"file_json": text},
              prefix="invalid weights file JSON: ", contains=[part] if part else ())


def build_conversions(f):
    # Argument conversion: the class is fixed, the wording is the host's.
    c, w = dumps(claim()), dumps(DEFAULT_WEIGHTS)
    for id_, fn, args, kind in [
            ("now_float", "compute_score_components", {"claim_json": c, "now_unix_seconds": 1.0, "weights_json": w},
             "TypeError"),
            ("now_beyond_64_bits", "compute_score_components",
             {"claim_json": c, "now_unix_seconds": 2 ** 63, "weights_json": w}, "OverflowError"),
            ("now_below_64_bits", "default_weights_file", {"now_unix_seconds": -2 ** 63 - 1}, "OverflowError"),
            ("max_lines_beyond_64_bits", "rotate_feedback_log", {"content": "", "max_lines": 2 ** 64},
             "OverflowError"),
            ("claim_bytes", "compute_score_components", {"claim_json": c.encode(), "now_unix_seconds": 1,
                                                         "weights_json": w}, "TypeError"),
            ("tolerance_str", "respect_pin_in_resolution",
             {"existing_claim_json": c, "new_claim_id": "N", "existing_claim_id": "E", "resolution_winner": "N",
              "score_gap": 0.1, "similarity": 0.5, "tie_tolerance": "0.01"}, "TypeError"),
            ("mode_none", "filter_shadow_mode", {"actions_json": "[]", "mode": None}, "TypeError"),
            ("role_missing", "find_decision_for_pin", {"fact_id": "a", "log_content": ""}, "TypeError"),
            ("constant_with_argument", "contradiction_candidate_cap", {"x": 1}, "TypeError")]:
        f.err(f"conversion/{id_}", fn, args, type_=kind)
    # Integers are accepted where floats are.
    f.ok("conversion/int_tolerance", "respect_pin_in_resolution",
         {"existing_claim_json": c, "new_claim_id": "N", "existing_claim_id": "E", "resolution_winner": "N",
          "score_gap": 0, "similarity": 1, "tie_tolerance": 1},
         jdump(respect_pin(c, "N", "E", "N", 0.0, 1.0, 1.0)))


def build(f):
    build_conversions(f)
    build_constants(f)
    build_scores(f)
    build_pairs(f)
    build_detect(f)
    build_resolve(f)
    build_respect_pin(f)
    build_filter_and_log(f)
    build_feedback(f)
