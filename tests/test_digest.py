"""The knowledge digest: the template digest, the digest prompt, the strict
answer parser and the assembly, against the plain-Python reference in
digest_reference.py and the rules' own literals."""
import json
import random
import time

import pytest

import kelvane_core as kc
import digest_reference as ref

NOW = 1_714_564_800  # 2024-05-01T12:00:00Z
DAY = 86400

DIGEST_KEYS = ["version", "compiled_at", "fact_count", "entity_count", "contradiction_count", "identity",
               "top_claims", "recent_decisions", "active_projects", "active_contradictions", "prompt_text"]


def iso(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


def claim(text, cat="fact", cf=0.9, imp=5, ea=None, entities=()):
    c = {"t": text, "c": cat, "cf": cf, "i": imp, "sa": "agent"}
    if ea is not None:
        c["ea"] = ea
    if entities:
        c["e"] = [{"n": n, "tp": tp} for n, tp in entities]
    return c


def dumps(value):
    return json.dumps(value, ensure_ascii=False)


def template(claims, now=NOW):
    out = kc.build_template_digest(dumps(claims), now)
    d = json.loads(out)
    assert list(d) == DIGEST_KEYS
    for c in d["top_claims"] + d["recent_decisions"]:
        assert list(c) == ["text", "category", "confidence", "age"]
    return d


# ---- template digest ----------------------------------------------------------------


def test_empty_claim_list():
    out = kc.build_template_digest("[]", NOW)
    assert out == ('{"version":0,"compiled_at":"2024-05-01T12:00:00Z","fact_count":0,"entity_count":0,'
                   '"contradiction_count":0,"identity":"","top_claims":[],"recent_decisions":[],'
                   '"active_projects":[],"active_contradictions":0,'
                   '"prompt_text":"No memories stored yet. I\'ll learn about you as we chat."}')


def test_small_digest_literal():
    claims = [claim("Likes tea", "pref", 0.9, 6, iso(NOW - 3 * DAY)),
              claim("Chose Rust for the CLI", "dec", 1, 8, iso(NOW - 40 * DAY), [("Kelvane", "project")])]
    out = kc.build_template_digest(dumps(claims), NOW)
    # scores: 6/(1+3/30) = 5.45…, 8/(1+40/30) = 3.43…
    assert out == (
        '{"version":1714305600,"compiled_at":"2024-05-01T12:00:00Z","fact_count":2,"entity_count":1,'
        '"contradiction_count":0,"identity":"","top_claims":['
        '{"text":"Likes tea","category":"pref","confidence":0.9,"age":"3 days ago"},'
        '{"text":"Chose Rust for the CLI","category":"dec","confidence":1.0,"age":"1 month ago"}],'
        '"recent_decisions":[{"text":"Chose Rust for the CLI","category":"dec","confidence":1.0,'
        '"age":"1 month ago"}],"active_projects":["Kelvane"],"active_contradictions":0,'
        '"prompt_text":"Known facts about you:\\n1. Likes tea\\n2. Chose Rust for the CLI\\n\\n'
        'Recent decisions:\\n- Chose Rust for the CLI\\n\\nActive projects: Kelvane"}')


ORDERING_CASES = {
    # Equal scores keep their input order.
    "equal scores": [claim(f"c{k}", imp=5) for k in range(4)],
    # Eleven claims: ten top claims, the lowest score left out.
    "eleven claims": [claim(f"c{k}", imp=k % 7 + 1, ea=iso(NOW - k * 5 * DAY)) for k in range(11)],
    # Four decisions: the three latest; an undated one sorts after every
    # dated one, even one before 1970; equal times keep input order.
    "four decisions": [claim("undated", "dec", imp=9), claim("old", "dec", ea="1960-01-01T00:00:00Z"),
                       claim("new", "dec", ea=iso(NOW - DAY)), claim("new twin", "dec", ea=iso(NOW - DAY)),
                       claim("not a decision", "fact", ea=iso(NOW))],
    # A future time counts as age 0; a bad time as 10000 days.
    "future and unparsable": [claim("future", imp=3, ea=iso(NOW + 90 * DAY)), claim("bad", imp=9, ea="yesterday"),
                              claim("offset", imp=3, ea="2024-04-01T12:00:00+05:30")],
    # Twelve distinct projects: ten names, by count then normalised name;
    # a name written twice in different case counts twice and shows the
    # first form; empty and other-typed names are not projects.
    "projects": [claim("p", entities=[("Zeta", "project"), ("alpha", "project"), ("ALPHA ", "project"),
                                      ("  ", "project"), ("Tool", "tool")])]
                + [claim(f"q{k}", entities=[(f"Proj {k:02d}", "project")]) for k in range(11)]
                + [claim("z", entities=[("zeta", "project")])],
    # Two scores one ulp apart: the importance divided by 1 + a / 30 orders
    # them one way, the importance times the factor 1 / (1 + a / 30) would
    # find them equal and keep the input order.
    "one ulp apart": [claim("P0", imp=162, ea="2018-03-06T05:33:54Z"), claim("P1", imp=48, ea="2022-07-26T10:58:56Z")],
    # Entities of every type count once per normalised name, the empty
    # name included.
    "entity count": [claim("e", entities=[("Bob", "person"), ("bob", "tool"), ("", "place"), ("\u3000", "person"),
                                          ("Ｂob", "person"), ("E\u0301", "concept"), ("\u00e9", "concept")])],
}


@pytest.mark.parametrize("name", list(ORDERING_CASES))
def test_template_digest_matches_reference(name):
    claims = ORDERING_CASES[name]
    assert template(claims) == ref.template_digest(claims, NOW)


def test_ordering_cases_say_what_they_claim():
    # Spot checks written out, so the reference itself is held to the rules.
    d = template(ORDERING_CASES["equal scores"])
    assert [c["text"] for c in d["top_claims"]] == ["c0", "c1", "c2", "c3"]
    d = template(ORDERING_CASES["eleven claims"])
    assert len(d["top_claims"]) == 10
    d = template(ORDERING_CASES["four decisions"])
    assert [c["text"] for c in d["recent_decisions"]] == ["new", "new twin", "old"]
    d = template(ORDERING_CASES["projects"])
    assert d["active_projects"] == ["alpha", "Zeta"] + [f"Proj {k:02d}" for k in range(8)]
    assert template(ORDERING_CASES["entity count"])["entity_count"] == 4  # bob, "", ｂob, é
    d = template(ORDERING_CASES["future and unparsable"])
    assert [c["text"] for c in d["top_claims"]] == ["future", "offset", "bad"]
    assert [c["age"] for c in d["top_claims"]] == ["today", "1 month ago", "unknown"]
    assert [c["text"] for c in template(ORDERING_CASES["one ulp apart"])["top_claims"]] == ["P1", "P0"]


@pytest.mark.parametrize("seed", range(6))
def test_random_claim_lists_match_reference(seed):
    rng = random.Random(seed)
    names = ["Kelvane", "kelvane", "Atlas", "atlas ", "Bob", "Home Lab", "home  lab", "Ω", "ω"]
    claims = []
    for k in range(rng.randint(1, 40)):
        ea = rng.choice([None, "not a time", iso(NOW - rng.randint(-5 * DAY, 900 * DAY)),
                         iso(NOW - rng.randint(0, 60) * DAY), "2023-02-03T04:05:06.789+02:00"])
        ents = [(rng.choice(names), rng.choice(["project", "person", "tool"])) for _ in range(rng.randint(0, 3))]
        claims.append(claim(f"claim {k} " + "é" * rng.randint(0, 3), rng.choice(list(ref.CATEGORY_NAMES)),
                            rng.choice([0.5, 0.9, 1, 0.125]), rng.randint(0, 10), ea, ents))
    assert template(claims) == ref.template_digest(claims, NOW)


@pytest.mark.parametrize("filler", ["é", "€", "😀"])
def test_prompt_text_cut_lands_on_a_character_boundary(filler):
    # One long top claim: "Known facts about you:\n1. " is 26 bytes, so a
    # multi-byte character straddles byte 2000.
    head = "Known facts about you:\n1. "
    pad = "a" * (1999 - len(head))
    text = pad + filler * 100
    d = template([claim(text)])
    expected = (head + pad).encode()  # the straddling character is left out
    assert d["prompt_text"].encode() == expected
    assert len(expected) == 1999
    assert d["prompt_text"] == ref.template_digest([claim(text)], NOW)["prompt_text"]


def test_prompt_text_exactly_at_the_limit_and_trailing_space():
    head = "Known facts about you:\n1. "
    exact = "b" * (2000 - len(head))
    assert template([claim(exact)])["prompt_text"] == head + exact
    # Trailing Unicode white space is removed before the cut.
    assert template([claim("tea\u3000\u2003 ")])["prompt_text"] == head + "tea"


AGES = [
    (-3600, "today"), (0, "today"), (DAY - 1, "today"), (DAY, "yesterday"), (2 * DAY - 1, "yesterday"),
    (2 * DAY, "2 days ago"), (29 * DAY, "29 days ago"), (30 * DAY - 1, "29 days ago"), (30 * DAY, "1 month ago"),
    (45 * DAY, "1 month ago"), (59 * DAY, "1 month ago"), (60 * DAY, "2 months ago"), (300 * DAY, "10 months ago"),
    (360 * DAY, "12 months ago"), (364 * DAY, "12 months ago"), (365 * DAY, "1 year ago"), (400 * DAY, "1 year ago"),
    (729 * DAY, "1 year ago"), (730 * DAY, "2 years ago"), (800 * DAY, "2 years ago"), (3650 * DAY, "10 years ago"),
]


@pytest.mark.parametrize("ago,age", AGES)
def test_age_texts(ago, age):
    d = template([claim("x", ea=iso(NOW - ago))])
    assert d["top_claims"][0]["age"] == age
    assert ref.format_age(iso(NOW - ago), NOW) == age


@pytest.mark.parametrize("ea,age", [
    ("2024-05-01T13:00:00+02:00", "today"),       # 11:00 UTC
    ("2024-04-30T12:00:00.999Z", "yesterday"),    # fractions are dropped
    ("2024-04-30t12:00:00z", "yesterday"),
    ("2024-04-30T12:00:00", "unknown"),          # no offset
    ("2024-02-30T12:00:00Z", "unknown"),
    ("30 April 2024", "unknown"),
    ("", "unknown"),
    ("２０２４-04-30T12:00:00Z", "unknown"),       # full-width digits are not RFC 3339's
    ("2024-05-01T12:00:00+24:00", "unknown"),     # offsets stop at 23:59
    ("2024-05-01T12:00:00+23:59", "today"),       # 2024-04-30T12:01 UTC
    ("2024-04-30T12:00:00Z\n", "unknown"),
    ("0000-03-01T00:00:00Z", "2025 years ago"),   # year 0000 is a year like any other
])
def test_age_of_timestamp_forms(ea, age):
    assert template([claim("x", ea=ea)])["top_claims"][0]["age"] == age


@pytest.mark.parametrize("now,text", [
    (0, "1970-01-01T00:00:00Z"),
    (NOW, "2024-05-01T12:00:00Z"),
    (-1, "1969-12-31T23:59:59Z"),
    (253402300799, "9999-12-31T23:59:59Z"),
    (-62167219200, "0000-01-01T00:00:00Z"),
    # Beyond the four-digit years: the epoch.
    (253402300800, "1970-01-01T00:00:00Z"),
    (-62167219201, "1970-01-01T00:00:00Z"),
    (2**63 - 1, "1970-01-01T00:00:00Z"),
    (-(2**63), "1970-01-01T00:00:00Z"),
])
def test_compiled_at(now, text):
    assert template([], now)["compiled_at"] == text
    assert template([claim("x", ea="2024-01-01T00:00:00Z")], now)["compiled_at"] == text


@pytest.mark.parametrize("now", [2**63 - 1, -(2**63)])
def test_extreme_clock_values_age_exactly(now):
    claims = [claim("a", ea="0001-01-01T00:00:00Z"), claim("b", ea="9999-12-31T23:59:59Z"), claim("c", "dec")]
    d = template(claims, now)
    assert d == ref.template_digest(claims, now)
    ages = {c["text"]: c["age"] for c in d["top_claims"]}
    if now > 0:
        assert ages["a"] == f"{(now + 62135596800) // 31536000} years ago"
    else:
        assert ages == {"a": "today", "b": "today", "c": "unknown"}


@pytest.mark.parametrize("eas,version", [
    ([], 0),
    ([None, "junk"], 0),
    (["1969-12-31T23:59:59Z"], 0),
    (["2024-05-01T12:00:00Z", "2024-05-01T14:00:00+01:00", None], 1714568400),
])
def test_version_is_the_latest_extraction_time(eas, version):
    claims = [claim(f"c{k}", ea=ea) for k, ea in enumerate(eas)]
    assert template(claims)["version"] == version


def test_non_int_clock_and_out_of_range():
    with pytest.raises(TypeError):
        kc.build_template_digest("[]", 1.5)
    with pytest.raises(OverflowError):
        kc.build_template_digest("[]", 2**63)


# ---- claims JSON errors -------------------------------------------------------------

BAD_CLAIMS = [
    ("", None),
    ("{", None),
    ('{"t":"x","c":"fact","cf":1,"i":1,"sa":"s"}', "array"),
    ('"x"', "array"),
    ('[{"t":"x","c":"fact","cf":1,"i":1}]', "`sa`"),
    ('[{"t":"x","c":"fact","cf":1,"i":1,"sa":"s"},{"t":"y","c":"preference","cf":1,"i":1,"sa":"s"}]', "preference"),
    ('[{"t":"x","c":"fact","cf":1,"i":256,"sa":"s"}]', "`i`"),
    ('[{"t":"x","c":"fact","cf":1,"i":1,"sa":"s","t":"y"}]', "duplicate field `t`"),
    ('[] []', None),
]


@pytest.mark.parametrize("text,fragment", BAD_CLAIMS)
def test_bad_claims_json(text, fragment):
    calls = [lambda: kc.build_template_digest(text, NOW), lambda: kc.build_digest_prompt(text),
             lambda: kc.assemble_digest_from_llm(
                 '{"identity":"x","top_claim_indices":[],"recent_decision_indices":[],"active_project_names":[]}',
                 text, NOW)]
    for call in calls:
        with pytest.raises(ValueError) as err:
            call()
        message = str(err.value)
        assert message.startswith("invalid claims JSON: ") and len(message) > len("invalid claims JSON: ")
        if fragment:
            assert fragment in message


# ---- digest prompt --------------------------------------------------------------------

FRAMING_AND_RULES = [
    "You are compiling a knowledge digest for a user from their extracted memory claims.",
    "injected into future AI agent conversations as identity context",
    "accurate, concise, and first-person (\"you are...\")",
    "\n\nHere are the active claims:\n\n",
    "Produce a JSON object with this exact schema. Return ONLY the JSON, no markdown fences.\n\n",
    '\n  "identity": "',
    '\n  "top_claim_indices": [1, 5, 3],',
    '\n  "recent_decision_indices": [2, 8],',
    '\n  "active_project_names": ["',
    "\n\nRules:",
    "\n- identity must be in second person (\"You are...\")",
    "\n- Prefer claims that describe ongoing state (preferences, roles, projects) over one-off facts",
    "\n- Top claims should cover: role, location, employer, current projects, key preferences, recent decisions",
    "\n- If there are fewer than 10 active claims, return fewer indices",
    "\n- Indices are 1-based, matching the [N] markers above",
    "\n- Never invent information not in the claims",
]


def in_order(text, pieces):
    pos = 0
    for piece in pieces:
        found = text.find(piece, pos)
        assert found >= 0, f"missing or out of order: {piece!r}"
        pos = found + len(piece)
    return pos


def test_digest_prompt_layout():
    now = int(time.time())
    claims = [claim("Likes tea", "pref", 0.9, 6, iso(now - 45 * DAY)),
              claim("Chose Rust", "dec", 1, 8),
              claim("Café {claims} \"quoted\"\nsecond line", "epi", 0.125, 1, iso(now - 800 * DAY)),
              claim("Moved", "ctx", 0.005, 1, iso(now + 3600))]
    prompt = kc.build_digest_prompt(dumps(claims))
    lines = ("[1] (preference, conf 0.90, 1 month ago) Likes tea\n"
             "[2] (decision, conf 1.00, unknown) Chose Rust\n"
             "[3] (episodic, conf 0.12, 2 years ago) Café {claims} \"quoted\"\nsecond line\n"
             "[4] (context, conf 0.01, today) Moved\n")
    assert lines == "".join(ref.prompt_line(p, c, now) for p, c in enumerate(claims, 1))
    # The three framing lines, a blank line, the heading, a blank line, the
    # claim lines, one more line feed, then the schema.
    assert prompt.startswith("You are compiling a knowledge digest for a user from their extracted memory claims.\n")
    assert prompt.count("\n", 0, prompt.index("Here are the active claims:")) == 4
    assert "\n\nHere are the active claims:\n\n" + lines + "\nProduce a JSON object" in prompt
    end = in_order(prompt, FRAMING_AND_RULES)
    assert end == len(prompt)
    # The schema example is pretty JSON with two-space indentation and the
    # four keys in order; its identity text gives a "You are" example.
    start = prompt.index("\n{\n") + 1
    example = prompt[start:prompt.index("\n}\n", start) + 2]
    parsed = json.loads(example)
    assert list(parsed) == ["identity", "top_claim_indices", "recent_decision_indices", "active_project_names"]
    assert parsed["top_claim_indices"] == [1, 5, 3] and parsed["recent_decision_indices"] == [2, 8]
    assert len(parsed["active_project_names"]) == 1
    assert "You are " in parsed["identity"] and "second person" in parsed["identity"]
    assert all(line.startswith('  "') for line in example.splitlines()[1:-1])


def test_digest_prompt_lists_every_claim_in_input_order():
    claims = [claim(f"claim number {k}", ["fact", "goal", "rule", "ent", "dig", "sum"][k % 6], k / 7, k)
              for k in range(25)]
    prompt = kc.build_digest_prompt(dumps(claims))
    expected = "".join(ref.prompt_line(p, c, 0) for p, c in enumerate(claims, 1))
    assert "\n\n" + expected + "\n" in prompt


def test_digest_prompt_needs_a_claim():
    with pytest.raises(ValueError) as err:
        kc.build_digest_prompt("[]")
    assert str(err.value) == "build_digest_prompt requires at least one claim"
    # Bad JSON is reported before the empty-list rule.
    with pytest.raises(ValueError, match="^invalid claims JSON: "):
        kc.build_digest_prompt("[")


# ---- answer parsing -------------------------------------------------------------------

OBJ = '{"identity": "You are Ana.", "top_claim_indices": [3, 1, 3], "recent_decision_indices": [2],' \
      ' "active_project_names": ["Atlas", "", " Home lab "], "extra": {"ignored": true}}'
OBJ_PARSED = {"identity": "You are Ana.", "top_claim_indices": [3, 1, 3], "recent_decision_indices": [2],
              "active_project_names": ["Atlas", " Home lab "]}
MINIMAL = {"identity": "  You are X  ", "top_claim_indices": [], "recent_decision_indices": [],
           "active_project_names": []}

PARSED = [
    ("bare", OBJ, OBJ_PARSED),
    ("white space around", "\u3000\n " + OBJ + " \t\n", OBJ_PARSED),
    ("fenced with language", "```json\n" + OBJ + "\n```", OBJ_PARSED),
    ("fenced without language", "```\n" + OBJ + "\n```", OBJ_PARSED),
    ("fence, white space outside", "  ```JSON\n" + OBJ + "\n \u2003```\n", OBJ_PARSED),
    ("opening fence only", "```json\n" + OBJ, OBJ_PARSED),
    ("closing fence glued", "```json\n" + OBJ + "```", OBJ_PARSED),
    ("keys missing, identity untrimmed", '{"identity":"  You are X  "}', MINIMAL),
    ("repeated keys: the last counts",
     '{"identity":"First","identity":"  You are X  ","top_claim_indices":[5],"top_claim_indices":[]}', MINIMAL),
    ("huge index", '{"identity":"x","top_claim_indices":[18446744073709551615]}',
     {**MINIMAL, "identity": "x", "top_claim_indices": [18446744073709551615]}),
]


@pytest.mark.parametrize("name,raw,expected", PARSED, ids=[p[0] for p in PARSED])
def test_parse_digest_response(name, raw, expected):
    out = kc.parse_digest_response(raw)
    assert json.loads(out) == expected
    assert list(json.loads(out)) == ["identity", "top_claim_indices", "recent_decision_indices",
                                     "active_project_names"]
    assert " " not in out.replace(" Home lab ", "").replace("You are Ana.", "").replace("  You are X  ", "")


def test_parse_digest_response_exact_text():
    assert kc.parse_digest_response('{"identity":"Tú \\"eres\\"\\n","top_claim_indices":[1]}') == (
        '{"identity":"Tú \\"eres\\"\\n","top_claim_indices":[1],"recent_decision_indices":[],'
        '"active_project_names":[]}')


ANSWER_ERRORS = [
    ("fences on one line", "```json " + OBJ + "```", "digest response is not valid JSON: "),
    ("prose around", "Here you go: " + OBJ, "digest response is not valid JSON: "),
    ("empty", "   ", "digest response is not valid JSON: "),
    ("two values", OBJ + " {}", "digest response is not valid JSON: "),
    ("array", "[" + OBJ + "]", "=digest response must be a JSON object"),
    ("string", '"You are X"', "=digest response must be a JSON object"),
    ("no identity", '{"top_claim_indices":[1]}', "=digest response missing `identity` string field"),
    ("identity null", '{"identity":null}', "=digest response missing `identity` string field"),
    ("identity number", '{"identity":5}', "=digest response missing `identity` string field"),
    ("identity empty", '{"identity":""}', "=digest response `identity` must be non-empty"),
    ("identity checked first", '{"identity":"","top_claim_indices":0}', "=digest response `identity` must be non-empty"),
    ("top not array", '{"identity":"x","top_claim_indices":"1"}', "=field `top_claim_indices` must be an array"),
    ("top null", '{"identity":"x","top_claim_indices":null}', "=field `top_claim_indices` must be an array"),
    ("top zero", '{"identity":"x","top_claim_indices":[1,0]}',
     "=field `top_claim_indices` contains zero; indices are 1-based"),
    ("top fraction", '{"identity":"x","top_claim_indices":[1.5]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("top written with fraction", '{"identity":"x","top_claim_indices":[2.0]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("top exponent", '{"identity":"x","top_claim_indices":[1e2]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("top negative", '{"identity":"x","top_claim_indices":[-1]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("top string", '{"identity":"x","top_claim_indices":["1"]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("top beyond 64 bits", '{"identity":"x","top_claim_indices":[18446744073709551616]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("negative before zero", '{"identity":"x","top_claim_indices":[-1,0]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("zero before negative", '{"identity":"x","top_claim_indices":[0,-1]}',
     "=field `top_claim_indices` contains zero; indices are 1-based"),
    ("recent not array", '{"identity":"x","recent_decision_indices":{}}',
     "=field `recent_decision_indices` must be an array"),
    ("recent zero", '{"identity":"x","recent_decision_indices":[0]}',
     "=field `recent_decision_indices` contains zero; indices are 1-based"),
    ("top before recent", '{"identity":"x","recent_decision_indices":[0],"top_claim_indices":[-2]}',
     "=field `top_claim_indices` must contain positive integers"),
    ("names not array", '{"identity":"x","active_project_names":"Atlas"}',
     "=field `active_project_names` must be an array"),
    ("names with number", '{"identity":"x","active_project_names":["a",1]}',
     "=field `active_project_names` must contain strings"),
    ("names with null", '{"identity":"x","active_project_names":[null]}',
     "=field `active_project_names` must contain strings"),
    ("indices before names", '{"identity":"x","active_project_names":[1],"recent_decision_indices":[0.5]}',
     "=field `recent_decision_indices` must contain positive integers"),
]


@pytest.mark.parametrize("name,raw,expected", ANSWER_ERRORS, ids=[e[0] for e in ANSWER_ERRORS])
def test_parse_digest_response_errors(name, raw, expected):
    with pytest.raises(ValueError) as err:
        kc.parse_digest_response(raw)
    message = str(err.value)
    if expected.startswith("="):
        assert message == expected[1:]
    else:
        assert message.startswith(expected) and len(message) > len(expected)


# ---- assembly ----------------------------------------------------------------------------

CLAIMS = [claim("Works at Acme as a backend engineer", "fact", 0.9, 8, iso(NOW - 10 * DAY),
                [("Acme", "company")]),
          claim("Chose PostgreSQL over MySQL", "dec", 0.8, 7, iso(NOW - 2 * DAY), [("PostgreSQL", "tool")]),
          claim("Prefers dark roast", "pref", 1, 5),
          claim("Decided to move to Lisbon", "dec", 0.7, 6, "2023-01-01T00:00:00Z", [("Lisbon", "place")])]


def parsed(identity="You are a backend engineer.", top=(), recent=(), names=()):
    return {"identity": identity, "top_claim_indices": list(top), "recent_decision_indices": list(recent),
            "active_project_names": list(names)}


ASSEMBLIES = [
    ("full", parsed(top=[1, 3, 1], recent=[2, 4], names=["Atlas", "Home lab"])),
    ("identity trimmed in the text only", parsed(identity="\n  You are X. \u3000", top=[2])),
    ("empty identity starts with line feeds", parsed(identity="", top=[1])),
    ("decisions without top claims", parsed(recent=[4])),
    ("names only", parsed(names=["a"] * 12)),
    ("nothing", parsed()),
]


@pytest.mark.parametrize("name,answer", ASSEMBLIES, ids=[a[0] for a in ASSEMBLIES])
def test_assemble_matches_reference(name, answer):
    out = kc.assemble_digest_from_llm(dumps(answer), dumps(CLAIMS), NOW)
    d = json.loads(out)
    assert list(d) == DIGEST_KEYS
    assert d == ref.assembled_digest(answer, CLAIMS, NOW)


def test_assemble_literal_prompt_texts():
    def text(answer):
        return json.loads(kc.assemble_digest_from_llm(dumps(answer), dumps(CLAIMS), NOW))["prompt_text"]

    assert text(parsed(top=[1, 3], recent=[2], names=["Atlas", "Home lab"])) == (
        "You are a backend engineer.\n\nKey facts:\n- Works at Acme as a backend engineer\n- Prefers dark roast\n"
        "\nRecent decisions:\n- Chose PostgreSQL over MySQL\n\nActive projects: Atlas, Home lab")
    assert text(parsed(identity="", top=[3])) == "\n\nKey facts:\n- Prefers dark roast"
    assert text(parsed(identity=" X ", recent=[4])) == "X\nRecent decisions:\n- Decided to move to Lisbon"
    d = json.loads(kc.assemble_digest_from_llm(dumps(parsed(identity=" X ")), dumps(CLAIMS), NOW))
    assert d["identity"] == " X " and d["entity_count"] == 3 and d["fact_count"] == 4
    assert d["version"] == NOW - 2 * DAY


def test_assemble_cuts_long_text_on_a_character_boundary():
    identity = "x" * 1998 + "€€"
    d = json.loads(kc.assemble_digest_from_llm(dumps(parsed(identity=identity, top=[1])), dumps(CLAIMS), NOW))
    assert d["prompt_text"] == "x" * 1998
    assert d["identity"] == identity


def test_parse_then_assemble_round_trip():
    answer = "```json\n" + dumps(parsed(top=[2, 1], recent=[2], names=["Atlas"])) + "\n```"
    d = json.loads(kc.assemble_digest_from_llm(kc.parse_digest_response(answer), dumps(CLAIMS), NOW))
    assert [c["text"] for c in d["top_claims"]] == ["Chose PostgreSQL over MySQL",
                                                    "Works at Acme as a backend engineer"]
    assert d["top_claims"][0] == {"text": "Chose PostgreSQL over MySQL", "category": "dec", "confidence": 0.8,
                                  "age": "2 days ago"}


RANGE_ERRORS = [
    (parsed(top=[1, 5]), CLAIMS, "top_claim_indices index 5 out of range (1..=4)"),
    (parsed(top=[0]), CLAIMS, "top_claim_indices index 0 out of range (1..=4)"),
    (parsed(top=[1], recent=[9]), CLAIMS, "recent_decision_indices index 9 out of range (1..=4)"),
    (parsed(top=[7], recent=[9]), CLAIMS, "top_claim_indices index 7 out of range (1..=4)"),
    (parsed(top=[2**64 - 1]), CLAIMS, f"top_claim_indices index {2**64 - 1} out of range (1..=4)"),
    (parsed(recent=[1]), [], "recent_decision_indices index 1 out of range (1..=0)"),
]


@pytest.mark.parametrize("answer,claims,message", RANGE_ERRORS)
def test_assemble_range_errors(answer, claims, message):
    with pytest.raises(ValueError) as err:
        kc.assemble_digest_from_llm(dumps(answer), dumps(claims), NOW)
    assert str(err.value) == message


def test_assemble_empty_claims_without_indices():
    d = json.loads(kc.assemble_digest_from_llm(dumps(parsed(identity="You are new.")), "[]", NOW))
    assert d == ref.assembled_digest(parsed(identity="You are new."), [], NOW)
    assert d["prompt_text"] == "You are new." and d["top_claims"] == []


BAD_PARSED = [
    ("not json", "{", None),
    ("array", "[]", None),
    ("missing identity", '{"top_claim_indices":[],"recent_decision_indices":[],"active_project_names":[]}',
     "missing field `identity`"),
    ("missing names", '{"identity":"x","top_claim_indices":[],"recent_decision_indices":[]}',
     "missing field `active_project_names`"),
    ("missing top", '{"identity":"x","recent_decision_indices":[],"active_project_names":[]}',
     "missing field `top_claim_indices`"),
    ("duplicate", '{"identity":"x","identity":"y","top_claim_indices":[],"recent_decision_indices":[],'
                  '"active_project_names":[]}', "duplicate field `identity`"),
    ("negative index", '{"identity":"x","top_claim_indices":[-1],"recent_decision_indices":[],'
                       '"active_project_names":[]}', None),
    ("fractional index", '{"identity":"x","top_claim_indices":[1.5],"recent_decision_indices":[],'
                         '"active_project_names":[]}', None),
    ("null list", '{"identity":"x","top_claim_indices":null,"recent_decision_indices":[],'
                  '"active_project_names":[]}', None),
    ("name not a string", '{"identity":"x","top_claim_indices":[],"recent_decision_indices":[],'
                          '"active_project_names":[1]}', None),
]


@pytest.mark.parametrize("name,text,fragment", BAD_PARSED, ids=[b[0] for b in BAD_PARSED])
def test_assemble_bad_parsed_json(name, text, fragment):
    # Reported before the claims, even when those are bad too.
    for claims_json in (dumps(CLAIMS), "not json"):
        with pytest.raises(ValueError) as err:
            kc.assemble_digest_from_llm(text, claims_json, NOW)
        message = str(err.value)
        assert message.startswith("invalid ParsedDigestResponse JSON: ")
        assert len(message) > len("invalid ParsedDigestResponse JSON: ")
        if fragment:
            assert message.endswith(fragment)


def test_assemble_ignores_unknown_members():
    text = dumps({**parsed(top=[1]), "zz": [1, 2]})
    d = json.loads(kc.assemble_digest_from_llm(text, dumps(CLAIMS), NOW))
    assert [c["text"] for c in d["top_claims"]] == ["Works at Acme as a backend engineer"]
