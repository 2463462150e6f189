// Smart import: the prompts and forgiving answer parsers that turn a user's
// earlier conversations into a profile, a triage of which conversations are
// worth extracting, and a profile-enriched extraction prompt. The host calls
// the model; everything here is pure text in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"

namespace kc::extraction {

struct ChunkMessage {
    std::string role;
    std::string content;
};

struct ConversationChunk {
    std::uint64_t index = 0;
    std::optional<std::string> title;
    std::vector<ChunkMessage> messages;
    std::optional<std::string> timestamp;
};

struct ChunkSummary {
    std::uint64_t index = 0;
    std::string title;
    std::string first_message;
    std::string last_message;
    std::uint64_t message_count = 0;
    std::optional<std::string> timestamp;
};

using StringList = std::vector<std::string>;

// One batch's profile: every field may be absent.
struct PartialProfile {
    std::optional<std::string> identity;
    std::optional<StringList> themes, projects, stack, decisions, interests, skip_patterns;
};

// The merged profile: only the identity may be absent.
struct UserProfile {
    std::optional<std::string> identity;
    StringList themes, projects, stack, decisions, interests, skip_patterns;
};

enum class TriageDecision : std::uint8_t { Extract, Skip };

struct ChunkDecision {
    std::uint64_t chunk_index = 0;
    TriageDecision decision = TriageDecision::Extract;
    std::string reason;
};

// ---- summaries -----------------------------------------------------------------

// `text` trimmed of White_Space; when longer than `limit` bytes, its longest
// prefix of at most `limit` bytes ending on a character boundary followed
// by "..." (so up to limit + 3 bytes). Never fails.
std::string truncate_message(std::string_view text, std::size_t limit);

// Summaries of a JSON array of ConversationChunk, in input order: the first
// `user` message and the last message (each truncated to 300 bytes), the
// title or "Untitled", the index, timestamp and message count.
// Errors: Parse "Invalid chunks JSON: {reader's description}".
Result<std::vector<ChunkSummary>> chunks_to_summaries(std::string_view chunks_json);

// The JSON array of summaries (timestamp written as null when absent).
// Fails only on text that is not UTF-8 (the writer's message).
std::expected<std::string, std::string> summaries_to_json(const std::vector<ChunkSummary>& summaries);

// ---- prompts -----------------------------------------------------------------

// The profiling prompt over a JSON array of ChunkSummary.
// Errors: Parse "Invalid summaries JSON: {}".
Result<std::string> build_profile_batch_prompt(std::string_view summaries_json);

// The merge prompt over a JSON array of PartialProfile, each shown
// pretty-printed under "--- Batch {n} ---".
// Errors: Parse "Invalid partials JSON: {}".
Result<std::string> build_profile_merge_prompt(std::string_view partials_json);

// The triage prompt for a UserProfile and a JSON array of ChunkSummary.
// Errors: Parse "Invalid profile JSON: {}" (checked first), then
// "Invalid summaries JSON: {}".
Result<std::string> build_triage_prompt(std::string_view profile_json, std::string_view summaries_json);

// The profile as prompt text followed by `base_prompt` unchanged.
// Errors: Parse "Invalid profile JSON: {}".
Result<std::string> enrich_extraction_prompt(std::string_view profile_json, std::string_view base_prompt);

// The profile as labelled lines, absent and empty fields left out; "No
// profile information available." when nothing is left. Never fails.
std::string format_profile_for_prompt(const UserProfile& profile);

// ---- answer parsers (never fail) ---------------------------------------------------

// The whole text when it parses as the wanted container ('[' an array, '{'
// an object), else the span from the first `open` to the last matching
// closer when that parses as one; nothing otherwise. The element lives in
// `doc`.
std::optional<json::Element> salvage_json_container(json::Document& doc, std::string_view text, char open);

// The non-empty string elements of the array under `key` of an object;
// empty when the key is missing or not an array.
StringList extract_string_array(json::Element obj, std::string_view key);
// As extract_string_array, but absent when nothing survives.
std::optional<StringList> non_empty_array(json::Element obj, std::string_view key);

PartialProfile parse_profile_batch_response(std::string_view llm_output);
UserProfile parse_profile_response(std::string_view llm_output);
std::vector<ChunkDecision> parse_triage_response(std::string_view llm_output);

// ---- record JSON -------------------------------------------------------------------

// Compact JSON of the records (every PartialProfile key written, null when
// absent). Fail only on text that is not UTF-8.
std::expected<std::string, std::string> to_json(const PartialProfile& p);
std::expected<std::string, std::string> to_json(const UserProfile& p);
std::expected<std::string, std::string> to_json(const std::vector<ChunkDecision>& decisions);

}  // namespace kc::extraction
