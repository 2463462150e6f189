"""Compact claims, entity names, Memory Taxonomy v1, pin status and boosts."""
import hashlib
import json
import math

from text_reference import entity_id, normalize_entity_name

from .common import jdump, rng, ws_trim

FAMILY = "claims_pins"

CATEGORIES = ["fact", "pref", "dec", "epi", "goal", "ctx", "sum", "rule", "ent", "dig"]
STATUSES = ["a", "s", "r", "c", "p"]
ENTITY_TYPES = ["person", "project", "tool", "company", "concept", "place"]
V1_TYPES = ["claim", "preference", "directive", "commitment", "episode", "summary"]
SOURCES = ["user", "user-inferred", "assistant", "external", "derived"]
SCOPES = ["work", "personal", "health", "family", "creative", "finance", "misc", "unspecified"]
VOLATILITY = ["stable", "updatable", "ephemeral"]
TYPE_TO_CATEGORY = {"claim": "claim", "preference": "pref", "directive": "rule", "commitment": "goal",
                    "episode": "epi", "summary": "sum"}


class Bad(Exception):
    pass


def load_strict(text):
    """JSON with duplicate members refused; None/NaN literals refused."""
    def pairs(items):
        seen = set()
        for k, _ in items:
            if k in seen:
                raise Bad(f"duplicate field `{k}`")
            seen.add(k)
        return dict(items)

    def no_const(c):
        raise Bad("bad literal")
    try:
        return json.loads(text, object_pairs_hook=pairs, parse_constant=no_const)
    except json.JSONDecodeError as e:
        raise Bad("syntax") from e


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def opt_text(d, k):
    v = d.get(k)
    if v is None:
        return None
    if not isinstance(v, str):
        raise Bad(k)
    return v


def parse_claim(text):
    d = load_strict(text)
    if not isinstance(d, dict):
        raise Bad("not an object")
    for k in ("t", "c", "cf", "i", "sa"):
        if k not in d:
            raise Bad(f"missing field `{k}`")
    c = {}
    if not isinstance(d["t"], str):
        raise Bad("t")
    c["t"] = d["t"]
    if d["c"] not in CATEGORIES or not isinstance(d["c"], str):
        raise Bad("c")
    c["c"] = d["c"]
    if not is_num(d["cf"]):
        raise Bad("cf")
    c["cf"] = float(d["cf"])
    if not is_int(d["i"]) or not 0 <= d["i"] <= 255:
        raise Bad("i")
    c["i"] = d["i"]
    cc = d.get("cc", 1) if "cc" in d else 1
    if not is_int(cc) or not 0 <= cc <= 4294967295:
        raise Bad("cc")
    c["cc"] = cc
    if not isinstance(d["sa"], str):
        raise Bad("sa")
    c["sa"] = d["sa"]
    for k in ("sc", "ea"):
        c[k] = opt_text(d, k)
    ents = d.get("e", []) if "e" in d else []
    if not isinstance(ents, list):
        raise Bad("e")
    out = []
    for e in ents:
        if not isinstance(e, dict) or "n" not in e or "tp" not in e:
            raise Bad("entity")
        if not isinstance(e["n"], str) or not isinstance(e["tp"], str) or e["tp"] not in ENTITY_TYPES:
            raise Bad("entity")
        ent = {"n": e["n"], "tp": e["tp"]}
        r = opt_text(e, "r")
        if r is not None:
            ent["r"] = r
        out.append(ent)
    c["e"] = out
    for k in ("sup", "sby", "vf"):
        c[k] = opt_text(d, k)
    st = d.get("st", "a") if "st" in d else "a"
    if not isinstance(st, str) or st not in STATUSES:
        raise Bad("st")
    c["st"] = st
    return c


def write_claim(c):
    out = {"t": c["t"], "c": c["c"], "cf": c["cf"], "i": c["i"]}
    if c["cc"] != 1:
        out["cc"] = c["cc"]
    out["sa"] = c["sa"]
    for k in ("sc", "ea"):
        if c[k] is not None:
            out[k] = c[k]
    if c["e"]:
        out["e"] = c["e"]
    for k in ("sup", "sby", "vf"):
        if c[k] is not None:
            out[k] = c[k]
    if c["st"] != "a":
        out["st"] = c["st"]
    return jdump(out)


def fallback(text, sa="unknown"):
    return jdump({"t": text, "c": "fact", "cf": 0.7, "i": 5, "sa": sa})


def claim_or_legacy(text):
    try:
        return write_claim(parse_claim(text))
    except Bad:
        pass
    try:
        v = json.loads(text, parse_constant=lambda c: (_ for _ in ()).throw(Bad(c)))
    except (json.JSONDecodeError, Bad):
        return fallback(text)
    if isinstance(v, str):
        return fallback(v)
    if isinstance(v, dict):
        t = v["t"] if "t" in v else v.get("text")
        t = t if isinstance(t, str) else text
        if "a" in v:
            sa = v["a"]
        elif isinstance(v.get("metadata"), dict) and "source" in v["metadata"]:
            sa = v["metadata"]["source"]
        else:
            sa = None
        return fallback(t, sa if isinstance(sa, str) else "unknown")
    return fallback(text)


