"""The knowledge digest: template digests, the answer parser, assembly from
an answer, and the deterministic lines of the digest prompt."""
import datetime
import json
import re

import json_reference as strict_json
from debrief_reference import strip_fences
from digest_reference import CATEGORY_NAMES, assembled_digest, format_age, prompt_line, template_digest

from .common import jdump, rng

FAMILY = "digest"

NOW = 1_700_000_000
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


# ---------------------------------------------------------------- oracle


def parse_response(raw):
    """(result JSON, None) or (None, (message or prefix, exact?))."""
    s = strip_fences(raw)
    try:
        doc = strict_json.loads(s)
    except ValueError:
        return None, ("digest response is not valid JSON: ", False)
    if not isinstance(doc, dict):
        return None, ("digest response must be a JSON object", True)
    ident = doc.get("identity")
    if not isinstance(ident, str):
        return None, ("digest response missing `identity` string field", True)
    if ident == "":
        return None, ("digest response `identity` must be non-empty", True)
    out = {"identity": ident}
    for key in ("top_claim_indices", "recent_decision_indices"):
        if key not in doc:
            out[key] = []
            continue
        v = doc[key]
        if not isinstance(v, list):
            return None, (f"field `{key}` must be an array", True)
        for x in v:
            if not isinstance(x, int) or isinstance(x, bool) or x < 0:
                return None, (f"field `{key}` must contain positive integers", True)
            if x == 0:
                return None, (f"field `{key}` contains zero; indices are 1-based", True)
        out[key] = list(v)
    key = "active_project_names"
    names = doc.get(key, [])
    if not isinstance(names, list):
        return None, (f"field `{key}` must be an array", True)
    if not all(isinstance(x, str) for x in names):
        return None, (f"field `{key}` must contain strings", True)
    out[key] = [x for x in names if x]
    return out, None


# ---------------------------------------------------------------- inputs


def iso(unix):
    return (EPOCH + datetime.timedelta(seconds=unix)).strftime("%Y-%m-%dT%H:%M:%SZ")


def claim(text, cat="fact", cf=0.9, imp=5, ea=None, entities=()):
    c = {"t": text, "c": cat, "cf": cf, "i": imp, "sa": "test"}
    if ea is not None:
        c["ea"] = ea
    if entities:
        c["e"] = [{"n": n, "tp": tp} for n, tp in entities]
    return c


def random_claims(r, n):
    out = []
    for k in range(n):
        ea = r.choice([None, iso(NOW - r.choice([0, 3600, 86400, 86399, 172800, 45 * 86400, 400 * 86400,
                                                  800 * 86400, r.randrange(0, 3000 * 86400)])), "garbage",
                       iso(NOW - r.choice([0, 86400]))])
        ents = [(r.choice(["Apollo", "apollo", " APOLLO ", "Zeus", "Hera", "Kelvin", "", "  "]),
                 r.choice(["project", "project", "person", "tool"])) for _ in range(r.randint(0, 3))]
        out.append(claim(f"claim {k} {r.choice(['tea', 'Rust', 'Oslo', 'é', '北京'])}",
                         r.choice(["fact", "dec", "dec", "pref", "goal"]), r.choice([0.5, 0.9, 1, 0.125]),
                         r.choice([0, 1, 5, 5, 10, 255]), ea, ents))
    return out


