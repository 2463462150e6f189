/*
 * Prepares the prompts and reads the answers of a multi-step conversation import. Conversation
 * chunks are reduced to summaries, and batches of summaries become profile prompts whose partial
 * answers are merged into one user profile. That profile then frames a triage prompt and an
 * enriched extraction prompt. Records handed in as JSON text are read strictly, and any fault
 * comes back as a parse error prefixed with what was being read. Model answers are read leniently
 * instead: the text is cleaned, the outermost object or array is salvaged, and unusable entries
 * are dropped. The to_json and summaries_to_json functions write records back as JSON for the next
 * step.
 */
#include "extraction/smart_import.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "extraction/model_answer.hpp"
#include "frame/json_writer.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

namespace kc::extraction {

namespace {

// Evaluates expr once into var and, on failure, returns its error from the enclosing function. var
// stays the result wrapper, so callers dereference it afterwards; it only compiles in functions
// whose return type accepts that unexpected error.
#define KC_TRY(var, expr)  \
    auto var = (expr);     \
    if (!var) return std::unexpected(std::move(var.error()))

// ---- prompt texts, laid out as the model receives them ---------------------------

constexpr std::string_view profile_batch_head = R"(Analyze these conversation excerpts and describe who this user is.

Each conversation below shows its title, the user's first message, and the final message in the thread.

[CONVERSATIONS]
)";

// Appended right after the last summary entry, each of which already ends with a blank line.
constexpr std::string_view profile_batch_tail = R"(
Based on ALL conversations above, build a structured JSON profile of this user. Include only what is evidenced in the conversations; do not speculate.

Return a JSON object (no markdown fences, no commentary):
{
  "identity": "string describing name, role, location, company if mentioned, or null if unknown",
  "themes": [
    "recurring topics that appear multiple times"
  ],
  "projects": [
    "named projects or ongoing work streams"
  ],
  "stack": [
    "languages, frameworks, tools, cloud providers, databases"
  ],
  "decisions": [
    "specific choices made, e.g. chose PostgreSQL over MongoDB because the data is relational"
  ],
  "interests": [
    "personal interests, hobbies, preferences, workflow habits"
  ],
  "skip_patterns": [
    "types of generic Q&A conversations with no personal value, e.g. unit conversions, trivia lookups"
  ]
})";

// The partial profiles follow directly, each under a numbered batch line built by
// build_profile_merge_prompt.
constexpr std::string_view profile_merge_head = R"(You are merging multiple partial user profiles into one coherent profile.

Each profile below came from a different batch of the same user's conversations. Combine them:
- Deduplicate entries that are the same concept (e.g. "Python" named in several batches is one entry)
- Keep the most specific version when entries overlap (e.g. "Python 3.12" over "Python")
- Preserve all unique information across batches
- For identity, merge fragments into the most complete description

[PARTIAL PROFILES]
)";

// Appended after the last batch, whose text already ends with a blank line.
constexpr std::string_view profile_merge_tail = R"(Return a single merged JSON profile (no markdown fences, no commentary):
{
  "identity": "the most complete identity description, or null if no identity information was found",
  "themes": [
    "all unique recurring themes, deduplicated"
  ],
  "projects": [
    "all unique projects, deduplicated"
  ],
  "stack": [
    "all unique technologies, deduplicated, most specific versions"
  ],
  "decisions": [
    "all unique decisions with their reasoning"
  ],
  "interests": [
    "all unique interests, deduplicated"
  ],
  "skip_patterns": [
    "all unique skip patterns, deduplicated"
  ]
})";

// The profile text from format_profile_for_prompt follows directly, then triage_rules, which opens
// with two line feeds to separate it.
constexpr std::string_view triage_head = R"(You are classifying conversations for import into a personal memory system.

[USER PROFILE]
)";

constexpr std::string_view triage_rules = R"(

For each conversation below, decide:
- EXTRACT: the conversation holds personal facts, decisions, preferences, project details, technical choices, or anything this specific user would want remembered long-term. When in doubt, lean toward EXTRACT.
- SKIP: generic question-and-answer, one-off lookups, or trivial requests with no personal value (e.g. "convert 5 miles to km", "what is the capital of Peru", "fix this typo").

[CONVERSATIONS]
)";

// The listed numbers are each summary's own index plus one, not its position in the list. An
// answer's index therefore maps back to the chunk index, which parse_triage_response reads into
// chunk_index.
constexpr std::string_view triage_tail = R"(Return a JSON array (no markdown fences, no commentary):
[{"index": 0, "decision": "EXTRACT", "reason": "discusses their own project setup"}, ...]