# ------------------------------------------------------------ v1

V1_META = ["subtype", "session_id", "context", "key_outcomes", "open_threads", "lessons", "topics_discussed",
           "files_affected", "import_source"]


def parse_v1(text):
    d = load_strict(text)
    if not isinstance(d, dict):
        raise Bad("not an object")
    for k in ("id", "text", "type", "source", "created_at"):
        if k not in d:
            raise Bad(f"missing field `{k}`")
    c = {}
    for k in ("id", "text", "created_at"):
        if not isinstance(d[k], str):
            raise Bad(k)
        c[k] = d[k]
    for k, tokens in (("type", V1_TYPES), ("source", SOURCES)):
        if not isinstance(d[k], str) or d[k] not in tokens:
            raise Bad(k)
        c[k] = d[k]
    # Members with a default refuse null (as the compact claim's cc, e and st
    # do); members without one read null as absent.
    sv = d.get("schema_version", "1.0")
    if not isinstance(sv, str):
        raise Bad("schema_version")
    c["schema_version"] = sv
    for k, tokens, default in (("scope", SCOPES, "unspecified"), ("volatility", VOLATILITY, "updatable")):
        v = d.get(k, default)
        if not isinstance(v, str) or v not in tokens:
            raise Bad(k)
        c[k] = v
    ents = d.get("entities", [])
    if not isinstance(ents, list):
        raise Bad("entities")
    c["entities"] = []
    for e in ents:
        if not isinstance(e, dict) or "name" not in e or "type" not in e:
            raise Bad("entity")
        if not isinstance(e["name"], str) or not isinstance(e["type"], str) or e["type"] not in ENTITY_TYPES:
            raise Bad("entity")
        ent = {"name": e["name"], "type": e["type"]}
        r = opt_text(e, "role")
        if r is not None:
            ent["role"] = r
        c["entities"].append(ent)
    for k in ("reasoning", "expires_at"):
        c[k] = opt_text(d, k)
    imp = d.get("importance")
    if imp is not None and (not is_int(imp) or not 0 <= imp <= 255):
        raise Bad("importance")
    c["importance"] = imp
    conf = d.get("confidence")
    if conf is not None and not is_num(conf):
        raise Bad("confidence")
    c["confidence"] = None if conf is None else float(conf)
    c["superseded_by"] = opt_text(d, "superseded_by")
    ps = d.get("pin_status")
    if ps is not None and (not isinstance(ps, str) or ps not in ("pinned", "unpinned")):
        raise Bad("pin_status")
    c["pin_status"] = ps
    md = d.get("metadata")
    meta = {}
    if md is not None:
        if not isinstance(md, dict):
            raise Bad("metadata")
        for k in V1_META:
            lists = ("key_outcomes", "open_threads", "lessons", "topics_discussed", "files_affected")
            if k not in md or (md[k] is None and k not in lists):
                continue
            v = md[k]
            if k in lists:
                if not isinstance(v, list) or not all(isinstance(x, str) for x in v):
                    raise Bad(k)
                if v:
                    meta[k] = v
            else:
                if not isinstance(v, str):
                    raise Bad(k)
                meta[k] = v
    c["metadata"] = meta
    return c


def write_v1(c):
    out = {k: c[k] for k in ("id", "text", "type", "source", "created_at")}
    if c["schema_version"] != "1.0":
        out["schema_version"] = c["schema_version"]
    if c["scope"] != "unspecified":
        out["scope"] = c["scope"]
    if c["volatility"] != "updatable":
        out["volatility"] = c["volatility"]
    if c["entities"]:
        out["entities"] = c["entities"]
    for k in ("reasoning", "expires_at", "importance", "confidence", "superseded_by", "pin_status"):
        if c[k] is not None:
            out[k] = c[k]
    if c["metadata"]:
        out["metadata"] = c["metadata"]
    return jdump(out)


def ascii_lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def lossy_type(s):
    t = ascii_lower(ws_trim(s))
    return t if t in V1_TYPES else "claim"


def lossy_source(s):
    t = ascii_lower(ws_trim(s)).replace(" ", "-").replace("_", "-")
    return t if t in SOURCES else "user-inferred"


def lossy_pin(s):
    return "pinned" if ascii_lower(ws_trim(s)) == "pinned" else "unpinned"


def is_pinned(text):
    try:
        return parse_v1(text)["pin_status"] == "pinned"
    except Bad:
        pass
    try:
        return parse_claim(text)["st"] == "p"
    except Bad:
        return False


# ------------------------------------------------------------ pin boost

I64 = (-(2 ** 63), 2 ** 63 - 1)


def boost(tier, now, cfg):
    if tier["tier"] == "none":
        return 1.0
    if tier["tier"] == "hard":
        return float(cfg["hard_boost"])
    age = min(max(now - tier["pinned_at"], I64[0]), I64[1])
    days = float(age) / 86400.0
    mx = float(cfg["soft_max_boost"])
    hl = cfg["soft_half_life_days"]
    if not days > 0 or hl == 0:
        return mx
    return 1 + (mx - 1) * math.exp((days * -0.6931471805599453) / hl)


