"""Extraction, compaction and debrief prompts (their fixed lines, in order),
the debrief answer parser, and (from import_cases) smart import and the
Gemini export reader."""
import json
import re

from debrief_reference import parse_debrief

from . import import_cases
from .common import rng

FAMILY = "extraction_import"

BANNER = "\u2550" * 63


def banner(title):
    return f"{BANNER}\n{title}\n{BANNER}\n"


def in_order(first, pieces, last):
    """A whole-text pattern: starts with `first`, holds every piece in order,
    ends with `last` and no line feed after it. The prose between the fixed
    pieces is each client's own."""
    return ("(?s)" + re.escape(first) + "".join(".*?" + re.escape(p) for p in pieces) + ".*?" + re.escape(last)
            + r"\Z")


META = ['"set up Kelvane"', "META-requests", "NOT user", "ARE", "valid and should be extracted"]
def types(absorbs):
    return ["claim", absorbs, "reasoning", "preference", "directive", "always X", "never Y", "commitment",
            "will do X", "episode", "summary", "derived or assistant"]
SOURCES_PART = ["user", "user-inferred", "assistant", "DOWNGRADE", "external", "derived",
                "ONLY in [assistant]: turns", "source:assistant"]
ENTITIES_PART = ["person, project, tool, company, concept, place", "PostgreSQL",
                 "omit umbrella categories when specific name is present"]
OUTPUT_PART = [banner("OUTPUT FORMAT (no markdown, no code fences)") + "{", '"topics"', '"facts"', '"text"',
               '"type"', '"source"', '"scope"', '"importance": N', '"confidence": 0.9', '"action": "ADD"',
               '"reasoning"', "optional", '"entities"', '"name"', '"type": "tool"']
FINAL = '\n\nIf nothing worth extracting: {"topics": [], "facts": []}'


def extraction_pattern():
    pieces = ["PHASE 1 \u2014 Topic identification.\n", "2-3", "2-5", "empty topics array",
              "\n\nPHASE 2 \u2014 Fact extraction anchored to those topics.\n", "7-9", "6-7",
              "\n\nRules:\n1. Each memory = single self-contained piece of information\n"
              "2. Focus on user-specific info useful in future conversations\n"
              "3. Skip generic knowledge, greetings, small talk, ephemeral task coordination\n"
              "4. Score importance 1-10 (6+ = worth storing)\n"
              "5. Every memory MUST attribute a source (provenance critical)\n6. ", *META,
              "\n\nImportance rubric (use FULL 1-10 range):\n"
              "- 10: Critical, core identity, never-forget content\n- 9: Affects many future decisions\n"
              "- 8: High-value preference/decision/rule\n- 7: Specific durable fact\n- 6: Borderline\n"
              "- 5 or below: NOT worth storing \u2014 drop\nDO NOT cluster everything at 7-8-9.\n\n",
              banner("TYPE (6 values)"), *types("absorbs fact/context/decision"), "turn extraction", "\n\n",
              banner("SOURCE (provenance, CRITICAL)"), *SOURCES_PART, "\n\n",
              banner("SCOPE (life domain)") + "work | personal | health | family | creative | finance | misc | "
              "unspecified\n\n", banner("ENTITIES"), *ENTITIES_PART, "\n\n",
              banner("REASONING (only for claims that are decisions)"), "type=claim", "`reasoning`", "WHY",
              "\n\n", *OUTPUT_PART]
    return in_order("You are a memory extraction engine using Memory Taxonomy v1. Work in TWO explicit phases "
                    "within one response:\n\n", pieces, FINAL)