def template_cases():
    now = NOW
    cases = {
        "empty": [],
        "one_no_ea": [claim("Likes tea")],
        "equal_scores_keep_order": [claim("b"), claim("a"), claim("c")],
        "eleven_claims": [claim(f"fact {k}", imp=k % 4) for k in range(11)],
        "four_decisions": [claim(f"d{k}", "dec", ea=iso(now - k * 86400) if k != 2 else None) for k in range(4)],
        "decision_no_ea_last": [claim("undated", "dec"), claim("dated", "dec", ea=iso(now - 10 ** 8))],
        "decisions_equal_times": [claim(f"d{k}", "dec", ea=iso(now)) for k in range(5)],
        "twelve_projects": [claim("p", entities=[(f"Project {k:02d}", "project") for k in range(12)])],
        "project_forms": [claim("a", entities=[("Apollo", "project")]), claim("b", entities=[("apollo", "project")]),
                          claim("c", entities=[("Zeus", "project"), ("zeus", "person"), ("", "project"),
                                               (" \t", "project")])],
        "project_counts": [claim("a", entities=[("b", "project"), ("a", "project"), ("B", "project")]),
                           claim("b", entities=[("Ä", "project"), ("a", "project")])],
        "entity_count_empty_names": [claim("a", entities=[("", "person"), ("  ", "tool"), ("X", "place"),
                                                          ("x", "concept")])],
        "future_ea": [claim("f", ea=iso(now + 3600)), claim("g", ea=iso(now + 10 ** 6), imp=1)],
        "zero_importance": [claim("z", imp=0, ea=iso(now)), claim("y", imp=1)],
        "versions_before_1970": [claim("old", ea="1960-01-01T00:00:00Z")],
        "version_latest": [claim("a", ea="2020-01-01T00:00:00Z"), claim("b", ea="2021-06-01T12:00:00+02:00"),
                           claim("c", ea="bad")],
        "timestamp_forms": [claim("z", ea="2023-11-14T22:13:20z"), claim("t", ea="2023-11-14t22:13:20Z"),
                            claim("frac", ea="2023-11-13T22:13:20.999999Z"),
                            claim("leap", ea="2016-12-31T23:59:60Z"), claim("off", ea="2023-11-15T10:13:20+12:00"),
                            claim("neg", ea="2023-11-14T12:13:20-10:00"), claim("no_off", ea="2023-11-14T22:13:20"),
                            claim("space", ea="2023-11-14 22:13:20Z"), claim("date", ea="2023-11-14"),
                            claim("bad_day", ea="2023-02-30T00:00:00Z")],
        "ages": [claim(f"age {d}", ea=iso(now - d)) for d in (-3600, 0, 86399, 86400, 172799, 172800, 29 * 86400,
                                                               2591999, 2592000, 45 * 86400, 59 * 86400 + 86399,
                                                               60 * 86400, 364 * 86400, 31535999, 31536000,
                                                               400 * 86400, 729 * 86400 + 86399, 730 * 86400,
                                                               800 * 86400, 10 ** 9)],
        "escapes": [claim("quote \" slash \\ tab \t nl \n ctl \u0001 é 🎉", "pref")],
        "trailing_space_text": [claim("ends with spaces   \u3000")],
        "cf_forms": [claim("a", cf=1), claim("b", cf=-0.0), claim("c", cf=1e-7), claim("d", cf=1.5e16)],
        # Scores one ulp apart: the importance divided by 1 + a / 30, not
        # multiplied by its reciprocal (which would tie them).
        "scores_one_ulp_apart": [claim("p0", imp=162, ea="2017-09-18T15:47:14Z"),
                                 claim("p1", imp=48, ea="2022-02-07T21:12:16Z")],
    }
    # Prompt text limits: the cut falls on ASCII, and trailing white space goes first.
    head = "Known facts about you:\n1. "
    cases["exactly_2000"] = [claim("b" * (2000 - len(head)))]
    cases["one_over"] = [claim("b" * (2001 - len(head)))]
    cases["long_many"] = [claim("x" * 300 + f" {k}") for k in range(11)]
    cases["long_then_space"] = [claim("b" * (2000 - len(head)) + "   ")]
    r = rng("digest/template")
    for k in range(100):
        cases[f"random_{k}"] = random_claims(r, r.randint(1, 16))
    return cases