def check_literals():
    """The oracles reproduce the worked examples of the rules."""
    assert write_claim(parse_claim('{"t":"Likes tea","c":"fact","cf":0.9,"i":6,"sa":"unknown"}')) == \
        '{"t":"Likes tea","c":"fact","cf":0.9,"i":6,"sa":"unknown"}'
    assert write_claim(parse_claim('{"t":"x","c":"pref","cf":1,"i":3,"sa":"a1","cc":1,"st":"a","e":[]}')) == \
        '{"t":"x","c":"pref","cf":1.0,"i":3,"sa":"a1"}'
    assert claim_or_legacy("Hello") == '{"t":"Hello","c":"fact","cf":0.7,"i":5,"sa":"unknown"}'
    assert claim_or_legacy('{"text":"Met Bob","metadata":{"source":"import"}}') == \
        '{"t":"Met Bob","c":"fact","cf":0.7,"i":5,"sa":"import"}'
    assert normalize_entity_name("\tAlice \u00a0 SMITH \n") == "alice smith"
    assert lossy_type(" Episode ") == "episode" and lossy_type("pref") == "claim"
    assert lossy_source("tool") == "user-inferred" and lossy_source("Derived") == "derived"
    assert lossy_pin(" PINNED \n") == "pinned" and lossy_pin("pin") == "unpinned"
    dcfg = {"soft_half_life_days": 90, "soft_max_boost": 1.5, "hard_boost": 1.5}
    assert boost({"tier": "soft", "pinned_at": 0}, 7776000, dcfg) == 1.25
    assert boost({"tier": "soft", "pinned_at": 0}, 15552000, dcfg) == 1.125
    assert boost({"tier": "soft", "pinned_at": 0}, 0, dcfg) == 1.5
    v1 = parse_v1('{"id":"1","text":"t","type":"preference","source":"user","created_at":"2024-01-01T00:00:00Z",'
                  '"schema_version":"1.0","scope":"unspecified","volatility":"updatable","entities":[],"metadata":{}}')
    assert write_v1(v1) == ('{"id":"1","text":"t","type":"preference","source":"user",'
                            '"created_at":"2024-01-01T00:00:00Z"}')


def build(f):
    check_literals()
    build_entities(f)
    build_claims(f)
    build_v1(f)
    build_pins(f)
    build_random_v1(f)
    build_mutations(f)


def build_entities(f):
    names = ["\tAlice \u00a0 SMITH \n", "alice smith", "Alice Smith", "", "   ", "\u3000\u2003", "E\u0301cole",
             "ÉCOLE", "ΟΔΟΣ", "Σ", "ΑΣ Β", "\u0130stanbul", "STRASSE \u1e9e", "Kelvin\u212a", "\u212bngstr\u00f6m",
             "ﬁle", "Mr.\u2028Bob", "a\u200bb", "\u0085x\u0085", "北京 ", "A\u0328\u0301", "ǅemal", "Ⅻ",
             "Über  Straße", "  multiple   inner   spaces  "]
    for i, n in enumerate(names):
        f.ok(f"entity_name/{i}", "normalize_entity_name", {"name": n}, normalize_entity_name(n))
        f.ok(f"entity_id/{i}", "deterministic_entity_id", {"name": n}, entity_id(n))
    assert hashlib.sha256(b"").hexdigest()[:16] == "e3b0c44298fc1c14"