Use 0-based indices matching the conversation numbers minus 1 (conversation 1 = index 0).)";

constexpr std::string_view enrich_head = R"(You are extracting facts from a conversation by a user with this background:

)";

// Ends with a blank line so the base prompt appended after it starts as its own paragraph.
constexpr std::string_view enrich_rules = R"(

Given this context:
- Focus on facts relevant to their work, projects, and technical decisions
- Extract preferences and workflow habits specific to this user
- For decisions, always include the reasoning ("chose X because Y")
- Skip generic information that is not specific to this user
- Prioritize information that connects to their known projects and themes

)";

// Returned by format_profile_for_prompt when no profile field produced a line.
constexpr std::string_view no_profile = "No profile information available.";

// The limit passed to truncate_message for both the first and the last message of a summary.
constexpr std::size_t summary_message_limit = 300;

// A summary's number in the prompts: its index + 1, in full even for the
// largest index (whose successor does not fit 64 bits).
std::string entry_number(std::uint64_t index) {
    // For example, index 0 prints as 1 and index 41 as 42.
    if (index == UINT64_MAX) return "18446744073709551616";
    return cat(index + 1);
}

// ---- strict record reading ---------------------------------------------------------

json::Read<std::optional<std::string>> optional_text(const json::Members& m, std::string_view name) {
    // An empty optional from opt_str stays empty. Otherwise the view is copied into an owned
    // string, so the record outlives the parsed document.
    KC_TRY(v, m.opt_str(name));
    if (!*v) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**v));
}

json::Read<StringList> string_list(json::Element e, std::string_view what) {
    // Every item must be a string: the first non-string fails the whole list, with what naming the
    // key.
    KC_TRY(arr, json::as_array(e, what));
    StringList out;
    for (json::Element item : *arr) {
        KC_TRY(s, json::as_string(item, what));
        out.emplace_back(*s);
    }
    return out;
}

json::Read<ChunkMessage> read_message(json::Element e) {
    // Members other than role and content are ignored; both are read through str and must succeed.
    KC_TRY(m, json::Members::collect(e, {"role", "content"}, json::Unknown::Ignore, "message"));
    KC_TRY(role, m->str("role"));
    KC_TRY(content, m->str("content"));
    return ChunkMessage{std::string(*role), std::string(*content)};
}

json::Read<ConversationChunk> read_chunk(json::Element e) {
    // index must read as an unsigned 64-bit integer and messages as an array of messages. title
    // and timestamp go through optional_text, so they may be missing.
    KC_TRY(m, json::Members::collect(e, {"index", "title", "messages", "timestamp"}, json::Unknown::Ignore, "chunk"));
    ConversationChunk c;
    KC_TRY(index, m->u64("index"));
    c.index = *index;
    KC_TRY(title, optional_text(*m, "title"));
    c.title = std::move(*title);
    KC_TRY(messages, m->array("messages"));
    for (json::Element item : *messages) {
        KC_TRY(msg, read_message(item));
        c.messages.push_back(std::move(*msg));
    }
    KC_TRY(ts, optional_text(*m, "timestamp"));
    c.timestamp = std::move(*ts);
    return c;
}

json::Read<ChunkSummary> read_summary(json::Element e) {
    // All fields are read before any is stored, so the first failing member ends the read with its
    // error and no partial record escapes.
    KC_TRY(m, json::Members::collect(
                  e, {"index", "title", "first_message", "last_message", "message_count", "timestamp"},
                  json::Unknown::Ignore, "summary"));
    ChunkSummary s;
    KC_TRY(index, m->u64("index"));
    KC_TRY(title, m->str("title"));
    KC_TRY(first, m->str("first_message"));
    KC_TRY(last, m->str("last_message"));
    KC_TRY(count, m->u64("message_count"));
    KC_TRY(ts, optional_text(*m, "timestamp"));
    s.index = *index;
    s.title = std::string(*title);
    s.first_message = std::string(*first);
    s.last_message = std::string(*last);
    s.message_count = *count;
    s.timestamp = std::move(*ts);
    return s;
}

// Slot 0 is identity and slots 1 to 6 are the lists, in the same order as the pointer arrays in
// read_partial, read_profile, write_partial and to_json. Reordering either side breaks the pairing
// of keys with fields.
constexpr std::array<std::string_view, 7> profile_keys = {"identity",  "themes",    "projects",     "stack",
                                                           "decisions", "interests", "skip_patterns"};