def build_template(f):
    for name, claims in template_cases().items():
        f.ok(f"template/{name}", "build_template_digest", {"claims_json": dumps(claims), "now_unix_seconds": NOW},
             jdump(template_digest(claims, NOW)))
    for name, now in [("epoch", 0), ("before_epoch", -1), ("year_1", -62135596800), ("max_year", 253402300799),
                      ("leap_day", 951782400), ("y2038", 2 ** 31)]:
        claims = [claim("a", ea="2000-02-29T00:00:00Z"), claim("d", "dec")]
        f.ok(f"template/now_{name}", "build_template_digest", {"claims_json": dumps(claims), "now_unix_seconds": now},
             jdump(template_digest(claims, now)))
    # Ages across the whole calendar: the differences are exact.
    far = [claim("year one", ea="0001-01-01T00:00:00Z"), claim("last second", "dec", ea="9999-12-31T23:59:59Z"),
           claim("offset", "dec", ea="0001-01-01T00:00:00+23:59"), claim("undated", "dec")]
    for name, now in [("far_future", 253402300799), ("far_past", -62135596800)]:
        f.ok(f"template/ages_{name}", "build_template_digest", {"claims_json": dumps(far), "now_unix_seconds": now},
             jdump(template_digest(far, now)))
    for name, text, part in [("syntax", "[", None), ("object", "{}", None),
                             ("missing_t", '[{"c":"fact","cf":1,"i":1,"sa":"x"}]', "missing field `t`"),
                             ("bad_category", '[{"t":"a","c":"decision","cf":1,"i":1,"sa":"x"}]', None),
                             ("importance_256", '[{"t":"a","c":"dec","cf":1,"i":256,"sa":"x"}]', None)]:
        f.err(f"template_error/{name}", "build_template_digest", {"claims_json": text, "now_unix_seconds": NOW},
              prefix="invalid claims JSON: ", contains=[part] if part else ())


def build_prompt(f):
    rules = ["Prefer claims that describe ongoing state (preferences, roles, projects) over one-off facts",
             "Top claims should cover: role, location, employer, current projects, key preferences, recent decisions",
             "If there are fewer than 10 active claims, return fewer indices",
             "Indices are 1-based, matching the [N] markers above", "Never invent information not in the claims"]
    lists = {
        "one": [claim("Likes tea", "pref", 0.9)],
        "every_category": [claim(f"c {c}", c, 0.5) for c in CATEGORY_NAMES],
        "confidences": [claim(f"x{k}", cf=cf) for k, cf in enumerate([0.9, 1, 0, 0.125, 0.135, 0.005, 0.015, -0.5,
                                                                       12.3456, 1e20, 0.999, 0.995, 2.675])],
        "texts": [claim("line\nbreak"), claim(""), claim("[2] (fact) nested"), claim("é 北京 🎉")],
        "twenty_five": [claim(f"claim {k}", "dec" if k % 3 else "goal") for k in range(25)],
    }
    # Times after the clock's reach read as "today" whatever the clock says.
    lists["future_and_unreadable"] = [claim("future", "dec", 0.5, ea="9999-12-31T23:59:59Z"),
                                      claim("unreadable", ea="2024-13-01T00:00:00Z"), claim("none", "sum", 0.25)]
    # Times long past read as some number of years, whatever the clock says
    # (the clock is after 2026).
    lists["long_past"] = [claim("old", "epi", 0.75, ea="1971-01-01T00:00:00Z"),
                          claim("older", "ctx", 0.5, ea="0001-01-01T00:00:00Z")]
    for name, claims in lists.items():
        lines = "".join(prompt_line(p, c, NOW) for p, c in enumerate(claims, 1))
        lines = re.escape(lines)
        for c in claims:
            if c.get("ea", "").startswith(("1971", "0001")):
                lines = lines.replace(re.escape(format_age(c["ea"], NOW)), r"\d+\ years\ ago", 1)
        regex = ("(?s)[^\\n]+\\n[^\\n]+\\n[^\\n]+\\n\\nHere are the active claims:\\n\\n" + lines +
                 re.escape("\nProduce a JSON object with this exact schema. Return ONLY the JSON, no markdown fences."
                           "\n\n") +
                 '\\{\\n  "identity": [^\\n]*You are[^\\n]*,\\n  "top_claim_indices": [^\\n]*,\\n'
                 '  "recent_decision_indices": [^\\n]*,\\n  "active_project_names": [^\\n]*\\n\\}' +
                 re.escape("\n\nRules:\n- ") + '[^\\n]*\\("You are\\.\\.\\."\\)[^\\n]*' +
                 "".join(re.escape("\n- " + x) for x in rules) + "\\n?")
        f.match(f"prompt/{name}", "build_digest_prompt", {"claims_json": dumps(claims)}, regex)
    f.err("prompt_error/empty", "build_digest_prompt", {"claims_json": "[]"},
          "build_digest_prompt requires at least one claim")
    f.err("prompt_error/syntax", "build_digest_prompt", {"claims_json": "[{]"}, prefix="invalid claims JSON: ")
    f.err("prompt_error/bad_claim", "build_digest_prompt", {"claims_json": '[{"t":"a"}]'},
          prefix="invalid claims JSON: ", contains=["missing field `c`"])