def claim_inputs():
    base = {"t": "Likes tea", "c": "fact", "cf": 0.9, "i": 6, "sa": "unknown"}
    full = {"t": "Uses Rust at work", "c": "pref", "cf": 0.75, "i": 8, "cc": 3, "sa": "agent-1", "sc": "scope text",
            "ea": "2024-05-01T12:00:00Z", "e": [{"n": "Rust", "tp": "tool", "r": "language"},
                                               {"n": "Acme", "tp": "company"}],
            "sup": "old-id", "sby": "new-id", "vf": "2024-01-01", "st": "p"}
    inputs = {
        "spec_basic": jdump(base),
        "spec_defaults_dropped": '{"t":"x","c":"pref","cf":1,"i":3,"sa":"a1","cc":1,"st":"a","e":[]}',
        "full": jdump(full),
        "full_reversed": jdump(dict(reversed(list(full.items())))),
        "cc_zero": jdump(dict(base, cc=0)),
        "cc_two_first": jdump({"cc": 2, **base}),
        "cc_max": jdump(dict(base, cc=4294967295)),
        "extra_key": jdump(dict(base, zz=[1, {"y": 2}])),
        "nulls_for_optional_texts": jdump(dict(base, sc=None, ea=None, sup=None, sby=None, vf=None)),
        "entity_role_null": jdump(dict(base, e=[{"n": "Bob", "tp": "person", "r": None}])),
        "entity_extra_key": jdump(dict(base, e=[{"x": 1, "tp": "place", "n": "Paris"}])),
        "spaced": '{ "t" : "x" ,\n "c" : "ctx" , "cf" : 0.5 , "i" : 0 , "sa" : "" }  \n',
        "cf_int": jdump(dict(base, cf=1)),
        "cf_zero": jdump(dict(base, cf=0)),
        "cf_negative_zero": '{"t":"x","c":"fact","cf":-0.0,"i":1,"sa":"s"}',
        "cf_tiny": jdump(dict(base, cf=1e-7)),
        "cf_1e-5": jdump(dict(base, cf=1e-05)),
        "cf_big": jdump(dict(base, cf=1.5e16)),
        "cf_1e16": jdump(dict(base, cf=1e16)),
        "cf_below_1e16": jdump(dict(base, cf=9999999999999998.0)),
        "cf_big_int": jdump(dict(base, cf=123456789012345678)),
        "cf_exponent_text": '{"t":"x","c":"fact","cf":2.5E-3,"i":1,"sa":"s"}',
        "cf_out_of_range": jdump(dict(base, cf=7.5)),
        "cf_negative": jdump(dict(base, cf=-0.25)),
        "cf_third": jdump(dict(base, cf=1 / 3)),
        "i_255": jdump(dict(base, i=255)),
        "all_statuses_s": jdump(dict(base, st="s")),
        "status_r": jdump(dict(base, st="r")),
        "status_c": jdump(dict(base, st="c")),
        "escapes": jdump(dict(base, t='q"b\\s/\n\t\u0001\u001f\u007f é ✓ \U0001F600')),
        "unicode_escape_in": '{"t":"\\u00e9\\ud83d\\ude00\\/","c":"fact","cf":0.5,"i":1,"sa":"s"}',
        # invalid
        "missing_t": jdump({k: v for k, v in base.items() if k != "t"}),
        "missing_sa": jdump({k: v for k, v in base.items() if k != "sa"}),
        "missing_cf": jdump({k: v for k, v in base.items() if k != "cf"}),
        "duplicate_c": '{"t":"x","c":"fact","c":"pref","cf":1,"i":1,"sa":"s"}',
        "category_preference": jdump(dict(base, c="preference")),
        "category_upper": jdump(dict(base, c="Fact")),
        "status_upper_P": jdump(dict(base, st="P")),
        "status_null": jdump(dict(base, st=None)),
        "entity_type_bad": jdump(dict(base, e=[{"n": "x", "tp": "animal"}])),
        "entity_missing_tp": jdump(dict(base, e=[{"n": "x"}])),
        "entities_null": jdump(dict(base, e=None)),
        "i_256": jdump(dict(base, i=256)),
        "i_negative": jdump(dict(base, i=-1)),
        "i_fraction": jdump(dict(base, i=5.5)),
        "i_float_form": '{"t":"x","c":"fact","cf":1,"i":5.0,"sa":"s"}',
        "cc_too_big": jdump(dict(base, cc=4294967296)),
        "cc_fraction": jdump(dict(base, cc=1.5)),
        "cc_null": jdump(dict(base, cc=None)),
        "cf_string": jdump(dict(base, cf="0.9")),
        "t_number": jdump(dict(base, t=5)),
        "sc_number": jdump(dict(base, sc=5)),
        "trailing_text": jdump(base) + " x",
        "not_json": "Hello",
        "empty": "",
        "json_string": '"quoted"',
        "json_array_numbers": "[1,2]",
        "json_number": "42",
        "json_null": "null",
        "json_true": "true",
        "legacy_text_metadata": '{"text":"Met Bob","metadata":{"source":"import"}}',
        "legacy_t_number": '{"t":42,"text":"y"}',
        "legacy_t_and_a": '{"t":"legacy t","a":"agent-x"}',
        "legacy_a_number": '{"t":"legacy","a":7,"metadata":{"source":"ignored"}}',
        "legacy_metadata_not_object": '{"text":"x","metadata":"import"}',
        "legacy_metadata_source_number": '{"text":"x","metadata":{"source":1}}',
        "legacy_empty_object": "{}",
        "legacy_text_null": '{"text":null}',
        "legacy_doc": '{"a":"agent","s":"user","t":"Prefers tea"}',
        "legacy_bad_category": jdump(dict(base, c="preference", a="agent-y")),
        "legacy_unicode": '{"t":"caf\\u00e9"}',
    }
    return inputs


