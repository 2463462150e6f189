"""The three extraction prompts: every section, rule, number, token and
quoted line present and in its order; banners; constant texts."""
import re

import pytest

import kelvane_core as kc

BANNER = "═" * 63


def banner(title):
    return f"\n{BANNER}\n{title}\n{BANNER}\n"


def walk(text, pieces):
    """Asserts that the pieces occur in this order, without overlap."""
    pos = 0
    for piece in pieces:
        found = text.find(piece, pos)
        assert found >= 0, f"missing or out of order: {piece!r}"
        pos = found + len(piece)
    return pos


# Rule 6, lower-cased with its lines joined.
META_FILTER = ["6. ", "do not extract", "setup / configuration / installation requests about",
               "kelvane product itself", '"set up kelvane"', "encrypted", "ai tools", "plugin", "meta-requests",
               "not user preferences or claims", "genuine preferences", "encryption", "are valid", "extracted"]

TYPE_TOKENS = ["claim", "preference", "directive", "commitment", "episode", "summary"]
OUTPUT_KEYS = ['"text"', '"type"', '"source"', '"scope"', '"importance"', '"confidence"', '"action"',
               '"reasoning"', '"entities"']
SCOPE_LINE = "work | personal | health | family | creative | finance | misc | unspecified"


def common_tail(scope_title, claim_note, summary_extra, format_section):
    """The banner sections from TYPE to the final line."""
    pieces = [
        banner("TYPE (6 values)"),
        "- claim:", claim_note, "decision", "reasoning",
        "- preference:", "likes", "dislikes", "tastes",
        "- directive:", '"always X" / "never Y"',
        "- commitment:", '"will do X"',
        "- episode:", "event",
        "- summary:", "derived or assistant", *summary_extra,
        banner("SOURCE (provenance, CRITICAL)"),
        "- user:", "[user]:",
        "- user-inferred:", "user signals",
        "- assistant:", "DOWNGRADE unless the user affirmed, quoted or used it",
        "external", "derived", "rare",
        "ONLY in [assistant]: turns", "source:assistant",
        banner(scope_title) + SCOPE_LINE + "\n",
        banner("ENTITIES"),
        "{person, project, tool, company, concept, place}",
        "PostgreSQL", "database",
        "omit umbrella categories when specific name is present",
        banner("REASONING (only for claims that are decisions)"),
        "type=claim", "decision", "`reasoning`", "WHY clause",
        *format_section,
        banner("OUTPUT FORMAT (no markdown, no code fences)"),
        '"topics": [', '"facts": [',
        *OUTPUT_KEYS,
        '"type": "tool"',
        '\n\nIf nothing worth extracting: {"topics": [], "facts": []}',
    ]
    return pieces


EXTRACTION = [
    "You are a memory extraction engine using Memory Taxonomy v1. Work in TWO explicit phases within one "
    "response:\n\n",
    "PHASE 1 — Topic identification.\n", "2-3 main topics", "2-5 words", "empty topics array",
    "\n\nPHASE 2 — Fact extraction anchored to those topics.\n", "7-9", "6-7",
    "\n\nRules:\n",
    "1. Each memory = single self-contained piece of information\n",
    "2. Focus on user-specific info useful in future conversations\n",
    "3. Skip generic knowledge, greetings, small talk, ephemeral task coordination\n",
    "4. Score importance 1-10 (6+ = worth storing)\n",
    "5. Every memory MUST attribute a source (provenance critical)\n",
    # Rule 6 wraps over indented lines; its phrases are walked on the joined
    # rule in test_rules_and_output_example.
    "6. Do NOT extract", '"set up Kelvane"', "META-requests",
    "\n\nImportance rubric (use FULL 1-10 range):\n",
    "- 10: Critical, core identity, never-forget content\n",
    "- 9: Affects many future decisions\n",
    "- 8: High-value preference/decision/rule\n",
    "- 7: Specific durable fact\n",
    "- 6: Borderline\n",
    "- 5 or below: NOT worth storing — drop\n",
    "DO NOT cluster everything at 7-8-9.\n",
    *common_tail("SCOPE (life domain)", "fact/context/decision", ["turn extraction"], []),
]

