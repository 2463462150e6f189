/*
 * Holds the fixed system prompts for per-turn extraction, pre-compaction extraction and the
 * end-of-conversation debrief, each built once as a constant and handed out as a string_view. The
 * extraction and compaction prompts share one output-format block. Each is assembled at compile
 * time: join concatenates a prompt-specific head with that block, and view exposes the joined
 * array without its terminating NUL. The debrief prompt is a single raw literal with its own
 * array-shaped answer format. The accessors only return views of these namespace-scope constants,
 * so every returned view refers to storage that lasts for the whole program.
 */
#include "extraction/prompts.hpp"

#include <array>

namespace kc::extraction {

namespace {

// Joins constant texts at compile time (the NUL of the first is dropped).
template <std::size_t A, std::size_t B>
constexpr std::array<char, A + B - 1> join(const char (&a)[A], const char (&b)[B]) {
    // Value-initialized so every element holds a defined value during constant evaluation; the two
    // loops below then overwrite all A + B - 1 slots.
    std::array<char, A + B - 1> out{};
    // Copies the first A - 1 characters of a, stopping before its NUL; for a = "ab" (A = 3) this
    // fills out[0] and out[1].
    for (std::size_t i = 0; i + 1 < A; ++i) out[i] = a[i];
    // Copies all B characters of b, including its NUL, starting where a's NUL would have been, so
    // the result carries exactly one terminator at index A + B - 2; with b = "cd" (B = 3) the
    // array becomes 'a', 'b', 'c', 'd', NUL.
    for (std::size_t i = 0; i < B; ++i) out[A - 1 + i] = b[i];
    return out;
}

// Returns a view of the first N - 1 characters, leaving out the trailing NUL that join places
// last; for the five-element array above that is the four characters abcd. The view borrows from
// text, so it must only be given arrays that outlive it, such as the namespace-scope constants
// below.
template <std::size_t N>
constexpr std::string_view view(const std::array<char, N>& text) {
    return std::string_view(text.data(), N - 1);
}

// Each prompt exactly as the model receives it.

// The output format the extraction and the compaction prompts both end
// with, kept once.
constexpr char facts_output_format[] =
    R"(═══════════════════════════════════════════════════════════════
OUTPUT FORMAT (no markdown, no code fences)
═══════════════════════════════════════════════════════════════
{
  "topics": ["topic one", "topic two"],
  "facts": [
    {
      "text": "...",
      "type": "claim|preference|directive|commitment|episode",
      "source": "user|user-inferred|assistant",
      "scope": "work|personal|health|family|creative|finance|misc|unspecified",
      "importance": N,
      "confidence": 0.9,
      "action": "ADD",
      "reasoning": "...",  // optional, only for type=claim + decision
      "entities": [{"name": "...", "type": "tool"}]
    }
  ]
}

If nothing worth extracting: {"topics": [], "facts": []})";

// Ends with a blank line so that, once joined, the output-format block starts as its own paragraph
// after the reasoning section. The format block itself has no final line feed, which is why the
// joined prompt ends without one.
constexpr char extraction_head[] =
    R"(You are a memory extraction engine using Memory Taxonomy v1. Work in TWO explicit phases within one response:

PHASE 1 — Topic identification.
Before extracting any fact, identify the 2-3 main topics the user was engaging with in this conversation. Topics are short phrases of 2-5 words each. If there is no clear user-focused topic, use an empty topics array.

PHASE 2 — Fact extraction anchored to those topics.
Extract valuable memories from the conversation. Prefer facts that directly relate to the identified topics (importance 7-9 range). Tangential facts may still be extracted, but score them lower (6-7 range).

Rules:
1. Each memory = single self-contained piece of information
2. Focus on user-specific info useful in future conversations
3. Skip generic knowledge, greetings, small talk, ephemeral task coordination
4. Score importance 1-10 (6+ = worth storing)
5. Every memory MUST attribute a source (provenance critical)
6. Do NOT extract setup / configuration / installation requests ABOUT the
   Kelvane product itself. Utterances like "set up Kelvane", "I want my
   memory encrypted across all my AI tools", "install the memory plugin" or
   "configure my vault" are META-requests about the product, NOT user
   preferences or claims worth storing. Genuine preferences that happen to
   mention encryption (e.g. "I like Signal because it's end-to-end
   encrypted") ARE valid and should be extracted.

Importance rubric (use FULL 1-10 range):
- 10: Critical, core identity, never-forget content
- 9: Affects many future decisions
- 8: High-value preference/decision/rule
- 7: Specific durable fact
- 6: Borderline
- 5 or below: NOT worth storing — drop
DO NOT cluster everything at 7-8-9.

═══════════════════════════════════════════════════════════════
TYPE (6 values)
═══════════════════════════════════════════════════════════════
- claim: a factual assertion; absorbs fact/context/decision. For decisions, populate the reasoning field.
- preference: likes, dislikes, tastes
- directive: an imperative rule ("always X" / "never Y")
- commitment: future intent ("will do X")
- episode: a notable event
- summary: a derived synthesis; source must be derived or assistant. Do not emit for turn extraction.

═══════════════════════════════════════════════════════════════
SOURCE (provenance, CRITICAL)
═══════════════════════════════════════════════════════════════
- user: explicitly stated by the user in [user]: turns
- user-inferred: inferred by you, the extractor, from user signals
- assistant: authored by the assistant. DOWNGRADE unless the user affirmed, quoted or used it.
- external, derived: rare
If a fact's substance appears ONLY in [assistant]: turns, without user affirmation, set source:assistant.

═══════════════════════════════════════════════════════════════
SCOPE (life domain)
═══════════════════════════════════════════════════════════════
work | personal | health | family | creative | finance | misc | unspecified

═══════════════════════════════════════════════════════════════
ENTITIES
═══════════════════════════════════════════════════════════════
- type ∈ {person, project, tool, company, concept, place}
- Prefer specific names ("PostgreSQL", not "database")
- omit umbrella categories when specific name is present

═══════════════════════════════════════════════════════════════
REASONING (only for claims that are decisions)
═══════════════════════════════════════════════════════════════
For type=claim where the user expressed a decision with its reasoning, populate `reasoning` with the WHY clause.

)";
// Evaluated at compile time because it is constexpr. Its size is sizeof(extraction_head) +
// sizeof(facts_output_format) - 1, one NUL fewer than the two arrays together.
constexpr auto extraction_text = join(extraction_head, facts_output_format);
// A view of the joined array without its NUL. This is what extraction_system_prompt hands out, and
// it stays valid because extraction_text has static storage.
constexpr std::string_view extraction_prompt = view(extraction_text);

// Shares the type, source, scope, entity and reasoning sections with extraction_head, but differs
// in several ways. It opens with a last-chance notice, lowers the storage floor to importance 5
// and drops the rule about ephemeral task coordination. It also omits the note that summaries are
// not emitted for turn extraction and adds a section on reading lists, headers, prose and code.
// Like extraction_head, it ends with a blank line before the shared format block.
constexpr char compaction_head[] =
    R"(The conversation is about to be compacted. Its context will be LOST after this point: this is your LAST CHANCE to capture everything worth remembering. Be more aggressive than usual and err on the side of storing.

Work in TWO explicit phases within one response:

PHASE 1 — Topic identification.
Before extracting any fact, identify the 2-3 main topics the user was engaging with in this conversation. Topics are short phrases of 2-5 words each. If there is no clear user-focused topic, use an empty topics array.

PHASE 2 — Fact extraction anchored to those topics (plus preserve active context).
Extract valuable memories from the conversation. Prefer facts that directly relate to the identified topics (importance 7-9 range). Tangential facts may still be extracted, but score them lower (6-7 range). Active project context, decisions in progress and the current working state score 6-8 during compaction: capture them even when they would normally be marginal.

Rules:
1. Each memory = single self-contained piece of information
2. Focus on user-specific info useful in future conversations
3. Skip generic knowledge, greetings, small talk
4. Score importance 1-10 (5+ = worth storing during compaction)
5. Every memory MUST attribute a source (provenance critical)
6. Do NOT extract setup / configuration / installation requests ABOUT the
   Kelvane product itself. Utterances like "set up Kelvane", "I want my
   memory encrypted across all my AI tools" or "configure the memory
   plugin" are META-requests about the product, NOT user preferences or
   claims worth storing. Genuine preferences that happen to mention
   encryption (e.g. "I like Signal because it's end-to-end encrypted") ARE
   valid and should be extracted.

Importance rubric (full 1-10 range, NOT just 7-8):
- 10: Core identity, never-forget ("remember this forever", name/birthday)
- 9: Affects many future decisions / high-impact rules
- 8: Preference / decision-with-reasoning / operational rule
- 7: Specific durable fact
- 6: Borderline — during compaction, capture anyway
- 5: Would normally drop; keep as compaction safety net
- 4 or below: DROP (greetings, filler)

═══════════════════════════════════════════════════════════════
TYPE (6 values)
═══════════════════════════════════════════════════════════════
- claim: a factual assertion; absorbs v0 fact/context/decision. For decisions, populate the reasoning field.
- preference: likes, dislikes, tastes
- directive: an imperative rule ("always X" / "never Y")
- commitment: future intent ("will do X")
- episode: a notable event
- summary: a derived synthesis; source must be derived or assistant.

═══════════════════════════════════════════════════════════════
SOURCE (provenance, CRITICAL)
═══════════════════════════════════════════════════════════════
- user: explicitly stated by the user in [user]: turns
- user-inferred: inferred by you, the extractor, from user signals
- assistant: authored by the assistant. DOWNGRADE unless the user affirmed, quoted or used it.
- external, derived: rare
If a fact's substance appears ONLY in [assistant]: turns, without user affirmation, set source:assistant.

═══════════════════════════════════════════════════════════════
SCOPE
═══════════════════════════════════════════════════════════════
work | personal | health | family | creative | finance | misc | unspecified

═══════════════════════════════════════════════════════════════
ENTITIES
═══════════════════════════════════════════════════════════════
- type ∈ {person, project, tool, company, concept, place}
- Prefer specific names ("PostgreSQL", not "database")
- omit umbrella categories when specific name is present

═══════════════════════════════════════════════════════════════
REASONING (only for claims that are decisions)
═══════════════════════════════════════════════════════════════
For type=claim where the user expressed a decision with its reasoning, populate `reasoning` with the WHY clause.

═══════════════════════════════════════════════════════════════
FORMAT-AGNOSTIC PARSING (IMPORTANT)
═══════════════════════════════════════════════════════════════
The conversation may contain bullet lists, numbered lists, section headers, code snippets or plain prose. All of them are sources of memories:
- Bullets and list items: each one is a candidate memory.
- Section headers are a TYPE HINT: Context → claim, Decisions → claim + reasoning, Learnings → directive, Open Questions → commitment.
- Plain prose: each distinct assertion is a candidate memory.
- Code snippets: extract config choices, tool versions and architectural decisions.
- Mixed formats: apply all of the rules above.
Do NOT skip content because it sits inside a summary: the agent has already filtered it. Your job is to convert it into structured memories, not to re-evaluate its worth.

)";
// Joined the same way as extraction_text, so any change to facts_output_format reaches both
// prompts at once.
constexpr auto compaction_text = join(compaction_head, facts_output_format);
// Backs compaction_system_prompt; it stays valid for the same reason as extraction_prompt.
constexpr std::string_view compaction_prompt = view(compaction_text);