def build_claims(f):
    for name, text in claim_inputs().items():
        try:
            want = write_claim(parse_claim(text))
        except Bad as e:
            msg = str(e)
            # the named member only where it is the input's one fault
            single = name.startswith(("missing_", "duplicate_"))
            contains = [msg] if single and msg.startswith(("missing field", "duplicate field")) else []
            f.err(f"canonicalize/{name}", "canonicalize_claim", {"claim_json": text},
                  prefix="invalid claim JSON: ", contains=contains)
        else:
            f.ok(f"canonicalize/{name}", "canonicalize_claim", {"claim_json": text}, want)
        f.ok(f"legacy/{name}", "parse_claim_or_legacy", {"decrypted": text}, claim_or_legacy(text))
    r = rng("claims")
    for i in range(40):
        c = {"t": "claim " + str(i) * r.randint(0, 3), "c": r.choice(CATEGORIES), "cf": r.choice([r.random(), 1, 0.5, 0]),
             "i": r.randint(0, 255), "sa": r.choice(["", "agent", "tool-x"])}
        for k in ("cc", "sc", "ea", "e", "sup", "sby", "vf", "st"):
            if r.random() < 0.4:
                c[k] = {"cc": r.choice([0, 1, 2, 99]), "sc": "s", "ea": "2024-02-03T04:05:06Z",
                        "e": [{"n": "N" + str(j), "tp": r.choice(ENTITY_TYPES), **({"r": "role"} if j % 2 else {})}
                              for j in range(r.randint(0, 3))],
                        "sup": "a", "sby": "b", "vf": "c", "st": r.choice(STATUSES)}[k]
        keys = list(c)
        r.shuffle(keys)
        text = jdump({k: c[k] for k in keys})
        f.ok(f"canonicalize/random_{i}", "canonicalize_claim", {"claim_json": text}, write_claim(parse_claim(text)))
        f.ok(f"legacy/random_{i}", "parse_claim_or_legacy", {"decrypted": text}, claim_or_legacy(text))
        f.ok(f"pinned/random_compact_{i}", "is_pinned_claim", {"claim_json": text}, is_pinned(text))


def v1_inputs():
    base = {"id": "1", "text": "t", "type": "preference", "source": "user", "created_at": "2024-01-01T00:00:00Z"}
    full = dict(base, schema_version="1.0", scope="work", volatility="stable",
                entities=[{"name": "Rust", "type": "tool", "role": "lang"}, {"name": "Bob", "type": "person"}],
                reasoning="because", expires_at="2030-01-01", importance=7, confidence=0.8, superseded_by="2",
                pin_status="pinned",
                metadata={"subtype": "x", "session_id": "s", "context": "c", "key_outcomes": ["k"],
                          "open_threads": ["o1", "o2"], "lessons": ["l"], "topics_discussed": ["t"],
                          "files_affected": ["f.py"], "import_source": "gemini"})
    return base, {
        "spec_defaults_dropped": jdump(dict(base, schema_version="1.0", scope="unspecified", volatility="updatable",
                                            entities=[], metadata={})),
        "spec_kept": jdump(dict(base, scope="work", volatility="stable", confidence=1, pin_status="pinned")),
        "minimal": jdump(base),
        "full": jdump(full),
        "full_reversed": jdump(dict(reversed(list(full.items())))),
        "metadata_empty_list_only": jdump(dict(base, metadata={"lessons": []})),
        "metadata_subtype_only": jdump(dict(base, metadata={"subtype": "x"})),
        "metadata_extra_key": jdump(dict(base, metadata={"zz": 1, "context": "c"})),
        "reasoning_null": jdump(dict(base, reasoning=None)),
        "extra_key": jdump(dict(base, extra={"a": 1})),
        "unpinned": jdump(dict(base, pin_status="unpinned")),
        "importance_0": jdump(dict(base, importance=0)),
        "importance_255": jdump(dict(base, importance=255)),
        "confidence_int": jdump(dict(base, confidence=1)),
        "confidence_tiny": jdump(dict(base, confidence=1e-7)),
        "every_type": None, "every_source": None,
        "escapes": jdump(dict(base, text='a"b\\c\n\u0001 é')),
        "created_at_not_parsed": jdump(dict(base, created_at="yesterday")),
        # invalid
        "schema_1_1": jdump(dict(base, schema_version="1.1")),
        "schema_2_0": jdump(dict(base, schema_version="2.0")),
        "schema_empty": jdump(dict(base, schema_version="")),
        "schema_number": jdump(dict(base, schema_version=1.0)),
        "schema_bad_and_type_bad": jdump(dict(base, schema_version="2.0", type="Preference")),
        "missing_created_at": jdump({k: v for k, v in base.items() if k != "created_at"}),
        "missing_id": jdump({k: v for k, v in base.items() if k != "id"}),
        "type_upper": jdump(dict(base, type="Preference")),
        "type_unknown": jdump(dict(base, type="fact")),
        "source_unknown": jdump(dict(base, source="tool")),
        "scope_unknown": jdump(dict(base, scope="hobby")),
        "volatility_unknown": jdump(dict(base, volatility="Stable")),
        "pin_unknown": jdump(dict(base, pin_status="PINNED")),
        "importance_256": jdump(dict(base, importance=256)),
        "importance_fraction": jdump(dict(base, importance=1.5)),
        "confidence_string": jdump(dict(base, confidence="0.5")),
        "entity_type_bad": jdump(dict(base, entities=[{"name": "x", "type": "animal"}])),
        "metadata_list_of_numbers": jdump(dict(base, metadata={"lessons": [1]})),
        "metadata_not_object": jdump(dict(base, metadata=[])),
        "duplicate_id": '{"id":"1","id":"2","text":"t","type":"claim","source":"user","created_at":"x"}',
        "trailing": jdump(base) + "}",
        "not_json": "nope",
        "array": "[]",
    }


