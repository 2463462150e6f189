"""Smart import (summaries, prompts, answer parsers) and the Gemini export
reader: the import half of the extraction_import file (no FAMILY here; the
extraction_import generator calls these builders)."""
import json
import re

import gemini_reference as gemini
import json_reference as strict_json
from debrief_reference import strip_fences
from import_reference import LIST_KEYS, PROFILE_KEYS, batch_entry, format_profile, summarize, triage_entry
from time_reference import utc_text

from .common import jdump, rng

# The prose between fixed lines is each client's own; a text field of the
# regular expressions below therefore stands for "anything, on any lines".
ANY = ".*?"


def dumps(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


# ---------------------------------------------------------------- smart import oracle


def loads(text):
    try:
        return True, strict_json.loads(text)
    except ValueError:
        return False, None


def salvage(text, opening):
    kind = list if opening == "[" else dict
    ok, v = loads(text)
    if ok and isinstance(v, kind):
        return v
    closing = "]" if opening == "[" else "}"
    a, b = text.find(opening), text.rfind(closing)
    if a >= 0 and b >= 0 and a < b:
        ok, v = loads(text[a:b + 1])
        if ok and isinstance(v, kind):
            return v
    return None


def prepared(answer, opening):
    return salvage(strip_fences(answer), opening)


def string_array(obj, key):
    v = obj.get(key)
    if not isinstance(v, list):
        return []
    return [x for x in v if isinstance(x, str) and x]


def identity_of(obj):
    v = obj.get("identity")
    return v if isinstance(v, str) and v and v != "null" else None


def parse_partial(answer):
    obj = prepared(answer, "{")
    out = {k: None for k in PROFILE_KEYS}
    if obj is None:
        return out
    out["identity"] = identity_of(obj)
    for k in LIST_KEYS:
        out[k] = string_array(obj, k) or None
    return out


def parse_profile(answer):
    obj = prepared(answer, "{")
    if obj is None:
        return {"identity": None, **{k: [] for k in LIST_KEYS}}
    return {"identity": identity_of(obj), **{k: string_array(obj, k) for k in LIST_KEYS}}


def parse_triage(answer):
    arr = prepared(answer, "[")
    if arr is None:
        return []
    out = []
    for el in arr:
        if not isinstance(el, dict):
            continue
        idx = el["index"] if "index" in el else el.get("chunk_index")
        if not isinstance(idx, int) or isinstance(idx, bool) or idx < 0:
            continue
        d = el.get("decision")
        d = d if isinstance(d, str) else "EXTRACT"
        out.append({"chunk_index": idx, "decision": "SKIP" if d.upper() == "SKIP" else "EXTRACT",
                    "reason": el["reason"] if isinstance(el.get("reason"), str) else ""})
    return out


def enrich(profile, base):
    return ("You are extracting facts from a conversation by a user with this background:\n\n" + format_profile(profile)
            + "\n\nGiven this context:\n"
            "- Focus on facts relevant to their work, projects, and technical decisions\n"
            "- Extract preferences and workflow habits specific to this user\n"
            "- For decisions, always include the reasoning (\"chose X because Y\")\n"
            "- Skip generic information that is not specific to this user\n"
            "- Prioritize information that connects to their known projects and themes\n\n" + base)


def example_keys(keys):
    """A pretty-printed example object with these keys in order (values are each client's own)."""
    value = r"(?:\[\n(?:    [^\n]*\n)+  \]|[^\n]*)"  # an expanded array, or a value on its line
    return r"\{\n" + ",\n".join(r"  " + re.escape(f'"{k}": ') + value for k in keys) + r"\n\}"


def batch_prompt_regex(summaries):
    entries = "".join(batch_entry(s) for s in summaries)
    return ("(?s)" + re.escape("Analyze these conversation excerpts and describe who this user is.\n\n") + r"[^\n]+\n\n"
            + re.escape("[CONVERSATIONS]\n" + entries + "\n") + r"[^\n]+\n\n"
            + re.escape("Return a JSON object (no markdown fences, no commentary):") + r"\n" + example_keys(PROFILE_KEYS)
            + r"\n?")


def pretty(v, indent=0):
    pad = "  " * indent
    if isinstance(v, dict):
        if not v:
            return "{}"
        inner = ",\n".join(f"{pad}  {json.dumps(k, ensure_ascii=False)}: {pretty(x, indent + 1)}" for k, x in v.items())
        return "{\n" + inner + "\n" + pad + "}"
    if isinstance(v, list):
        if not v:
            return "[]"
        inner = ",\n".join(f"{pad}  {pretty(x, indent + 1)}" for x in v)
        return "[\n" + inner + "\n" + pad + "]"
    return jdump(v)


def merge_prompt_regex(partials):
    batches = "".join(f"--- Batch {k} ---\n{pretty(p)}\n\n" for k, p in enumerate(partials, 1))
    return ("(?s)" + re.escape("You are merging multiple partial user profiles into one coherent profile.\n\n") + ANY
            + re.escape("\n\n[PARTIAL PROFILES]\n" + batches)
            + re.escape("Return a single merged JSON profile (no markdown fences, no commentary):") + r"\n"
            + example_keys(PROFILE_KEYS) + r"\n?")


def triage_prompt_regex(profile, summaries):
    entries = "".join(triage_entry(s) for s in summaries)
    return ("(?s)" + re.escape("You are classifying conversations for import into a personal memory system.\n\n"
                               "[USER PROFILE]\n" + format_profile(profile) + "\n\n"
                               "For each conversation below, decide:\n- EXTRACT: ") + r"[^\n]+\n- SKIP: [^\n]+\n\n"
            + re.escape("[CONVERSATIONS]\n" + entries) + r"\n?"
            + re.escape("Return a JSON array (no markdown fences, no commentary):\n")
            + r'\[\{"index": 0, "decision": "EXTRACT", "reason": "[^"\n]*"\}, \.\.\.\]\n\n'
            + re.escape("Use 0-based indices matching the conversation numbers minus 1 (conversation 1 = index 0).")
            + r"\n?")


# ---------------------------------------------------------------- smart import cases


def chunk(index, messages, title=..., timestamp=...):
    c = {"index": index}
    if title is not ...:
        c["title"] = title
    c["messages"] = [{"role": r, "content": t} for r, t in messages]
    if timestamp is not ...:
        c["timestamp"] = timestamp
    return c


def chunk_lists():
    long_ascii = "a" * 400
    return {
        "assistant_only": [chunk(0, [("assistant", "Sunny today.")], "Weather")],
        "no_messages": [chunk(1, [], timestamp=None)],
        "exact_roles": [chunk(7, [("User", "not me"), ("user", " \u3000 hello \n"), ("assistant", "\u2028 bye \x85")],
                              None, "2024-05-01T10:00:00+00:00")],
        "truncate_400": [chunk(2, [("user", long_ascii), ("assistant", "b" * 300)], "Long")],
        "truncate_300_exact": [chunk(3, [("user", "c" * 300 + "  "), ("assistant", "d" * 301)])],
        "truncate_boundary": [chunk(4, [("user", "a" * 299 + "\u00e9" * 10), ("user", "x"),
                                        ("tool", "a" * 298 + "\u20ac" * 5)])],
        "truncate_four_byte": [chunk(5, [("user", "a" * 297 + "\U0001F389" * 3)])],
        "blank_messages": [chunk(6, [("user", "   "), ("assistant", "")], "")],
        "many": [chunk(k, [("user", f"question {k}"), ("assistant", f"answer {k}")], f"T{k}",
                       None if k % 2 else f"2024-01-0{k + 1}") for k in range(5)],
        "empty": [],
        "extra_keys": [dict(chunk(9, [("user", "hi there")]), extra=[1], source="x")],
        "big_index": [chunk(18446744073709551615, [("user", "max index")])],
    }


def build_summaries(f):
    for name, chunks in chunk_lists().items():
        f.ok(f"summaries/{name}", "chunks_to_summaries", {"chunks_json": dumps(chunks)},
             jdump([summarize(c) for c in chunks]))
    for name, text, part in [("syntax", "[", None), ("object", "{}", None),
                             ("missing_messages", '[{"index":0}]', "missing field `messages`"),
                             ("missing_index", '[{"messages":[]}]', "missing field `index`"),
                             ("missing_content", '[{"index":0,"messages":[{"role":"user"}]}]',
                              "missing field `content`"),
                             ("duplicate", '[{"index":0,"index":1,"messages":[]}]', "duplicate field `index`"),
                             ("negative_index", '[{"index":-1,"messages":[]}]', None),
                             ("title_number", '[{"index":0,"title":5,"messages":[]}]', None)]:
        f.err(f"summaries_error/{name}", "chunks_to_summaries", {"chunks_json": text},
              prefix="Invalid chunks JSON: ", contains=[part] if part else ())


SUMMARIES = [
    {"index": 0, "title": "Rust lifetimes", "first_message": "How do lifetimes work?", "last_message": "Thanks!",
     "message_count": 4, "timestamp": "2024-05-01T10:00:00+00:00"},
    {"index": 4, "title": "Untitled", "first_message": "", "last_message": "Sunny \"today\".", "message_count": 1,
     "timestamp": None},
    {"index": 9, "title": "Quote \" and {braces}", "first_message": "line\nbreak", "last_message": "\u00e9\U0001F389",
     "message_count": 0},
]

PARTIALS = [
    {"identity": "Ana, Lisbon", "themes": ["rust", "cooking"], "projects": None, "stack": ["Rust"],
     "decisions": None, "interests": None, "skip_patterns": ["weather"]},
    {},
    {"identity": None, "themes": [], "stack": ["Go", "Python 3.12"], "extra": "ignored"},
]

PROFILES = [
    {"identity": "Ana, Lisbon", "themes": ["a", "b"], "projects": ["p"], "stack": ["Rust", "Go"],
     "decisions": ["chose Rust because speed", "moved to Lisbon"], "interests": ["chess"],
     "skip_patterns": ["weather", "trivia"]},
    {"themes": [], "projects": [], "stack": [], "decisions": [], "interests": [], "skip_patterns": []},
    {"identity": None, "themes": [], "projects": ["solo"], "stack": [], "decisions": ["one"], "interests": [],
     "skip_patterns": []},
    {"identity": "", "themes": ["t"], "projects": [], "stack": [], "decisions": [], "interests": ["i"],
     "skip_patterns": [""]},
]


def build_prompts(f):
    for name, sums in [("three", SUMMARIES), ("none", []), ("one", SUMMARIES[:1])]:
        f.match(f"profile_batch_prompt/{name}", "build_profile_batch_prompt", {"summaries_json": dumps(sums)},
                batch_prompt_regex(sums))
    for name, text, part in [("syntax", "{", None),
                             ("missing_title", '[{"index":0,"first_message":"","last_message":"","message_count":0}]',
                              "missing field `title`"),
                             ("missing_count", '[{"index":0,"title":"","first_message":"","last_message":""}]',
                              "missing field `message_count`")]:
        f.err(f"profile_batch_prompt_error/{name}", "build_profile_batch_prompt", {"summaries_json": text},
              prefix="Invalid summaries JSON: ", contains=[part] if part else ())
    full = [{k: p.get(k) for k in PROFILE_KEYS} for p in PARTIALS]
    for name, parts in [("three", PARTIALS), ("none", []), ("one", PARTIALS[:1])]:
        f.match(f"profile_merge_prompt/{name}", "build_profile_merge_prompt", {"partials_json": dumps(parts)},
                merge_prompt_regex(full[:len(parts)]))
    for name, text in [("syntax", "["), ("object", "{}"), ("themes_string", '[{"themes":"x"}]'),
                       ("duplicate", '[{"identity":"a","identity":"b"}]')]:
        f.err(f"profile_merge_prompt_error/{name}", "build_profile_merge_prompt", {"partials_json": text},
              prefix="Invalid partials JSON: ")
    for k, p in enumerate(PROFILES):
        for name, sums in [("three", SUMMARIES), ("none", [])]:
            f.match(f"triage_prompt/{k}_{name}", "build_triage_prompt",
                    {"profile_json": dumps(p), "summaries_json": dumps(sums)}, triage_prompt_regex(p, sums))
        for name, base in [("base", "BASE PROMPT\nline two"), ("empty", ""), ("braces", "{x} \u00e9\n")]:
            f.ok(f"enrich/{k}_{name}", "enrich_extraction_prompt", {"profile_json": dumps(p), "base_prompt": base},
                 enrich(p, base))
    no_themes = {k: v for k, v in PROFILES[0].items() if k != "themes"}
    f.err("triage_prompt_error/profile_first", "build_triage_prompt",
          {"profile_json": dumps(no_themes), "summaries_json": "bad"}, prefix="Invalid profile JSON: ",
          contains=["missing field `themes`"])
    f.err("triage_prompt_error/summaries", "build_triage_prompt",
          {"profile_json": dumps(PROFILES[1]), "summaries_json": '[{"index":0}]'}, prefix="Invalid summaries JSON: ")
    f.err("enrich_error/missing_themes", "enrich_extraction_prompt",
          {"profile_json": dumps(no_themes), "base_prompt": ""}, prefix="Invalid profile JSON: ",
          contains=["missing field `themes`"])
    f.err("enrich_error/identity_number", "enrich_extraction_prompt",
          {"profile_json": dumps(dict(PROFILES[1], identity=3)), "base_prompt": ""}, prefix="Invalid profile JSON: ")


def profile_answers():
    full = {"identity": "Ana", "themes": ["rust", "", 3, "chess"], "projects": [], "stack": "Rust",
            "decisions": ["d1"], "interests": None, "skip_patterns": ["weather"]}
    g = json.dumps(full)
    return {
        "plain": g, "fenced": "```json\n" + g + "\n```", "fenced_no_newline": "```" + g + "```",
        "prose_around": "Here you go: " + g + " Hope that helps {sic",
        "prose_nested": "x {\"identity\": \"A\", \"themes\": [\"t\"]} y",
        "identity_null_text": json.dumps({"identity": "null", "themes": ["a"]}),
        "identity_blank": json.dumps({"identity": " "}), "identity_empty": json.dumps({"identity": ""}),
        "identity_number": json.dumps({"identity": 5}), "identity_Null": json.dumps({"identity": "Null"}),
        "empty_lists": json.dumps({k: [] for k in LIST_KEYS}),
        "array": "[1, 2]", "garbage": "no json here", "empty": "", "only_braces": "}{",
        "two_objects": '{"identity": "a"} and {"identity": "b"}',
        "ws_fenced": " \n```\n" + g + "\n  ```\u3000",
        "short_after_fence": "```\nab", "fence_line_only": "```json\n",
    }


def triage_answers():
    return {
        "basic": json.dumps([{"index": 0, "decision": "EXTRACT", "reason": "personal"},
                             {"index": 1, "decision": "skip", "reason": "generic"},
                             {"index": 2}, {"chunk_index": 3, "decision": "SKIP"},
                             {"index": -1, "decision": "SKIP"}, {"index": "3"},
                             {"index": None, "chunk_index": 5}, {"index": 1.0}, {"index": 4, "decision": 1,
                                                                                 "reason": 2},
                             "text", 7, {"index": 6, "decision": "Skip "}, {"index": 6, "decision": " SKIP"},
                             {"index": 8, "decision": "ſkip"}]),
        "fenced": "```json\n" + json.dumps([{"index": 0, "decision": "SKIP"}]) + "\n```",
        "prose": 'Sure: [{"index": 2, "decision": "SKIP", "reason": "r"}] done',
        "object": json.dumps({"index": 0}), "garbage": "nothing", "empty": "", "empty_array": "[]",
        "duplicates": json.dumps([{"index": 0}, {"index": 0, "decision": "SKIP"}]),
        "big_index": '[{"index": 18446744073709551615}]',
        "chunk_index_negative": json.dumps([{"chunk_index": -2}, {"chunk_index": 2, "reason": "ok"}]),
    }


def random_answers(tag, make):
    r = rng(tag)
    out = {}
    for k in range(30):
        text = json.dumps(make(r), ensure_ascii=r.random() < 0.5)
        wrap = r.choice(["", "", "fence", "prose", "ws"])
        if wrap == "fence":
            text = "```" + r.choice(["json", ""]) + "\n" + text + r.choice(["\n```", "```", ""])
        elif wrap == "prose":
            text = "Here it is:\n" + text + "\nDone."
        elif wrap == "ws":
            text = "\u3000\n " + text + " \t"
        out[f"random_{k}"] = text
    return out


def random_profile(r):
    pool = [["Rust", "", "Go"], [], [""], ["x", 1, None, "y"], "Rust", None, 3, ["\u00e9\U0001F389"]]
    obj = {}
    for key in r.sample(PROFILE_KEYS + ["extra"], r.randint(0, 6)):
        obj[key] = r.choice(["Ana", "", "null", None, 5, " "]) if key == "identity" else r.choice(pool)
    return obj


def random_triage(r):
    out = []
    for _ in range(r.randint(0, 6)):
        el = {}
        if r.random() < 0.8:
            el[r.choice(["index", "chunk_index"])] = r.choice([0, 1, 7, -1, "2", 2.0, None, 18446744073709551615])
        if r.random() < 0.7:
            el["decision"] = r.choice(["SKIP", "skip", "Skip", "EXTRACT", "extract", "maybe", 3, None])
        if r.random() < 0.6:
            el["reason"] = r.choice(["generic", "", None, 4])
        out.append(el if r.random() < 0.9 else r.choice(["s", 1, None, []]))
    return out


def build_parsers(f):
    answers = dict(profile_answers(), **random_answers("import/profile", random_profile))
    for name, answer in answers.items():
        f.ok(f"parse_profile_batch/{name}", "parse_profile_batch_response", {"llm_output": answer},
             jdump(parse_partial(answer)))
        f.ok(f"parse_profile/{name}", "parse_profile_response", {"llm_output": answer}, jdump(parse_profile(answer)))
    for name, answer in dict(triage_answers(), **random_answers("import/triage", random_triage)).items():
        f.ok(f"parse_triage/{name}", "parse_triage_response", {"llm_output": answer}, jdump(parse_triage(answer)))


# ---------------------------------------------------------------- Gemini cases


def rec(title=None, time=None, header="Gemini Apps", subtitles=None, description=None, **extra):
    r = {}
    if header is not None:
        r["header"] = header
    if title is not None:
        r["title"] = title
    if time is not None:
        r["time"] = time
    if subtitles is not None:
        r["subtitles"] = subtitles
    if description is not None:
        r["description"] = description
    r.update(extra)
    return r


def iso(unix):
    return utc_text(unix)


T0 = 1_720_000_000


def json_exports():
    out = {
        "empty_array": "[]", "empty_object": "{}", "items_empty": '{"items": []}', "items_not_array": '{"items": 3}',
        "single_title": json.dumps({"title": "Prompted What is Rust?", "time": iso(T0)}),
        "title_null_single": json.dumps({"title": None}),
        "prompted_forms": json.dumps([rec("Prompted What is Rust?", iso(T0)), rec("PromptedWhat is Go?", iso(T0 + 1)),
                                      rec("Prompted\u3000\t  spaced question", iso(T0 + 2)),
                                      rec("prompted lower case", iso(T0 + 3)), rec("  Prompted  trimmed  ", iso(T0 + 4)),
                                      rec("Prompted ", iso(T0 + 5), description="answer only here")]),
        "headers": json.dumps([rec("Prompted a1 question", header="YouTube"), rec("Prompted a2 question", header=None),
                               rec("Prompted a3 question", header="  GEMINI apps "), rec("Prompted a4 question", header=""),
                               rec("Prompted a5 question", header=5), rec("Prompted a6 question", header="Bard"),
                               rec("Prompted a7 question", header="Search"), 7, "string", None]),
        "responses": json.dumps([rec("q1 question", iso(T0), subtitles=[{"name": " Part one "}, {"name": ""},
                                                                        {"name": 3}, {"value": "x"}, "s",
                                                                        {"name": "part two"}]),
                                 rec("q2 question", iso(T0 + 1), subtitles=[{"name": "  "}], description=" desc "),
                                 rec("q3 question", iso(T0 + 2), subtitles="nope", description="desc three"),
                                 rec("q4 question", iso(T0 + 3), description=5),
                                 rec("q5 question", iso(T0 + 4), description="<b>kept &amp; raw</b>")]),
        "short_texts": json.dumps([rec("ab", iso(T0)), rec("ab", iso(T0), description="cd"),
                                   rec("ab", iso(T0), description="cde"), rec("Prompted ab"), rec("é€🎉"),
                                   rec(None, description="  xyz  ")]),
        "times": json.dumps([rec("t1 question", "2024-07-14T09:15:00Z"), rec("t2 question", "2024-07-14T11:15:00+02:00"),
                             rec("t3 question", " 2024-07-14T04:15:00-05:00 "), rec("t4 question", "2024-07-14 09:15:00Z"),
                             rec("t5 question", "yesterday"), rec("t6 question", "2024-02-30T00:00:00Z"),
                             rec("t7 question", 1720000000), rec("t8 question", "2024-07-14T09:15:00")]),
        "session_gaps": json.dumps([rec(f"g{k} question", iso(T0 + off), description=f"answer {k}")
                                    for k, off in enumerate([0, 1800, 3601, 5402, 5402, 10000])]),
        "sort_stable": json.dumps([rec("late question", iso(T0 + 100)), rec("untimed one"),
                                   rec("early question", iso(T0)), rec("untimed two", "bad"),
                                   rec("same time a", iso(T0 + 100)), rec("before 1970", "1969-12-31T23:59:59Z")]),
        "twenty_one": json.dumps([rec(f"question {k}", iso(T0 + k), description=f"answer {k}") for k in range(10)]
                                 + [rec("last question", iso(T0 + 20))]),
        "boundary_19_20": json.dumps([rec(f"question {k}", iso(T0 + k), description=f"answer {k}") for k in range(9)]
                                     + [rec("user only", iso(T0 + 9)), rec("straddles", iso(T0 + 10),
                                                                           description="the 21st message"),
                                        rec("after", iso(T0 + 11), description="reply")]),
        "forty_one": json.dumps([rec(f"q{k} question", iso(T0 + k), description=f"a{k}") for k in range(20)]
                                + [rec("tail question", iso(T0 + 30))]),
        "syntax_error": "[{",
        "syntax_error_object": "{\"title\": }",
        "leading_ws": "\n\t " + json.dumps([rec("spaced export", iso(T0))]),
    }
    r = rng("gemini/json")
    for k in range(15):
        recs = []
        t = T0
        for j in range(r.randint(0, 30)):
            t += r.choice([0, 1, 600, 1800, 1801, 7200])
            recs.append(rec(r.choice(["Prompted ", "", "Prompted\n"]) + f"question {j}" * r.choice([0, 1]),
                            r.choice([iso(t), iso(t), None, "junk"]),
                            header=r.choice(["Gemini Apps", "Gemini Apps", "Maps", None]),
                            description=r.choice([None, f"answer {j}", "", "ok"])))
        out[f"random_{k}"] = json.dumps(recs, ensure_ascii=r.random() < 0.5)
    return out


def block(prompt, when, response, tail='</div><div class="content-cell mdl-cell">Products: Gemini Apps</div>'):
    return ('<div class="outer-cell mdl-cell"><div class="content-cell mdl-cell">Prompted\u00a0' + prompt + "<br>"
            + when + "<br>" + response + tail + "</div>")


def takeout_block(prompt, when, response):
    """One record in the layout of an account-data export page."""
    return ('<div class="outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp"><div class="mdl-grid">'
            '<div class="header-cell mdl-cell mdl-cell--12-col"><p class="mdl-typography--title">Gemini Apps<br></p>'
            '</div><div class="content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1">Prompted ' + prompt
            + "<br>" + when + "<br>" + response + '</div><div class="content-cell mdl-cell mdl-cell--6-col '
            'mdl-typography--body-1 mdl-typography--text-right"></div><div class="content-cell mdl-cell '
            'mdl-cell--12-col mdl-typography--caption"><b>Products:</b><br>&emsp;Gemini Apps<br></div></div></div>\n')


def html_exports():
    head = "<html><body>"
    out = {
        "one": head + block("What is <b>Rust</b>?", "14 juillet 2024, 09:15:00 CEST", "<p>A language.</p><p>Fast.</p>"),
        "months": head + "".join(block(f"question {k}", f"{d} {m} 2024, 10:00:00 UTC", f"answer {k}")
                                 for k, (d, m) in enumerate([("3", "juin"), ("14", "Juillet"), ("1", "JUIL"),
                                                             ("2", "janvier"), ("5", "février"), ("6", "März"),
                                                             ("7", "abril"), ("8", "mai"), ("9", "giugno"),
                                                             ("10", "luglio"), ("11", "août"), ("12", "Aug"),
                                                             ("13", "settembre"), ("14", "Oktober"), ("15", "outubro"),
                                                             ("16", "November"), ("17", "décembre"), ("18", "Dez"),
                                                             ("19", "Juliet"), ("20", "Juiz")])),
        "bad_times": head + "".join(block(f"question {k}", w, f"answer {k}")
                                    for k, w in enumerate(["30 feb 2024, 10:00:00 UTC", "31 Foo 2024, 10:00:00 UTC",
                                                           "1 Jan 2024, 24:00:00 UTC", "1 Jan 2024, 23:60:00 UTC",
                                                           "1 Jan 2024, 23:59:60 UTC", "29 Feb 2024, 23:59:59 PST",
                                                           "29 Feb 2023, 12:00:00 PST", "1 Ja 2024, 10:00:00 UTC"])),
        "no_timestamp": head + block("only a prompt here", "no time", "and text"),
        "no_timestamp_short": head + block("ab", "", ""),
        "entities": head + block("a &amp;lt;script&amp;gt; b &quot;q&quot; &#39;s&#39; &nbsp;x&nbsp;",
                                 "1 Jan 2024, 10:00:00 UTC", "1 &lt; 2 &amp;amp; 3"),
        "breaks": head + block("line one<BR/>line two<br >three", "1 Jan 2024, 10:00:00 UTC",
                               "<h1>Title</h1>a<hr>b<HR />c<li>x</li><li>y</li>\n\n\n\nend"),
        "lead_br": head + '<div class="outer-cell">Prompted question here<br>1 Jan 2024, 10:00:00 UTC  <br/> \n'
                          'the answer</div>  <div class="content-cell">trailer</div>',
        "no_prompted": head + '<div class="outer-cell">Searched for cats<br>1 Jan 2024, 10:00:00 UTC</div>',
        "no_marker": head + "<p>Prompted nothing</p>",
        "marker_case": head + '<div class="OUTER-CELL">Prompted question here<br>1 Jan 2024, 10:00:00 UTC</div>',
        "session_and_order": head + "".join(block(f"q{k} question", w, f"a{k}") for k, w in enumerate(
            ["1 Jan 2024, 10:30:01 UTC", "1 Jan 2024, 10:00:00 UTC", "1 Jan 2024, 10:30:00 UTC", "no time here",
             "1 Jan 2024, 11:00:01 UTC"])),
        "outer_cell_in_text": "Prompted hello there\n" + block("the question", "1 Jan 2024, 10:00:00 UTC", "answer"),
        "takeout_layout": ('<html><head><meta charset="utf-8"><title>My Activity</title></head><body>\n'
                           '<div class="mdl-grid">\n'
                           + takeout_block("Plan a run along the river", "17 May 2025, 07:45:02 UTC",
                                           "<p>Start at the bridge &amp; head west.</p><p>Flat path.</p>")
                           + takeout_block("What is the capital of Australia?", "14 May 2025, 12:00:09 UTC",
                                           "<p>Canberra.</p>")
                           + takeout_block("hi", "14 May 2025, 12:20:00 UTC", "")
                           + takeout_block("Translate &quot;bonjour&quot;", "2 juillet 2025, 18:03:59 CEST",
                                           "<ul><li>hello</li><li>good morning</li></ul>")
                           + "</div></body></html>"),
        "twenty_two_messages": head + "".join(block(f"question {k}", f"1 Mar 2024, 10:{k:02d}:00 UTC", f"answer {k}")
                                              for k in range(11)),
    }
    return out


def saved_info_texts():
    items45 = "\n".join(f"- fact number {k}" for k in range(1, 46))
    return {
        "basic": "Saved info:\n- Likes tea\n* Lives in Oslo\n• Speaks Norwegian\n2) Has a cat\n10. Runs daily\nab\n",
        "headings": "THINGS GEMINI KNOWS::\nPersonal context\n  gemini saved info :\nSaved Info\nsaved info list\n",
        "markers_without_space": "-dash\n*star\n2)paren\n3.dot\n- \n-  x\n- ab\n1 . spaced\n",
        "forty_five": items45,
        "twenty": "\n".join(f"{k}. item {k}" for k in range(1, 21)),
        "empty": "", "blank": " \n\t\n", "short_only": "ab\n- cd\n",
        "crlf": "- one fact\r\n- two fact\r\n", "unicode": "• caf\u00e9 au lait\n\u3000- 北京 trip\n- é€🎉\n",
    }


def build_gemini(f):
    for name, text in json_exports().items():
        want = gemini.parse_gemini(text)
        if any(e.startswith("Failed to parse Gemini MyActivity JSON: ") for e in want["errors"]):
            # The error ends in the JSON reader's own description.
            regex = (re.escape('{"chunks":[],"turns":[],"total_messages":0,"warnings":[],"errors":["'
                               "Failed to parse Gemini MyActivity JSON: ") + r'(?:[^"\\]|\\.)+'
                     + re.escape('"],"format":"gemini-my-activity-json","records_count":0,"skipped":0}'))
            f.match(f"gemini_json/{name}", "parse_gemini", {"input": text}, regex)
            continue
        f.ok(f"gemini_json/{name}", "parse_gemini", {"input": text}, jdump(want))
    for name, text in html_exports().items():
        f.ok(f"gemini_html/{name}", "parse_gemini", {"input": text}, jdump(gemini.parse_gemini(text)))
    for name, text in saved_info_texts().items():
        f.ok(f"gemini_saved/{name}", "parse_gemini", {"input": text}, jdump(gemini.parse_gemini(text)))


def build(f):
    build_summaries(f)
    build_prompts(f)
    build_parsers(f)
    build_gemini(f)