def compaction_pattern():
    pieces = ["compacted", "LOST", "LAST CHANCE", "Work in TWO explicit phases within one response:\n\n"
              "PHASE 1 \u2014 Topic identification.\n", "2-3", "2-5", "empty topics array",
              "\n\nPHASE 2 \u2014 Fact extraction anchored to those topics (plus preserve active context).\n",
              "6-8",
              "\n\nRules:\n1. Each memory = single self-contained piece of information\n"
              "2. Focus on user-specific info useful in future conversations\n"
              "3. Skip generic knowledge, greetings, small talk\n"
              "4. Score importance 1-10 (5+ = worth storing during compaction)\n"
              "5. Every memory MUST attribute a source (provenance critical)\n6. ", *META,
              "\n\nImportance rubric (full 1-10 range, NOT just 7-8):\n"
              "- 10: Core identity, never-forget (\"remember this forever\", name/birthday)\n"
              "- 9: Affects many future decisions / high-impact rules\n"
              "- 8: Preference / decision-with-reasoning / operational rule\n- 7: Specific durable fact\n"
              "- 6: Borderline \u2014 during compaction, capture anyway\n"
              "- 5: Would normally drop; keep as compaction safety net\n- 4 or below: DROP (greetings, filler)\n\n",
              banner("TYPE (6 values)"), *types("absorbs v0 fact/context/decision"), "\n\n",
              banner("SOURCE (provenance, CRITICAL)"), *SOURCES_PART, "\n\n",
              banner("SCOPE") + "work | personal | health | family | creative | finance | misc | unspecified\n\n",
              banner("ENTITIES"), *ENTITIES_PART, "\n\n",
              banner("REASONING (only for claims that are decisions)"), "type=claim", "`reasoning`", "WHY", "\n\n",
              banner("FORMAT-AGNOSTIC PARSING (IMPORTANT)"), "bullet lists", "TYPE HINT", "Context", "claim",
              "Decisions", "reasoning", "Learnings", "directive", "Open Questions", "commitment", "\n\n",
              *OUTPUT_PART]
    return in_order("", pieces, FINAL)


def debrief_pattern():
    pieces = ["\n\n{already_stored_facts}\n\n",
              "Your job is to capture what turn-by-turn extraction MISSED. Focus on:\n",
              "1. **Broader context** \u2014 ", "2. **Outcomes & conclusions** \u2014 ",
              "3. **What was attempted** \u2014 ", "4. **Relationships** \u2014 ", "5. **Open threads** \u2014 ",
              "Do NOT repeat facts already stored.",
              'Return a JSON array (no markdown, no code fences):\n[{"text": "...", "type": "summary|context", '
              '"importance": N}]\n', "\n- ", "summary", "\n- ", "context",
              "\n- Importance 7-8 for most debrief items (they are high-value by definition)\n"
              "- Maximum 5 items (debriefs should be concise, not exhaustive)\n"
              "- Each item should be 1-3 sentences, self-contained\n\n"]
    return in_order("", pieces, "If the conversation was too short or trivial to warrant a debrief, return: []")


def build_prompts(f):
    f.match("prompt/extraction", "get_extraction_system_prompt", {}, extraction_pattern())
    f.match("prompt/compaction", "get_compaction_system_prompt", {}, compaction_pattern())
    f.match("prompt/debrief", "get_debrief_system_prompt", {}, debrief_pattern())
    # Banner lines are exactly 63 characters: no longer run of them anywhere.
    for fn in ("get_extraction_system_prompt", "get_compaction_system_prompt"):
        f.match(f"prompt/banner_width_{fn}", fn, {}, "(?s)(?!.*\u2550{64})(?!.*[^\u2550\\n]\u2550)"
                                                      "(?!.*\u2550[^\u2550\\n]).*")


# ---------------------------------------------------------------- debrief parsing