COMPACTION = [
    "compacted", "LOST", "LAST CHANCE", "aggressive", "err on the side of storing",
    "\n\nWork in TWO explicit phases within one response:\n\n",
    "PHASE 1 — Topic identification.\n", "2-3 main topics", "2-5 words", "empty topics array",
    "\n\nPHASE 2 — Fact extraction anchored to those topics (plus preserve active context).\n",
    "Active project context", "decisions in progress", "working state", "6-8",
    "\n\nRules:\n",
    "1. Each memory = single self-contained piece of information\n",
    "2. Focus on user-specific info useful in future conversations\n",
    "3. Skip generic knowledge, greetings, small talk\n",
    "4. Score importance 1-10 (5+ = worth storing during compaction)\n",
    "5. Every memory MUST attribute a source (provenance critical)\n",
    "6. Do NOT extract", '"set up Kelvane"', "encrypted", "plugin", "META-requests",
    "\n\nImportance rubric (full 1-10 range, NOT just 7-8):\n",
    '- 10: Core identity, never-forget ("remember this forever", name/birthday)\n',
    "- 9: Affects many future decisions / high-impact rules\n",
    "- 8: Preference / decision-with-reasoning / operational rule\n",
    "- 7: Specific durable fact\n",
    "- 6: Borderline — during compaction, capture anyway\n",
    "- 5: Would normally drop; keep as compaction safety net\n",
    "- 4 or below: DROP (greetings, filler)\n",
    *common_tail("SCOPE", "absorbs v0 fact/context/decision", [], [
        banner("FORMAT-AGNOSTIC PARSING (IMPORTANT)"),
        "bullet lists", "numbered lists", "section headers", "code snippets", "prose",
        "TYPE HINT", "Context → claim", "Decisions → claim + reasoning", "Learnings → directive",
        "Open Questions → commitment", "distinct assertion", "config choices", "tool versions",
        "architectural decisions", "Mixed formats", "Do NOT skip content", "summary", "already filtered",
        "convert", "structured memories", "not to re-evaluate",
    ]),
]

DEBRIEF = [
    "ended", "already extracted and stored",
    "\n\n{already_stored_facts}\n\n",
    "Your job is to capture what turn-by-turn extraction MISSED. Focus on:\n",
    "1. **Broader context** — ", "overall", "project, problem or topic",
    "\n2. **Outcomes & conclusions** — ", "decided", "agreed upon", "resolved",
    "\n3. **What was attempted** — ", "tried", "worked", "why",
    "\n4. **Relationships** — ", "relate", "earlier conversations",
    "\n5. **Open threads** — ", "unfinished", "follow-up",
    "\n\nDo NOT repeat facts already stored.", "genuinely new", "broader context",
    "\n\nReturn a JSON array (no markdown, no code fences):\n"
    '[{"text": "...", "type": "summary|context", "importance": N}]\n',
    '"summary"', "conclusions", "outcomes", "decisions",
    '"context"', "project context", "open threads", "tried",
    "\n- Importance 7-8 for most debrief items (they are high-value by definition)\n",
    "- Maximum 5 items (debriefs should be concise, not exhaustive)\n",
    "- Each item should be 1-3 sentences, self-contained\n",
    "\nIf the conversation was too short or trivial to warrant a debrief, return: []",
]

PROMPTS = [
    ("extraction", kc.get_extraction_system_prompt, EXTRACTION),
    ("compaction", kc.get_compaction_system_prompt, COMPACTION),
    ("debrief", kc.get_debrief_system_prompt, DEBRIEF),
]


@pytest.mark.parametrize("name,get,pieces", PROMPTS, ids=[p[0] for p in PROMPTS])
def test_elements_present_in_order(name, get, pieces):
    text = get()
    end = walk(text, pieces)
    # The walk ends with the final line: nothing follows it.
    assert end == len(text)
    assert not text.endswith("\n")


@pytest.mark.parametrize("name,get,pieces", PROMPTS, ids=[p[0] for p in PROMPTS])
def test_constant_and_valid_text(name, get, pieces):
    first, second = get(), get()
    assert first == second
    assert "\r" not in first and "\t" not in first
    assert first == first.strip()
    # No line carries trailing blanks.
    assert all(line == line.rstrip(" ") for line in first.split("\n"))