def answers():
    good = {"identity": "You are a backend engineer.", "top_claim_indices": [1, 3],
            "recent_decision_indices": [2], "active_project_names": ["Apollo", "", "Zeus"]}
    g = dumps(good)
    out = {
        "plain": g,
        "fenced_lang": "```json\n" + g + "\n```",
        "fenced_bare": "```\n" + g + "\n```",
        "fenced_spaces": "  \n```json\n" + g + "  \n\t```  \n",
        "fence_one_line": "```" + g + "```",
        "fence_open_only": "```json\n" + g,
        "fence_close_only": g + "\n```",
        "backticks_short": "``",
        "empty": "",
        "blank": " \n ",
        "pretty": json.dumps(good, indent=2),
        "unknown_keys": dumps(dict(good, extra={"a": 1}, notes=None)),
        "missing_lists": dumps({"identity": "  You are X.  "}),
        "duplicate_indices": dumps({"identity": "I", "top_claim_indices": [2, 2, 1], "recent_decision_indices": []}),
        "big_index": dumps({"identity": "I", "top_claim_indices": [4294967296]}),
        "not_object": "[1, 2]",
        "string": '"You are"',
        "no_identity": dumps({"top_claim_indices": [1]}),
        "identity_null": dumps({"identity": None}),
        "identity_number": dumps({"identity": 5}),
        "identity_empty": dumps({"identity": ""}),
        "identity_blank": dumps({"identity": " "}),
        "top_null": dumps({"identity": "I", "top_claim_indices": None}),
        "top_object": dumps({"identity": "I", "top_claim_indices": {"a": 1}}),
        "top_zero": dumps({"identity": "I", "top_claim_indices": [1, 0]}),
        "top_negative": dumps({"identity": "I", "top_claim_indices": [-1]}),
        "top_fraction": '{"identity":"I","top_claim_indices":[1.0]}',
        "top_exponent": '{"identity":"I","top_claim_indices":[1e2]}',
        "top_string": '{"identity":"I","top_claim_indices":["1"]}',
        "top_bool": '{"identity":"I","top_claim_indices":[true]}',
        "zero_before_negative": '{"identity":"I","top_claim_indices":[0,-1]}',
        "negative_before_zero": '{"identity":"I","top_claim_indices":[-1,0]}',
        "recent_zero": dumps({"identity": "I", "top_claim_indices": [1], "recent_decision_indices": [0]}),
        "recent_not_array": dumps({"identity": "I", "recent_decision_indices": "2"}),
        "top_error_first": dumps({"identity": "I", "top_claim_indices": [0], "recent_decision_indices": "x"}),
        "names_not_array": dumps({"identity": "I", "active_project_names": "Apollo"}),
        "names_null": dumps({"identity": "I", "active_project_names": None}),
        "names_number": dumps({"identity": "I", "active_project_names": ["a", 1]}),
        "names_all_empty": dumps({"identity": "I", "active_project_names": ["", ""]}),
        "names_untrimmed": dumps({"identity": "I", "active_project_names": [" a ", "\t"]}),
        "identity_error_first": dumps({"identity": "", "top_claim_indices": [0]}),
        "trailing_text": g + " x",
        "escapes": dumps({"identity": "You are \"q\" \\ é\u0001🎉"}),
    }
    r = rng("digest/answers")
    values = {"identity": ["You are X.", "", " ", None, 3, ["a"]],
              "top_claim_indices": [[1, 2], [], [0], [3, 1, 3], [-2], [1.5], None, "1", [1, "2"], [4]],
              "recent_decision_indices": [[2], [], [0, 1], [4, 4], [True], {}, [2, 0]],
              "active_project_names": [["A", "", "B"], [], [""], ["x", None], "A", None, [" P "]]}
    for k in range(40):
        obj = {}
        for key in r.sample(list(values), r.randint(1, 4)):
            obj[key] = r.choice(values[key])
        text = json.dumps(obj, ensure_ascii=r.random() < 0.5)
        if r.random() < 0.3:
            text = "```json\n" + text + "\n```"
        out[f"random_{k}"] = text
    return out