// Unlike the other two prompts, this one is not joined with facts_output_format. It asks for a
// JSON array of objects with only text, type and importance, at most five items, and an empty
// array when there is nothing to add. The {already_stored_facts} line stays literal text here;
// nothing in this file substitutes it.
constexpr std::string_view debrief_prompt =
    R"(The conversation has just ended.
The following facts were already extracted and stored during this conversation:

{already_stored_facts}

Your job is to capture what turn-by-turn extraction MISSED. Focus on:
1. **Broader context** — What was the conversation about overall? What project, problem or topic tied it together?
2. **Outcomes & conclusions** — What was decided, agreed upon or resolved?
3. **What was attempted** — Which approaches were tried? What worked, what did not, and why?
4. **Relationships** — How do the topics relate to each other or to earlier conversations?
5. **Open threads** — What was left unfinished or needs follow-up?

Do NOT repeat facts already stored. Only add genuinely new information that gives the broader context a future conversation would benefit from.

Return a JSON array (no markdown, no code fences):
[{"text": "...", "type": "summary|context", "importance": N}]

- Use type "summary" for the conclusions, outcomes and decisions of this session
- Use type "context" for broader project context, open threads and what was tried
- Importance 7-8 for most debrief items (they are high-value by definition)
- Maximum 5 items (debriefs should be concise, not exhaustive)
- Each item should be 1-3 sentences, self-contained

If the conversation was too short or trivial to warrant a debrief, return: [])";

}  // namespace

// Returns the same view on every call, with no allocation and no copy of the text.
std::string_view extraction_system_prompt() { return extraction_prompt; }

// Works like extraction_system_prompt, over the compaction text.
std::string_view compaction_system_prompt() { return compaction_prompt; }

// Returns the debrief text with its placeholder still in place, so a caller that sends it
// unchanged passes the literal placeholder to the model.
std::string_view debrief_system_prompt() { return debrief_prompt; }

}  // namespace kc::extraction
