"""Smart import: summaries, profile and triage prompts, forgiving answer parsers
(the summaries and prompt pieces against import_reference.py)."""
import json

import pytest

import kelvane_core as kc
from import_reference import LIST_KEYS, PROFILE_KEYS, batch_entry, format_profile, summarize, triage_entry

def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# ---- chunks_to_summaries -------------------------------------------------------------

CHUNKS = [
    # assistant-only: no first message, a last message
    {"index": 0, "title": "Weather", "messages": [{"role": "assistant", "content": "Sunny today."}]},
    # no messages at all, no title, null timestamp
    {"index": 1, "messages": [], "timestamp": None},
    # role match is exact: "User" is not the user; the last message is trimmed
    {"index": 7, "title": None, "timestamp": "2024-05-01T10:00:00+00:00",
     "messages": [{"role": "User", "content": "not me"}, {"role": "user", "content": " \u3000 hello \n"},
                  {"role": "assistant", "content": "\u2028 bye \x85"}]},
    # 400 bytes of ASCII: 300 bytes plus "..."
    {"index": 2, "title": "Long", "messages": [{"role": "user", "content": "a" * 400}]},
    # two-byte characters across the 300-byte line: cut back to a boundary
    {"index": 3, "title": "Accents", "messages": [{"role": "user", "content": "x" + "é" * 200}]},
    # four-byte characters, exactly 300 bytes: kept whole
    {"index": 4, "title": "Emoji", "messages": [{"role": "user", "content": "😀" * 75}]},
    # 301 bytes after trimming white space, with a character straddling 300
    {"index": 5, "title": "", "messages": [{"role": "user", "content": "  " + "ab" + "€" * 100 + " "},
                                           {"role": "tool", "content": ""}]},
]


def test_chunks_to_summaries_against_the_rule():
    out = json.loads(kc.chunks_to_summaries(json.dumps(CHUNKS)))
    assert out == [summarize(c) for c in CHUNKS]
    assert out[0]["first_message"] == "" and out[0]["last_message"] == "Sunny today."
    assert out[1] == {"index": 1, "title": "Untitled", "first_message": "", "last_message": "",
                      "message_count": 0, "timestamp": None}
    assert out[3]["first_message"] == "a" * 300 + "..."
    assert out[4]["first_message"] == "x" + "é" * 149 + "..."


def test_summary_json_layout():
    text = kc.chunks_to_summaries('[{"index":3,"messages":[{"role":"user","content":"q\\"/ü"}],"extra":1}]')
    assert text == ('[{"index":3,"title":"Untitled","first_message":"q\\"/ü","last_message":"q\\"/ü",'
                    '"message_count":1,"timestamp":null}]')


@pytest.mark.parametrize("chunks_json,fragment", [
    ('[{"title":"t","messages":[]}]', "missing field `index`"),
    ('[{"index":0}]', "missing field `messages`"),
    ('[{"index":0,"index":1,"messages":[]}]', "duplicate field `index`"),
    ('[{"index":0,"messages":[{"role":"user"}]}]', "missing field `content`"),
    ('[{"index":-1,"messages":[]}]', ""),
    ('[{"index":0,"messages":[],"title":5}]', ""),
    ('{"index":0,"messages":[]}', ""),
    ('[', ""),
    ('[] x', ""),
])
def test_chunks_to_summaries_errors(chunks_json, fragment):
    with pytest.raises(ValueError) as err:
        kc.chunks_to_summaries(chunks_json)
    msg = str(err.value)
    assert msg.startswith("Invalid chunks JSON: ") and len(msg) > len("Invalid chunks JSON: ")
    assert fragment in msg


# ---- profile batch prompt ------------------------------------------------------------

SUMMARIES = [
    {"index": 0, "title": "Rust \"async\"", "first_message": "how do I {x}?", "last_message": "use tokio",
     "message_count": 4, "timestamp": "2024-01-02T03:04:05+00:00"},
    {"index": 41, "title": "Untitled", "first_message": "", "last_message": "ok", "message_count": 1,
     "timestamp": None},
    {"index": 9, "title": "Café", "first_message": "a\nb", "last_message": "c", "message_count": 2},
    # the largest index: its number does not fit 64 bits and is still written in full
    {"index": 2**64 - 1, "title": "Last", "first_message": "f", "last_message": "l", "message_count": 0},
]


def in_order(text, parts):
    pos = 0
    for p in parts:
        found = text.find(p, pos)
        assert found >= 0, f"{p!r} missing or out of order"
        pos = found + len(p)
    return pos


def example_object(text, marker):
    """The pretty-printed example object after `marker`."""
    start = text.index(marker) + len(marker)
    body = text[start:].lstrip("\n")
    obj, end = json.JSONDecoder().raw_decode(body)
    return obj, body[:end]