def answers():
    item = {"text": "Worked on the Apollo launch plan", "type": "summary", "importance": 8}
    arr = json.dumps([item])
    out = {
        "bare": arr, "fenced_json": "```json\n" + arr + "\n```", "fenced_bare": "```\n" + arr + "\n```",
        "fence_one_line": "```" + arr + "```", "fence_no_close": "```json\n" + arr,
        "fence_close_only": arr + "\n```", "spaces_around": "\u3000 \n" + arr + "\n\t ",
        "empty_array": "[]", "object": json.dumps(item), "invalid": "[{", "empty": "", "ticks": "```",
        "null": "null", "number": "5", "string": '"[]"', "trailing": arr + " trailing",
        "text_four": json.dumps([{"text": " abcd ", "type": "summary", "importance": 8}]),
        "text_five": json.dumps([{"text": " abcde ", "type": "summary", "importance": 8}]),
        "text_bytes_not_chars": json.dumps([{"text": "\u00e9\u00e9\u00e9", "importance": 8}]),
        "text_two_bytes_short": json.dumps([{"text": "\u00e9\u00e9", "importance": 8}]),
        "text_ws_only": json.dumps([{"text": "\u2003\u2003\u2003\u2003\u2003\u2003", "importance": 8}]),
        "text_missing": json.dumps([{"type": "summary", "importance": 8}]),
        "text_number": json.dumps([{"text": 12345, "importance": 8}]),
        "text_null": json.dumps([{"text": None}]),
        "types": json.dumps([{"text": f"type case {t}", "type": t} for t in ["summary", "Summary", "decision",
                                                                            "context", None, 1]]),
        "no_type": json.dumps([{"text": "no type here", "importance": 9}]),
        "importances": json.dumps([{"text": f"importance case {k}", "importance": v}
                                   for k, v in enumerate([5, 6, 15, 10, 11])]),
        "importance_odd": '[{"text":"importance a","importance":7.5},{"text":"importance b"},'
                          '{"text":"importance c","importance":-3},{"text":"importance d","importance":"9"},'
                          '{"text":"importance e","importance":null}]',
        "importance_low": json.dumps([{"text": f"importance low {v}", "importance": v} for v in [0, 1, 4, 5]]),
        "importance_float_forms": '[{"text":"float one","importance":6.0},{"text":"float two","importance":1e1},'
                                  '{"text":"float three","importance":5.0},{"text":"float four","importance":true}]',
        "importance_huge": '[{"text":"huge importance","importance":18446744073709551615}]',
        "seven_items": json.dumps([{"text": f"item number {k}", "importance": 7} for k in range(7)]),
        "five_after_skips": json.dumps(["x", 1, None, [], {"text": "abc"}] +
                                       [{"text": f"item number {k}", "importance": 6 + k % 2} for k in range(6)]),
        "dropped_do_not_count": json.dumps([{"text": f"dropped {k}", "importance": 2} for k in range(5)] +
                                           [{"text": f"kept {k}", "importance": 9} for k in range(3)]),
        "extra_keys": json.dumps([{"text": "extra keys kept out", "importance": 8, "source": "user", "x": [1]}]),
        "nested_array": json.dumps([[item], item]),
        "escapes": json.dumps([{"text": "quote \" tab \t é 🎉 \u0001", "importance": 9}]),
    }
    # Texts near 512 bytes, with cuts on and inside multi-byte characters.
    for name, text in [("exact_512", "a" * 512), ("513", "a" * 513), ("two_byte_straddle", "a" * 511 + "\u00e9" * 50),
                       ("three_byte_straddle", "a" * 510 + "\u20ac" * 40), ("four_byte_straddle",
                                                                          "a" * 509 + "\U0001F389" * 30),
                       ("four_byte_end", "a" * 508 + "\U0001F389" * 30), ("trim_then_cut", "  " + "b" * 600 + "  "),
                       ("600_mixed", "\u00e9" * 300)]:
        out[f"long_{name}"] = json.dumps([{"text": text, "importance": 8}], ensure_ascii=False)
    r = rng("extraction/debrief")
    pool = [{"text": "short"}, {"text": "tiny"}, {"text": " padded text "}, {"text": "x" * 520},
            {"text": "summary item", "type": "summary"}, {"text": "typed context", "type": "context"},
            "string", 3, None, {"importance": 9}]
    for k in range(60):
        items = []
        for _ in range(r.randint(0, 9)):
            el = r.choice(pool)
            if isinstance(el, dict):
                el = dict(el)
                if r.random() < 0.8:
                    el["importance"] = r.choice([0, 5, 6, 7, 10, 11, 100, 7.5, -1, "8", None])
            items.append(el)
        text = json.dumps(items, ensure_ascii=r.random() < 0.5)
        if r.random() < 0.3:
            text = "```" + r.choice(["json", "", "JSON "]) + "\n" + text + r.choice(["\n```", "```", "\n``` "])
        out[f"random_{k}"] = text
    return out


def build_debrief(f):
    for name, raw in answers().items():
        f.ok(f"debrief/{name}", "parse_debrief_response", {"response": raw}, parse_debrief(raw))


def build(f):
    build_prompts(f)
    build_debrief(f)
    import_cases.build(f)