def build_v1(f):
    base, inputs = v1_inputs()
    for t in V1_TYPES:
        inputs[f"type_{t}"] = jdump(dict(base, type=t))
    for s in SOURCES:
        inputs[f"source_{s}"] = jdump(dict(base, source=s))
    for s in SCOPES:
        inputs[f"scope_{s}"] = jdump(dict(base, scope=s))
    for v in VOLATILITY:
        inputs[f"volatility_{v}"] = jdump(dict(base, volatility=v))
    # null: absent for members without a default, refused for defaulted ones
    for k in ("schema_version", "scope", "volatility", "entities", "reasoning", "expires_at", "importance",
              "confidence", "superseded_by", "pin_status", "metadata"):
        inputs[f"null_{k}"] = jdump(dict(base, **{k: None}))
    for k in V1_META:
        inputs[f"null_metadata_{k}"] = jdump(dict(base, metadata={k: None, "context": "c"}))
    inputs["null_entity_role"] = jdump(dict(base, entities=[{"name": "n", "type": "place", "role": None}]))
    for name, text in inputs.items():
        if text is None:
            continue
        try:
            c = parse_v1(text)
        except Bad as e:
            msg = str(e)
            single = name.startswith(("missing_", "duplicate_"))
            contains = [msg] if single and msg.startswith(("missing field", "duplicate field")) else []
            f.err(f"v1/{name}", "validate_memory_claim_v1", {"claim_json": text}, prefix="invalid v1 claim: ",
                  contains=contains)
        else:
            if c["schema_version"] != "1.0":
                f.err(f"v1/{name}", "validate_memory_claim_v1", {"claim_json": text},
                      f"unsupported schema_version {c['schema_version']}: only 1.0 is supported")
            else:
                f.ok(f"v1/{name}", "validate_memory_claim_v1", {"claim_json": text}, write_v1(c))
        f.ok(f"pinned_json/v1_{name}", "is_pinned_claim_json", {"claim_json": text}, is_pinned(text))
        f.ok(f"pinned/v1_{name}", "is_pinned_claim", {"claim_json": text}, is_pinned(text))
    for name, text in claim_inputs().items():
        f.ok(f"pinned_json/compact_{name}", "is_pinned_claim_json", {"claim_json": text}, is_pinned(text))
    # a valid v1 claim is judged by pin_status alone, even with a compact st
    both = jdump(dict(base, st="p"))
    f.ok("pinned/v1_wins_over_st", "is_pinned_claim", {"claim_json": both}, is_pinned(both))
    hybrid = jdump({"t": "x", "c": "fact", "cf": 1, "i": 1, "sa": "s", "st": "p", "pin_status": "pinned"})
    f.ok("pinned/compact_with_pin_status", "is_pinned_claim", {"claim_json": hybrid}, is_pinned(hybrid))
    lossy = ["claim", "preference", "directive", "commitment", "episode", "summary", " Episode ", "pref", "PREFERENCE",
             "\tSummary\n", "", "claims", "fact", "épisode", "\u3000directive\u00a0", "ｃｌａｉｍ", "commit ment"]
    for s in lossy:
        f.ok(f"type_lossy/{s!r}", "parse_memory_type_v1", {"s": s}, lossy_type(s))
        f.ok(f"type_valid/{s!r}", "py_is_valid_memory_type", {"value": s}, s in V1_TYPES)
        f.ok(f"type_category/{s!r}", "py_map_type_to_category", {"value": s}, TYPE_TO_CATEGORY.get(s))
    for s in ["user", "user-inferred", "assistant", "external", "derived", "tool", "Derived", "User_Inferred",
              " ASSISTANT ", "user inferred", "", "USER", "user_inferred ", "user - inferred", "\u2003external",
              "ａｓｓｉｓｔａｎｔ", "us\u00e9r"]:
        f.ok(f"source_lossy/{s!r}", "parse_memory_source", {"s": s}, lossy_source(s))
    f.ok("types/list", "get_valid_memory_types", {}, V1_TYPES)
    f.ok("types/mapping", "get_type_to_category", {}, TYPE_TO_CATEGORY)