def test_profile_batch_prompt():
    prompt = kc.build_profile_batch_prompt(json.dumps(SUMMARIES))
    entries = "".join(batch_entry(s) for s in SUMMARIES)
    assert prompt.startswith("Analyze these conversation excerpts and describe who this user is.\n\n")
    assert "[CONVERSATIONS]\n" + entries + "\n" in prompt
    assert '1. "Rust "async"" (2024-01-02T03:04:05+00:00)  [4 messages]\n' in prompt
    assert '42. "Untitled"  [1 messages]\n   First: ""\n   Last:  "ok"\n\n' in prompt
    after = in_order(prompt, ["[CONVERSATIONS]\n", entries, "ALL conversations above",
                              "\n\nReturn a JSON object (no markdown fences, no commentary):\n"])
    assert prompt[after:].startswith("{\n")
    obj, raw = example_object(prompt, "Return a JSON object (no markdown fences, no commentary):")
    assert list(obj) == PROFILE_KEYS
    assert isinstance(obj["identity"], str)
    assert all(isinstance(obj[k], list) and len(obj[k]) == 1 for k in LIST_KEYS)
    assert raw == json.dumps(obj, indent=2, ensure_ascii=False)


def test_profile_batch_prompt_without_summaries_and_errors():
    prompt = kc.build_profile_batch_prompt("[]")
    assert "[CONVERSATIONS]\n\n" in prompt
    with pytest.raises(ValueError, match=r"^Invalid summaries JSON: .*missing field `last_message`"):
        kc.build_profile_batch_prompt('[{"index":0,"title":"t","first_message":"f","message_count":1}]')
    with pytest.raises(ValueError, match=r"^Invalid summaries JSON: .*duplicate field `title`"):
        kc.build_profile_batch_prompt('[{"index":0,"title":"t","title":"u","first_message":"f",'
                                      '"last_message":"l","message_count":1}]')


# ---- profile merge prompt ----------------------------------------------------------------

PARTIALS = [
    {"identity": "Ana, engineer", "themes": ["rust"], "stack": ["Rust 1.75", "Postgres"], "decisions": []},
    {},
    {"identity": None, "projects": ["kelvane"], "interests": None, "skip_patterns": ["weather"],
     "unknown": 1, "themes": ["naïve \"quotes\"\n"]},
]


def full_partial(p):
    return {k: p.get(k) for k in PROFILE_KEYS}