@pytest.mark.parametrize("name,get,titles", [
    ("extraction", kc.get_extraction_system_prompt,
     ["TYPE (6 values)", "SOURCE (provenance, CRITICAL)", "SCOPE (life domain)", "ENTITIES",
      "REASONING (only for claims that are decisions)", "OUTPUT FORMAT (no markdown, no code fences)"]),
    ("compaction", kc.get_compaction_system_prompt,
     ["TYPE (6 values)", "SOURCE (provenance, CRITICAL)", "SCOPE", "ENTITIES",
      "REASONING (only for claims that are decisions)", "FORMAT-AGNOSTIC PARSING (IMPORTANT)",
      "OUTPUT FORMAT (no markdown, no code fences)"]),
    ("debrief", kc.get_debrief_system_prompt, []),
])
def test_banner_sections(name, get, titles):
    lines = get().split("\n")
    banner_rows = [i for i, line in enumerate(lines) if "═" in line]
    # Every banner line is exactly 63 "═"; they come in pairs around a title.
    assert all(lines[i] == BANNER for i in banner_rows)
    assert len(banner_rows) == 2 * len(titles)
    found = []
    for k in range(0, len(banner_rows), 2):
        top, bottom = banner_rows[k], banner_rows[k + 1]
        assert bottom == top + 2
        assert lines[top - 1] == ""  # a blank line before each section
        found.append(lines[top + 1])
    assert found == titles


@pytest.mark.parametrize("get", [kc.get_extraction_system_prompt, kc.get_compaction_system_prompt])
def test_rules_and_output_example(get):
    text = get()
    rules = text[text.index("\nRules:\n"):text.index("\nImportance rubric")]
    assert re.findall(r"^(\d)\. ", rules, re.M) == ["1", "2", "3", "4", "5", "6"]
    # The meta-request rule continues over indented lines.
    rule6 = rules[rules.index("6. "):].rstrip("\n").split("\n")
    assert len(rule6) > 1 and all(line.startswith("   ") for line in rule6[1:])
    joined = " ".join(line.strip() for line in rule6).lower()
    walk(joined, META_FILTER)

    example = text[text.index("OUTPUT FORMAT (no markdown, no code fences)"):]
    body = example[example.index("{"):example.rindex("}\n\nIf nothing") + 1]
    # Pretty-printed with two-space steps.
    for line in body.split("\n")[1:-1]:
        indent = len(line) - len(line.lstrip(" "))
        assert indent % 2 == 0 and indent >= 2
    assert re.findall(r'"(\w+)":', body) == ["topics", "facts", "text", "type", "source", "scope", "importance",
                                             "confidence", "action", "reasoning", "entities", "name", "type"]
    assert '"type": "claim|preference|directive|commitment|episode"' in body
    assert '"source": "user|user-inferred|assistant"' in body
    assert '"confidence": 0.9' in body and '"action": "ADD"' in body and '"importance": N' in body
    # The reasoning member carries a trailing comment naming its condition.
    reasoning = next(line for line in body.split("\n") if '"reasoning"' in line)
    assert "//" in reasoning and "optional" in reasoning and "claim" in reasoning and "decision" in reasoning


def test_differences_between_the_extraction_prompts():
    extraction, compaction = kc.get_extraction_system_prompt(), kc.get_compaction_system_prompt()
    assert "DO NOT cluster everything at 7-8-9." not in compaction
    assert "FORMAT-AGNOSTIC" not in extraction
    assert "ephemeral task coordination" not in compaction
    assert "v0" not in extraction
    # The summary type's remark on turn extraction is the extraction
    # prompt's alone.
    summary = [line for line in compaction.split("\n") if line.startswith("- summary:")]
    assert len(summary) == 1 and "turn extraction" not in summary[0]
    assert banner("SCOPE (life domain)") not in compaction


def test_debrief_placeholder_and_schema():
    text = kc.get_debrief_system_prompt()
    lines = text.split("\n")
    assert lines.count("{already_stored_facts}") == 1
    at = lines.index("{already_stored_facts}")
    assert at == 3 and lines[2] == "" and lines[4] == ""
    assert lines[0] and lines[1]
    assert text.count("{") == 2  # the placeholder and the schema line
    assert sum(line.startswith("- ") for line in lines) == 5
    assert re.findall(r"^(\d)\. \*\*([^*]+)\*\* — ", text, re.M) == [
        ("1", "Broader context"), ("2", "Outcomes & conclusions"), ("3", "What was attempted"),
        ("4", "Relationships"), ("5", "Open threads")]