// A list that find_non_null does not find is left as nullopt. A present list must be an array of
// strings or the whole read fails.
json::Read<PartialProfile> read_partial(json::Element e) {
    KC_TRY(m, json::Members::collect(e, {profile_keys[0], profile_keys[1], profile_keys[2], profile_keys[3],
                                         profile_keys[4], profile_keys[5], profile_keys[6]},
                                     json::Unknown::Ignore, "profile"));
    PartialProfile p;
    KC_TRY(identity, optional_text(*m, "identity"));
    p.identity = std::move(*identity);
    std::optional<StringList>* lists[] = {&p.themes, &p.projects, &p.stack, &p.decisions, &p.interests,
                                          &p.skip_patterns};
    for (std::size_t i = 0; i < 6; ++i) {
        auto v = m->find_non_null(profile_keys[i + 1]);
        if (!v) continue;
        KC_TRY(list, string_list(*v, profile_keys[i + 1]));
        *lists[i] = std::move(*list);
    }
    return p;
}

// Unlike read_partial, each list key is required and must hold an array of strings; a null list
// fails as_array.
json::Read<UserProfile> read_profile(json::Element e) {
    KC_TRY(m, json::Members::collect(e, {profile_keys[0], profile_keys[1], profile_keys[2], profile_keys[3],
                                         profile_keys[4], profile_keys[5], profile_keys[6]},
                                     json::Unknown::Ignore, "profile"));
    UserProfile p;
    KC_TRY(identity, optional_text(*m, "identity"));
    p.identity = std::move(*identity);
    StringList* lists[] = {&p.themes, &p.projects, &p.stack, &p.decisions, &p.interests, &p.skip_patterns};
    for (std::size_t i = 0; i < 6; ++i) {
        KC_TRY(v, m->require(profile_keys[i + 1]));
        KC_TRY(list, string_list(*v, profile_keys[i + 1]));
        *lists[i] = std::move(*list);
    }
    return p;
}