def test_profile_merge_prompt():
    prompt = kc.build_profile_merge_prompt(json.dumps(PARTIALS))
    batches = "".join(f"--- Batch {i} ---\n{json.dumps(full_partial(p), indent=2, ensure_ascii=False)}\n\n"
                      for i, p in enumerate(PARTIALS, 1))
    assert prompt.startswith("You are merging multiple partial user profiles into one coherent profile.\n\n")
    assert "\n\n[PARTIAL PROFILES]\n" + batches + "Return a single merged JSON profile" in prompt
    # An empty list stays an empty list; absent fields are null.
    assert '  "decisions": [],\n' in prompt and '  "projects": null,\n' in prompt
    obj, raw = example_object(prompt, "Return a single merged JSON profile (no markdown fences, no commentary):")
    assert list(obj) == PROFILE_KEYS
    assert raw == json.dumps(obj, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("partials_json", [
    '[{"themes":"rust"}]', '[{"themes":[1]}]', '[{"identity":3}]', '[{"stack":[],"stack":[]}]', '{}', 'nope',
])
def test_profile_merge_prompt_errors(partials_json):
    with pytest.raises(ValueError, match=r"^Invalid partials JSON: ."):
        kc.build_profile_merge_prompt(partials_json)


# ---- profile text, triage and enriched prompts ---------------------------------------------

EMPTY_PROFILE = {k: [] for k in LIST_KEYS}
PROFILES = [
    dict(EMPTY_PROFILE),
    dict(EMPTY_PROFILE, identity=""),
    dict(EMPTY_PROFILE, identity=None, decisions=["chose Rust because speed", "kept SQLite"]),
    {"identity": "Ana, Lisbon", "themes": ["a", "b"], "projects": ["p"], "stack": ["Rust", "Go"],
     "decisions": ["d"], "interests": ["chess"], "skip_patterns": ["trivia", "weather"]},
]

FULL_PROFILE_TEXT = ("Identity: Ana, Lisbon\nRecurring themes: a, b\nActive projects: p\nTechnical stack: Rust, Go\n"
                     "Key decisions:\n  - d\nInterests: chess\nSkip patterns (generic Q&A): trivia, weather")


def test_profile_text_literal():
    assert format_profile(PROFILES[3]) == FULL_PROFILE_TEXT
    assert FULL_PROFILE_TEXT in kc.enrich_extraction_prompt(json.dumps(PROFILES[3]), "BASE")


@pytest.mark.parametrize("profile", PROFILES)
def test_enrich_extraction_prompt(profile):
    base = "Extract facts.\n{keep braces}\n"
    prompt = kc.enrich_extraction_prompt(json.dumps(profile), base)
    expected = (
        "You are extracting facts from a conversation by a user with this background:\n\n"
        + format_profile(profile)
        + "\n\nGiven this context:\n"
        "- Focus on facts relevant to their work, projects, and technical decisions\n"
        "- Extract preferences and workflow habits specific to this user\n"
        '- For decisions, always include the reasoning ("chose X because Y")\n'
        "- Skip generic information that is not specific to this user\n"
        "- Prioritize information that connects to their known projects and themes\n\n"
        + base
    )
    assert prompt == expected


@pytest.mark.parametrize("profile", PROFILES)
def test_triage_prompt(profile):
    prompt = kc.build_triage_prompt(json.dumps(profile), json.dumps(SUMMARIES))
    entries = "".join(triage_entry(s) for s in SUMMARIES)
    assert prompt.startswith("You are classifying conversations for import into a personal memory system.\n\n"
                             "[USER PROFILE]\n" + format_profile(profile) + "\n\n"
                             "For each conversation below, decide:\n- EXTRACT: ")
    end = in_order(prompt, ["\n- SKIP: ", "\n\n[CONVERSATIONS]\n" + entries,
                            "Return a JSON array (no markdown fences, no commentary):\n["])
    example_line = prompt[end - 1:].split("\n", 1)[0]
    assert example_line.endswith(", ...]")
    first = json.loads(example_line[: -len(", ...]")] + "]")[0]
    assert first["index"] == 0 and first["decision"] == "EXTRACT" and first["reason"]
    assert prompt.endswith(example_line + "\n\nUse 0-based indices matching the conversation numbers minus 1 "
                           "(conversation 1 = index 0).")
    assert '1. Title: "Rust "async"" | 2024-01-02T03:04:05+00:00  [4 msgs]\n' in prompt


@pytest.mark.parametrize("profile_json,summaries_json,message", [
    (json.dumps({k: v for k, v in PROFILES[3].items() if k != "themes"}), "[]",
     r"^Invalid profile JSON: .*missing field `themes`"),
    ('{"themes":[]}', "not json", r"^Invalid profile JSON: "),
    (json.dumps(dict(EMPTY_PROFILE, themes=None)), "[]", r"^Invalid profile JSON: "),
    (json.dumps(dict(EMPTY_PROFILE, identity=5)), "[]", r"^Invalid profile JSON: "),
    (json.dumps(EMPTY_PROFILE), '[{"index":0}]', r"^Invalid summaries JSON: .*missing field `title`"),
    (json.dumps(EMPTY_PROFILE), "{", r"^Invalid summaries JSON: "),
])
def test_triage_prompt_errors_profile_first(profile_json, summaries_json, message):
    with pytest.raises(ValueError, match=message):
        kc.build_triage_prompt(profile_json, summaries_json)
    if "profile" in message:
        with pytest.raises(ValueError, match=message):
            kc.enrich_extraction_prompt(profile_json, "base")


# ---- answer parsers -------------------------------------------------------------------------

NULL_PARTIAL = {k: None for k in PROFILE_KEYS}

PARTIAL_ANSWERS = [
    ('{"identity":"Ana","themes":["rust"]}', dict(NULL_PARTIAL, identity="Ana", themes=["rust"])),
    ('Sure! Here it is:\n{"identity":"Bo","stack":["Go"]}\nHope that helps.',
     dict(NULL_PARTIAL, identity="Bo", stack=["Go"])),
    # the span runs to the last closing brace, which here breaks it
    ('Here: {"identity":"Bo"} and {:}', NULL_PARTIAL),
    ('```json\n{"identity":"null","themes":[]}\n```', NULL_PARTIAL),
    ('  ```\n{"identity":"","decisions":["x",1,"",null,["y"],"z"]}```  ', dict(NULL_PARTIAL, decisions=["x", "z"])),
    ('{"identity":" padded ","interests":"chess","skip_patterns":[" "]}',
     dict(NULL_PARTIAL, identity=" padded ", skip_patterns=[" "])),
    ('{"identity":null,"projects":{"a":1}}', NULL_PARTIAL),
    ('[{"identity":"in an array"}]', dict(NULL_PARTIAL, identity="in an array")),
    ("no json at all", NULL_PARTIAL),
    ("} backwards {", NULL_PARTIAL),
    ('{"identity": "broken"', NULL_PARTIAL),
    ("", NULL_PARTIAL),
    ('["just","a","list"]', NULL_PARTIAL),
    # a repeated key counts by its last value, as json.loads reads it
    ('{"identity":"First","themes":["a"],"identity":"Second","themes":"not a list"}',
     dict(NULL_PARTIAL, identity="Second")),
]


@pytest.mark.parametrize("answer,expected", PARTIAL_ANSWERS)
def test_parse_profile_batch_response(answer, expected):
    text = kc.parse_profile_batch_response(answer)
    assert list(json.loads(text)) == PROFILE_KEYS
    assert json.loads(text) == expected


def as_full_profile(partial):
    return {k: (partial[k] if k == "identity" else partial[k] or []) for k in PROFILE_KEYS}


@pytest.mark.parametrize("answer,expected", PARTIAL_ANSWERS)
def test_parse_profile_response(answer, expected):
    text = kc.parse_profile_response(answer)
    assert list(json.loads(text)) == PROFILE_KEYS
    assert json.loads(text) == as_full_profile(expected)


def test_profile_answers_written_compactly():
    assert kc.parse_profile_batch_response("x") == ('{"identity":null,"themes":null,"projects":null,'
                                                    '"stack":null,"decisions":null,"interests":null,'
                                                    '"skip_patterns":null}')
    assert kc.parse_profile_response('{"themes":["a"]}') == ('{"identity":null,"themes":["a"],"projects":[],'
                                                            '"stack":[],"decisions":[],"interests":[],'
                                                            '"skip_patterns":[]}')


TRIAGE_ANSWERS = [
    ('[{"index":0,"decision":"EXTRACT","reason":"project"},{"index":1,"decision":"SKIP","reason":"trivia"}]',
     [(0, "EXTRACT", "project"), (1, "SKIP", "trivia")]),
    ('[{"index":2,"decision":"skip"},{"index":3},{"chunk_index":4,"decision":"Skip","reason":"r"}]',
     [(2, "SKIP", ""), (3, "EXTRACT", ""), (4, "SKIP", "r")]),
    # unusable index: skipped, without falling back to chunk_index
    ('[{"index":-1,"decision":"SKIP"},{"index":"3"},{"index":1.0},{"index":null,"chunk_index":5},'
     '{"decision":"SKIP"},{"index":6,"decision":"SKIP"}]', [(6, "SKIP", "")]),
    # non-objects skipped; odd decisions are EXTRACT; Unicode upper-casing (ſ upper-cases to S)
    ('[1,"x",null,[],{"index":7,"decision":"ſkip"},{"index":8,"decision":" SKIP"},{"index":9,"decision":5,'
     '"reason":7},{"index":10,"decision":"NO"}]',
     [(7, "SKIP", ""), (8, "EXTRACT", ""), (9, "EXTRACT", ""), (10, "EXTRACT", "")]),
    # duplicates and large indices pass through
    ('[{"index":1},{"index":1,"decision":"SKIP"},{"index":18446744073709551615}]',
     [(1, "EXTRACT", ""), (1, "SKIP", ""), (18446744073709551615, "EXTRACT", "")]),
    ('```json\n[{"index":0,"decision":"SKIP","reason":"é\\n"}]\n```', [(0, "SKIP", "é\n")]),
    ('Here you go: [{"index":0}] and that is [all]', []),
    ('Here you go: [{"index":0}]. Done.', [(0, "EXTRACT", "")]),
    ('{"index":0}', []),
    # a repeated key counts by its last value; chunk_index only stands in for a missing index
    ('[{"index":0,"decision":"SKIP","index":4,"reason":"a","reason":"b"},{"chunk_index":1,"index":2,"chunk_index":3}]',
     [(4, "SKIP", "b"), (2, "EXTRACT", "")]),
    ("", []),
    ("[[[", []),
]


@pytest.mark.parametrize("answer,expected", TRIAGE_ANSWERS)
def test_parse_triage_response(answer, expected):
    out = json.loads(kc.parse_triage_response(answer))
    assert all(list(d) == ["chunk_index", "decision", "reason"] for d in out)
    assert [(d["chunk_index"], d["decision"], d["reason"]) for d in out] == expected


def test_parsers_accept_any_text():
    for answer in ["{" * 100000, "[" * 100000 + "]" * 100000, "\x00\ud7ff", "`" * 10, "```\n", "```\n```"]:
        json.loads(kc.parse_triage_response(answer))
        json.loads(kc.parse_profile_response(answer))
        json.loads(kc.parse_profile_batch_response(answer))