def build_pins(f):
    for s in [" PINNED \n", "pinned", "Pinned", "pin", "", "unpinned", "\u3000pinned\u00a0", "pinned.", "p i n n e d",
              "ｐｉｎｎｅｄ", "PİNNED"]:
        f.ok(f"pin_status/{s!r}", "parse_pin_status", {"s": s}, lossy_pin(s))
    default = '{"soft_half_life_days":90,"soft_max_boost":1.5,"hard_boost":1.5}'
    f.ok("pin_config/default", "default_pin_config", {}, default)
    dcfg = {"soft_half_life_days": 90, "soft_max_boost": 1.5, "hard_boost": 1.5}
    cases = [
        ("none", {"tier": "none"}, 100, dcfg),
        ("none_extra", {"tier": "none", "pinned_at": 5}, 100, dcfg),
        ("hard", {"tier": "hard"}, 0, dcfg),
        ("hard_custom", {"tier": "hard"}, 0, dict(dcfg, hard_boost=3.25)),
        ("hard_demote", {"tier": "hard"}, 0, dict(dcfg, hard_boost=0.5)),
        ("soft_90_days", {"tier": "soft", "pinned_at": 0}, 7776000, dcfg),
        ("soft_180_days", {"tier": "soft", "pinned_at": 0}, 15552000, dcfg),
        ("soft_now", {"tier": "soft", "pinned_at": 1000}, 1000, dcfg),
        ("soft_future", {"tier": "soft", "pinned_at": 2000}, 1000, dcfg),
        ("soft_one_second", {"tier": "soft", "pinned_at": 0}, 1, dcfg),
        ("soft_half_life_0", {"tier": "soft", "pinned_at": 0}, 10 ** 9, dict(dcfg, soft_half_life_days=0)),
        ("soft_half_life_1", {"tier": "soft", "pinned_at": 0}, 86400 * 3, dict(dcfg, soft_half_life_days=1)),
        ("soft_half_life_max", {"tier": "soft", "pinned_at": 0}, 86400 * 365,
         dict(dcfg, soft_half_life_days=4294967295)),
        ("soft_very_old", {"tier": "soft", "pinned_at": 0}, 10 ** 12, dcfg),
        ("soft_saturating_age", {"tier": "soft", "pinned_at": -(2 ** 63)}, 2 ** 63 - 1, dcfg),
        ("soft_saturating_negative", {"tier": "soft", "pinned_at": 2 ** 63 - 1}, -(2 ** 63), dcfg),
        ("soft_big_max", {"tier": "soft", "pinned_at": 1716000000}, 1717000000, dict(dcfg, soft_max_boost=4.0)),
        ("soft_max_below_1", {"tier": "soft", "pinned_at": 1716000000}, 1717000000, dict(dcfg, soft_max_boost=0.25)),
        ("soft_int_boosts", {"tier": "soft", "pinned_at": 0}, 86400 * 45, {"soft_half_life_days": 30,
                                                                          "soft_max_boost": 2, "hard_boost": 3}),
        ("config_extra", {"tier": "hard"}, 0, dict(dcfg, extra=True)),
    ]
    r = rng("pins")
    for i in range(25):
        pinned = r.randint(1_600_000_000, 1_750_000_000)
        cases.append((f"soft_random_{i}", {"tier": "soft", "pinned_at": pinned}, pinned + r.randint(-10 ** 6, 10 ** 8),
                      dict(dcfg, soft_half_life_days=r.randint(0, 400), soft_max_boost=round(r.uniform(0.5, 3), 3))))
    for name, tier, now, cfg in cases:
        f.ok(f"pin_boost/{name}", "pin_boost", {"tier_json": jdump(tier), "now_unix": now, "config_json": jdump(cfg)},
             boost(tier, now, cfg))
    tier_bad = {"missing_tier": {"pinned_at": 1}, "unknown": {"tier": "Soft"}, "soft_without_time": {"tier": "soft"},
                "soft_fraction": {"tier": "soft", "pinned_at": 1.5}, "soft_string": {"tier": "soft", "pinned_at": "1"},
                "tier_number": {"tier": 1}}
    for name, tier in tier_bad.items():
        f.err(f"pin_boost/bad_tier_{name}", "pin_boost",
              {"tier_json": jdump(tier), "now_unix": 0, "config_json": "{bad"}, prefix="invalid PinTier json: ")
    f.err("pin_boost/bad_tier_syntax", "pin_boost", {"tier_json": "nope", "now_unix": 0, "config_json": default},
          prefix="invalid PinTier json: ")
    cfg_bad = {"syntax": "{bad", "missing_hard": jdump({k: v for k, v in dcfg.items() if k != "hard_boost"}),
               "negative_half_life": jdump(dict(dcfg, soft_half_life_days=-1)),
               "fraction_half_life": jdump(dict(dcfg, soft_half_life_days=1.5)),
               "too_big_half_life": jdump(dict(dcfg, soft_half_life_days=4294967296)),
               "boost_string": jdump(dict(dcfg, soft_max_boost="1.5")), "array": "[]", "empty": ""}
    for name, cfg in cfg_bad.items():
        f.err(f"pin_boost/bad_config_{name}", "pin_boost",
              {"tier_json": '{"tier":"none"}', "now_unix": 0, "config_json": cfg}, prefix="invalid PinConfig json: ")
    f.err("pin_boost/missing_member_named", "pin_boost",
          {"tier_json": '{"tier":"hard"}', "now_unix": 0, "config_json": '{"soft_half_life_days":1,"soft_max_boost":1}'},
          prefix="invalid PinConfig json: ", contains=["missing field `hard_boost`"])
    f.err("pin_boost/now_too_big", "pin_boost", {"tier_json": '{"tier":"none"}', "now_unix": 2 ** 63,
                                                 "config_json": default}, type_="OverflowError")