// Reads a whole JSON text as an array of records; failures carry `prefix`.
template <class T, class ReadOne>
Result<std::vector<T>> read_array(std::string_view text, std::string_view prefix, ReadOne read_one) {
    // Every failure, from parsing, from the root type or from any record, becomes a parse error
    // starting with prefix.
    auto fault = [&](const std::string& why) { return fail(Error::parse(cat(prefix, why))); };
    json::Document doc;
    // doc is local, so each record must copy its strings out before return; the readers build
    // std::string values for that reason.
    auto root = doc.parse(text);
    if (!root) return fault(root.error());
    auto arr = json::as_array(*root, "sequence");
    if (!arr) return fault(arr.error());
    std::vector<T> out;
    for (json::Element item : *arr) {
        auto one = read_one(item);
        if (!one) return fault(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

// Like read_array, but the root must be a single strictly read profile object.
Result<UserProfile> read_profile_text(std::string_view text) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(cat("Invalid profile JSON: ", root.error())));
    auto p = read_profile(*root);
    if (!p) return fail(Error::parse(cat("Invalid profile JSON: ", p.error())));
    return std::move(*p);
}

Result<std::vector<ChunkSummary>> read_summaries(std::string_view text) {
    return read_array<ChunkSummary>(text, "Invalid summaries JSON: ", read_summary);
}

// ---- record writing ------------------------------------------------------------------

void write_list(json::Writer& w, const StringList& list) {
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
}

// Absent lists are written as null, not as empty arrays, so read_partial reads back nullopt and
// the difference between absent and empty survives.
void write_partial(json::Writer& w, const PartialProfile& p) {
    w.begin_object();
    w.key("identity");
    if (p.identity)
        w.string(*p.identity);
    else
        w.null();
    const std::optional<StringList>* lists[] = {&p.themes, &p.projects, &p.stack, &p.decisions, &p.interests,
                                                &p.skip_patterns};
    for (std::size_t i = 0; i < 6; ++i) {
        w.key(profile_keys[i + 1]);
        if (*lists[i])
            write_list(w, **lists[i]);
        else
            w.null();
    }
    w.end_object();
}

std::string join(const StringList& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The identity rule of both profile parsers: a non-empty string other than
// the word null, untrimmed.
std::optional<std::string> identity_of(json::Element obj) {
    // For example, "" and "null" give nullopt, a number gives nullopt, and "  dev  " is kept with
    // its spaces.
    auto v = json::find(obj, "identity");
    if (!v) return std::nullopt;
    auto s = json::string_of(*v);
    if (!s || s->empty() || *s == "null") return std::nullopt;
    return std::string(*s);
}

// A non-negative JSON integer (not a fraction, not a numeric string).
std::optional<std::uint64_t> chunk_index_of(json::Element e) {
    using simdjson::dom::element_type;
    // simdjson types integers that fit int64 as INT64 and only larger ones as UINT64, so both
    // cases are checked. -1, 2.0 and "3" all give nullopt.
    if (e.type() == element_type::UINT64) return e.get_uint64().value_unsafe();
    if (e.type() == element_type::INT64) {
        std::int64_t v = e.get_int64().value_unsafe();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

// ---- summaries -------------------------------------------------------------------------

std::string truncate_message(std::string_view text, std::size_t limit) {
    // Trims white space first and returns the trimmed text whole when it fits the limit. Otherwise
    // it keeps the prefix up to floor_char_boundary(t, limit) and adds three dots, so a cut result
    // is three longer than its kept prefix.
    std::string_view t = trim_white_space(text);
    if (t.size() <= limit) return std::string(t);
    std::string out(t.substr(0, floor_char_boundary(t, limit)));
    out += "...";
    return out;
}

// first_message comes from the first message whose role is exactly "user" and stays empty if there
// is none. last_message comes from the last message of any role, so a chunk with one user message
// gets the same text in both.
Result<std::vector<ChunkSummary>> chunks_to_summaries(std::string_view chunks_json) {
    KC_TRY(chunks, read_array<ConversationChunk>(chunks_json, "Invalid chunks JSON: ", read_chunk));
    std::vector<ChunkSummary> out;
    out.reserve(chunks->size());
    for (auto& c : *chunks) {
        ChunkSummary s;
        s.index = c.index;
        // A missing title becomes "Untitled"; message_count below counts messages of every role.
        s.title = c.title ? std::move(*c.title) : std::string("Untitled");
        for (const auto& m : c.messages) {
            if (m.role == "user") {
                s.first_message = truncate_message(m.content, summary_message_limit);
                break;
            }
        }
        if (!c.messages.empty()) s.last_message = truncate_message(c.messages.back().content, summary_message_limit);
        s.message_count = c.messages.size();
        s.timestamp = std::move(c.timestamp);
        out.push_back(std::move(s));
    }
    return out;
}

// timestamp is always written, as null when absent, and title as a string. The output therefore
// satisfies read_summary and can be fed back to the prompt builders.
std::expected<std::string, std::string> summaries_to_json(const std::vector<ChunkSummary>& summaries) {
    json::Writer w;
    w.begin_array();
    for (const auto& s : summaries) {
        w.begin_object();
        w.key("index").unsigned_integer(s.index);
        w.key("title").string(s.title);
        w.key("first_message").string(s.first_message);
        w.key("last_message").string(s.last_message);
        w.key("message_count").unsigned_integer(s.message_count);
        w.key("timestamp");
        if (s.timestamp)
            w.string(*s.timestamp);
        else
            w.null();
        w.end_object();
    }
    w.end_array();
    return std::move(w).finish();
}

// ---- prompts ---------------------------------------------------------------------------

std::string format_profile_for_prompt(const UserProfile& p) {
    // Emits one line per non-empty field in a fixed order and skips an empty identity. Most lists
    // become one comma-separated line, for example themes "a" and "b" give "Recurring themes: a,
    // b". Decisions each get their own indented dash line.
    std::vector<std::string> lines;
    if (p.identity && !p.identity->empty()) lines.push_back(cat("Identity: ", *p.identity));
    if (!p.themes.empty()) lines.push_back(cat("Recurring themes: ", join(p.themes, ", ")));
    if (!p.projects.empty()) lines.push_back(cat("Active projects: ", join(p.projects, ", ")));
    if (!p.stack.empty()) lines.push_back(cat("Technical stack: ", join(p.stack, ", ")));
    if (!p.decisions.empty()) {
        std::string block = "Key decisions:";
        for (const auto& d : p.decisions) block += cat("\n  - ", d);
        lines.push_back(std::move(block));
    }
    if (!p.interests.empty()) lines.push_back(cat("Interests: ", join(p.interests, ", ")));
    if (!p.skip_patterns.empty()) lines.push_back(cat("Skip patterns (generic Q&A): ", join(p.skip_patterns, ", ")));
    if (lines.empty()) return std::string(no_profile);
    return join(lines, "\n");
}

// Summaries are read strictly first, so malformed input fails before any text is built. Each entry
// is numbered with entry_number, so it shows the chunk index plus one.
Result<std::string> build_profile_batch_prompt(std::string_view summaries_json) {
    KC_TRY(summaries, read_summaries(summaries_json));
    std::string out(profile_batch_head);
    for (const auto& s : *summaries) {
        // {n}. "{title}"[ ({timestamp})]  [{count} messages]
        //    First: "{first}"
        //    Last:  "{last}"
        out += cat(entry_number(s.index), ". \"", s.title, "\"");
        if (s.timestamp) out += cat(" (", *s.timestamp, ")");
        out += cat("  [", s.message_count, " messages]\n");
        out += cat("   First: \"", s.first_message, "\"\n");
        out += cat("   Last:  \"", s.last_message, "\"\n\n");
    }
    out += profile_batch_tail;
    return out;
}

Result<std::string> build_profile_merge_prompt(std::string_view partials_json) {
    // Each partial is written again through write_partial, so members outside the profile keys are
    // dropped and absent lists appear as null. Batch numbers are list positions plus one, not
    // chunk indices.
    KC_TRY(partials, read_array<PartialProfile>(partials_json, "Invalid partials JSON: ", read_partial));
    std::string out(profile_merge_head);
    for (std::size_t i = 0; i < partials->size(); ++i) {
        json::Writer w(true);
        write_partial(w, (*partials)[i]);
        auto text = std::move(w).finish();
        if (!text) return fail(Error::parse(cat("Invalid partials JSON: ", text.error())));
        out += cat("--- Batch ", i + 1, " ---\n", *text, "\n\n");
    }
    out += profile_merge_tail;
    return out;
}

Result<std::string> build_triage_prompt(std::string_view profile_json, std::string_view summaries_json) {
    // The profile is read before the summaries, so an invalid profile is reported even when the
    // summaries are also invalid.
    KC_TRY(profile, read_profile_text(profile_json));
    KC_TRY(summaries, read_summaries(summaries_json));
    std::string out(triage_head);
    out += format_profile_for_prompt(*profile);
    out += triage_rules;
    for (const auto& s : *summaries) {
        // {n}. Title: "{title}"[ | {timestamp}]  [{count} msgs]
        out += cat(entry_number(s.index), ". Title: \"", s.title, "\"");
        if (s.timestamp) out += cat(" | ", *s.timestamp);
        out += cat("  [", s.message_count, " msgs]\n");
        out += cat("   First: \"", s.first_message, "\"\n");
        out += cat("   Last:  \"", s.last_message, "\"\n");
    }
    out += triage_tail;
    return out;
}

// The result is the enrich head, the formatted profile, the enrich rules and base_prompt,
// concatenated in that order with no other separator.
Result<std::string> enrich_extraction_prompt(std::string_view profile_json, std::string_view base_prompt) {
    KC_TRY(profile, read_profile_text(profile_json));
    return cat(enrich_head, format_profile_for_prompt(*profile), enrich_rules, base_prompt);
}

// ---- answer parsers --------------------------------------------------------------------

std::optional<json::Element> salvage_json_container(json::Document& doc, std::string_view text, char open) {
    // Returns the whole answer when it parses as the wanted kind. Otherwise it parses the span
    // from the first open to the last matching close: for Sure: {"a":1} done, the whole text fails
    // and {"a":1} is returned. The element lives in doc, so the caller keeps doc alive while using
    // it.
    const char close = open == '[' ? ']' : '}';
    auto wanted = [&](json::Element e) {
        return open == '[' ? e.is_array() : e.is_object();
    };
    if (auto whole = doc.parse(text); whole && wanted(*whole)) return *whole;
    const std::size_t first = text.find(open);
    const std::size_t last = text.rfind(close);
    // No opening character, no closing one, or a close before the open leaves nothing to slice.
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return std::nullopt;
    if (auto inner = doc.parse(text.substr(first, last - first + 1)); inner && wanted(*inner)) return *inner;
    return std::nullopt;
}

// A missing or non-array key gives an empty list; non-string and empty-string items are skipped
// rather than failing.
StringList extract_string_array(json::Element obj, std::string_view key) {
    StringList out;
    auto v = json::find(obj, key);
    if (!v || !v->is_array()) return out;
    json::Array arr = v->get_array().value_unsafe();
    for (json::Element item : arr) {
        auto s = json::string_of(item);
        if (s && !s->empty()) out.emplace_back(*s);
    }
    return out;
}

// Maps an empty result to nullopt, so a partial profile records "nothing found" instead of an
// empty list.
std::optional<StringList> non_empty_array(json::Element obj, std::string_view key) {
    StringList list = extract_string_array(obj, key);
    if (list.empty()) return std::nullopt;
    return list;
}

// A profile answer: the identity, and each list through `read_list` (the
// two profile kinds differ only in how an empty list is kept).
template <class Profile, class ReadList>
Profile read_profile_answer(std::string_view llm_output, ReadList read_list) {
    // An answer with no salvageable object yields a default-constructed profile instead of an
    // error.
    Profile p;
    json::Document doc;
    auto obj = salvage_json_container(doc, clean_model_answer(llm_output), '{');
    if (!obj) return p;
    p.identity = identity_of(*obj);
    p.themes = read_list(*obj, "themes");
    p.projects = read_list(*obj, "projects");
    p.stack = read_list(*obj, "stack");
    p.decisions = read_list(*obj, "decisions");
    p.interests = read_list(*obj, "interests");
    p.skip_patterns = read_list(*obj, "skip_patterns");
    return p;
}

PartialProfile parse_profile_batch_response(std::string_view llm_output) {
    return read_profile_answer<PartialProfile>(llm_output, non_empty_array);
}

UserProfile parse_profile_response(std::string_view llm_output) {
    return read_profile_answer<UserProfile>(llm_output, extract_string_array);
}

// Items that are not objects, or lack a usable index, are skipped. decision defaults to EXTRACT
// and only a case-insensitive SKIP selects Skip, so "skip" skips and "maybe" extracts; reason
// stays default when missing or not a string.
std::vector<ChunkDecision> parse_triage_response(std::string_view llm_output) {
    std::vector<ChunkDecision> out;
    json::Document doc;
    auto arr_elem = salvage_json_container(doc, clean_model_answer(llm_output), '[');
    if (!arr_elem) return out;
    json::Array arr = arr_elem->get_array().value_unsafe();
    for (json::Element item : arr) {
        if (!item.is_object()) continue;
        // A present but unusable `index` does not fall back to `chunk_index`.
        auto idx_elem = json::find(item, "index");
        if (!idx_elem) idx_elem = json::find(item, "chunk_index");
        if (!idx_elem) continue;
        // Negative, fractional or string indexes drop the entry.
        auto idx = chunk_index_of(*idx_elem);
        if (!idx) continue;
        ChunkDecision d;
        d.chunk_index = *idx;
        std::string_view decision = "EXTRACT";
        if (auto v = json::find(item, "decision"))
            if (auto s = json::string_of(*v)) decision = *s;
        d.decision = to_upper(decision) == "SKIP" ? TriageDecision::Skip : TriageDecision::Extract;
        if (auto v = json::find(item, "reason"))
            if (auto s = json::string_of(*v)) d.reason = std::string(*s);
        out.push_back(std::move(d));
    }
    return out;
}

// ---- record JSON -----------------------------------------------------------------------

std::expected<std::string, std::string> to_json(const PartialProfile& p) {
    // Shares write_partial with build_profile_merge_prompt, so both write the same shape.
    json::Writer w;
    write_partial(w, p);
    return std::move(w).finish();
}

// Unlike the partial form, every list is written as an array, empty or not, which read_profile
// requires.
std::expected<std::string, std::string> to_json(const UserProfile& p) {
    json::Writer w;
    w.begin_object();
    w.key("identity");
    if (p.identity)
        w.string(*p.identity);
    else
        w.null();
    const StringList* lists[] = {&p.themes, &p.projects, &p.stack, &p.decisions, &p.interests, &p.skip_patterns};
    for (std::size_t i = 0; i < 6; ++i) {
        w.key(profile_keys[i + 1]);
        write_list(w, *lists[i]);
    }
    w.end_object();
    return std::move(w).finish();
}

// Writes chunk_index rather than index, a key parse_triage_response also accepts, and writes
// reason even when it is empty.
std::expected<std::string, std::string> to_json(const std::vector<ChunkDecision>& decisions) {
    json::Writer w;
    w.begin_array();
    for (const auto& d : decisions) {
        w.begin_object();
        w.key("chunk_index").unsigned_integer(d.chunk_index);
        w.key("decision").string(d.decision == TriageDecision::Skip ? "SKIP" : "EXTRACT");
        w.key("reason").string(d.reason);
        w.end_object();
    }
    w.end_array();
    return std::move(w).finish();
}

}  // namespace kc::extraction