def build_parse(f):
    for name, raw in answers().items():
        result, error = parse_response(raw)
        if error is None:
            f.ok(f"parse/{name}", "parse_digest_response", {"raw": raw}, jdump(result))
        elif error[1]:
            f.err(f"parse/{name}", "parse_digest_response", {"raw": raw}, error[0])
        else:
            f.err(f"parse/{name}", "parse_digest_response", {"raw": raw}, prefix=error[0])


def build_assemble(f):
    claims = [claim("Works at Acme", "fact", 0.9, 7, iso(NOW - 86400)), claim("Chose Rust", "dec", 1, 3, None),
              claim("Lives in Lisbon", "pref", 0.5, 9, iso(NOW - 45 * 86400), [("Apollo", "project")]),
              claim("Dropped Go", "dec", 0.25, 1, iso(NOW + 5))]
    parsed = [
        ("basic", {"identity": "You are a backend engineer.", "top_claim_indices": [1, 3],
                   "recent_decision_indices": [2], "active_project_names": ["Apollo"]}),
        ("duplicates", {"identity": "I", "top_claim_indices": [4, 4, 1, 1, 2, 3, 3, 2, 1, 4, 4, 4],
                        "recent_decision_indices": [2, 2, 2, 4], "active_project_names": []}),
        ("no_lists", {"identity": "  padded identity \n", "top_claim_indices": [],
                      "recent_decision_indices": [], "active_project_names": []}),
        ("empty_identity", {"identity": "", "top_claim_indices": [2], "recent_decision_indices": [],
                            "active_project_names": ["a", "b"]}),
        ("blank_identity_only", {"identity": " \u3000", "top_claim_indices": [], "recent_decision_indices": [],
                                 "active_project_names": []}),
        ("only_recent", {"identity": "You", "top_claim_indices": [], "recent_decision_indices": [4],
                         "active_project_names": []}),
        ("only_projects", {"identity": "You", "top_claim_indices": [], "recent_decision_indices": [],
                           "active_project_names": [f"P{k}" for k in range(12)] + ["", " "]}),
        ("long_identity", {"identity": "y" * 1990, "top_claim_indices": [1], "recent_decision_indices": [],
                           "active_project_names": []}),
        ("identity_2000", {"identity": "y" * 2000 + "   ", "top_claim_indices": [], "recent_decision_indices": [],
                           "active_project_names": []}),
    ]
    for name, p in parsed:
        f.ok(f"assemble/{name}", "assemble_digest_from_llm",
             {"parsed_json": dumps(p), "claims_json": dumps(claims), "now_unix_seconds": NOW},
             jdump(assembled_digest(p, claims, NOW)))
    # Parsing then assembling, as the host does.
    for name, raw in answers().items():
        result, error = parse_response(raw)
        if error is not None or any(i > len(claims) for i in result["top_claim_indices"] +
                                    result["recent_decision_indices"]):
            continue
        f.ok(f"assemble/parsed_{name}", "assemble_digest_from_llm",
             {"parsed_json": jdump(result), "claims_json": dumps(claims), "now_unix_seconds": NOW},
             jdump(assembled_digest(result, claims, NOW)))
    r = rng("digest/assemble")
    for k in range(50):
        cl = random_claims(r, r.randint(1, 12))
        p = {"identity": r.choice(["You are Ana.", "  You are Bo.\n", "x" * r.randint(1, 1990), ""]),
             "top_claim_indices": [r.randint(1, len(cl)) for _ in range(r.randint(0, 12))],
             "recent_decision_indices": [r.randint(1, len(cl)) for _ in range(r.randint(0, 4))],
             "active_project_names": [r.choice(["Apollo", "Zeus", "\u00e9t\u00e9", " x "]) for _ in range(r.randint(0, 12))]}
        now = NOW + r.choice([0, 1, 86400, -86400])
        f.ok(f"assemble/random_{k}", "assemble_digest_from_llm",
             {"parsed_json": dumps(p), "claims_json": dumps(cl), "now_unix_seconds": now},
             jdump(assembled_digest(p, cl, now)))
    f.ok("assemble/empty_claims", "assemble_digest_from_llm",
         {"parsed_json": dumps(parsed[2][1]), "claims_json": "[]", "now_unix_seconds": NOW},
         jdump(assembled_digest(parsed[2][1], [], NOW)))
    f.ok("assemble/extra_keys", "assemble_digest_from_llm",
         {"parsed_json": dumps(dict(parsed[0][1], more=[1, 2])), "claims_json": dumps(claims),
          "now_unix_seconds": NOW}, jdump(assembled_digest(parsed[0][1], claims, NOW)))
    n = len(claims)
    for name, top, recent, cl, message in [
            ("top_high", [1, 5], [9], claims, f"top_claim_indices index 5 out of range (1..={n})"),
            ("top_zero", [0], [], claims, f"top_claim_indices index 0 out of range (1..={n})"),
            ("recent_high", [4], [1, 5], claims, f"recent_decision_indices index 5 out of range (1..={n})"),
            ("empty_claims", [], [1], [], "recent_decision_indices index 1 out of range (1..=0)"),
            ("huge", [18446744073709551615], [], claims,
             f"top_claim_indices index 18446744073709551615 out of range (1..={n})")]:
        p = {"identity": "I", "top_claim_indices": top, "recent_decision_indices": recent, "active_project_names": []}
        f.err(f"assemble_error/{name}", "assemble_digest_from_llm",
              {"parsed_json": dumps(p), "claims_json": dumps(cl), "now_unix_seconds": NOW}, message)
    full = {"identity": "I", "top_claim_indices": [], "recent_decision_indices": [], "active_project_names": []}
    for name, text, part in [
            ("missing_identity", dumps({k: v for k, v in full.items() if k != "identity"}), "missing field `identity`"),
            ("missing_names", dumps({k: v for k, v in full.items() if k != "active_project_names"}),
             "missing field `active_project_names`"),
            ("duplicate", dumps(full)[:-1] + ',"identity":"J"}', "duplicate field `identity`"),
            ("syntax", "{", None), ("negative_index", dumps(dict(full, top_claim_indices=[-1])), None)]:
        f.err(f"assemble_error/parsed_{name}", "assemble_digest_from_llm",
              {"parsed_json": text, "claims_json": "not json", "now_unix_seconds": NOW},
              prefix="invalid ParsedDigestResponse JSON: ", contains=[part] if part else ())
    f.err("assemble_error/claims", "assemble_digest_from_llm",
          {"parsed_json": dumps(full), "claims_json": "[{}]", "now_unix_seconds": NOW},
          prefix="invalid claims JSON: ")


def build(f):
    build_template(f)
    build_prompt(f)
    build_parse(f)
    build_assemble(f)