def build_random_v1(f):
    r = rng("v1-random")
    for i in range(40):
        c = {"id": f"id-{i}", "text": "memory " + "é" * r.randint(0, 2), "type": r.choice(V1_TYPES),
             "source": r.choice(SOURCES), "created_at": "2024-03-04T05:06:07Z"}
        opts = {"schema_version": "1.0", "scope": r.choice(SCOPES), "volatility": r.choice(VOLATILITY),
                "entities": [{"name": f"E{j}", "type": r.choice(ENTITY_TYPES), **({"role": "r"} if j % 2 else {})}
                             for j in range(r.randint(0, 3))],
                "reasoning": "why", "expires_at": "2031-01-01", "importance": r.randint(0, 255),
                "confidence": r.choice([r.random(), 1, 0, 0.5]), "superseded_by": "other",
                "pin_status": r.choice(["pinned", "unpinned"]),
                "metadata": {k: (r.choice([[], ["a"], ["a", "b"]]) if k in ("key_outcomes", "open_threads", "lessons",
                                                                          "topics_discussed", "files_affected")
                                 else "v") for k in r.sample(V1_META, r.randint(0, 4))}}
        for k, v in opts.items():
            if r.random() < 0.5:
                c[k] = v
        keys = list(c)
        r.shuffle(keys)
        text = jdump({k: c[k] for k in keys})
        f.ok(f"v1/random_{i}", "validate_memory_claim_v1", {"claim_json": text}, write_v1(parse_v1(text)))
        f.ok(f"pinned/v1_random_{i}", "is_pinned_claim", {"claim_json": text}, is_pinned(text))


def build_mutations(f):
    """Claims with members dropped or replaced by values of every JSON type,
    near every limit (255/256, 2^32-1/2^32, null for required and optional
    members, unknown tokens), read strictly, tolerantly and by the pin test."""
    r = rng("claim-mutations")
    vals = [None, True, 0, 1, 255, 256, -1, 1.5, 0.0, "x", "", "fact", "p", "a", [], [{"n": "a", "tp": "tool"}], {},
            {"source": "s"}, [{"n": "a", "tp": "tool", "r": None}], 4294967295, 4294967296, "pref", "person"]
    keys = ["t", "c", "cf", "i", "cc", "sa", "sc", "ea", "e", "sup", "sby", "vf", "st", "text", "a", "metadata", "zz"]
    for n in range(250):
        d = {"t": "txt", "c": "fact", "cf": 0.5, "i": 3, "sa": "s"}
        for _ in range(r.randint(1, 4)):
            k = r.choice(keys)
            if r.random() < 0.2:
                d.pop(k, None)
            else:
                d[k] = r.choice(vals)
        text = jdump(d)
        try:
            want = write_claim(parse_claim(text))
        except Bad:
            f.err(f"canonicalize/mutation_{n}", "canonicalize_claim", {"claim_json": text}, prefix="invalid claim JSON: ")
        else:
            f.ok(f"canonicalize/mutation_{n}", "canonicalize_claim", {"claim_json": text}, want)
        f.ok(f"legacy/mutation_{n}", "parse_claim_or_legacy", {"decrypted": text}, claim_or_legacy(text))
        f.ok(f"pinned/mutation_{n}", "is_pinned_claim_json", {"claim_json": text}, is_pinned(text))
    base, _ = v1_inputs()
    v1vals = [None, True, 0, 255, 256, -1, 1.5, "", "x", "1.0", "2.0", "pinned", "unpinned", "work", "stable", "claim",
              "user", [], [{"name": "n", "type": "tool"}], [{"name": "n"}], {}, {"lessons": []}, {"subtype": None},
              {"lessons": ["a", 1]}]
    v1keys = ["id", "text", "type", "source", "created_at", "schema_version", "scope", "volatility", "entities",
              "reasoning", "expires_at", "importance", "confidence", "superseded_by", "pin_status", "metadata", "zz"]
    for n in range(200):
        d = dict(base)
        for _ in range(r.randint(1, 4)):
            k = r.choice(v1keys)
            if r.random() < 0.2:
                d.pop(k, None)
            else:
                d[k] = r.choice(v1vals)
        text = jdump(d)
        try:
            c = parse_v1(text)
        except Bad:
            f.err(f"v1/mutation_{n}", "validate_memory_claim_v1", {"claim_json": text}, prefix="invalid v1 claim: ")
        else:
            if c["schema_version"] != "1.0":
                f.err(f"v1/mutation_{n}", "validate_memory_claim_v1", {"claim_json": text},
                      f"unsupported schema_version {c['schema_version']}: only 1.0 is supported")
            else:
                f.ok(f"v1/mutation_{n}", "validate_memory_claim_v1", {"claim_json": text}, write_v1(c))
        f.ok(f"pinned/v1_mutation_{n}", "is_pinned_claim", {"claim_json": text}, is_pinned(text))
