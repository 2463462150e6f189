// The knowledge digest: a short summary of what the vault knows about its
// user, built from compact claims either by template or from a language
// model's answer (prompt, strict answer parser, assembly).
//
// Every operation is pure: the current time is always a parameter. The
// binding of the prompt reads the clock (frame/clock.hpp) and passes it in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "claims/claim.hpp"
#include "frame/error.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"

namespace kc::digest {

// The longest `prompt_text`, in bytes.
inline constexpr std::size_t prompt_text_max_bytes = 2000;

// One claim as shown in a digest. JSON: text, category (the claim's
// category token), confidence, age.
struct DigestClaim {
    std::string text;
    claims::ClaimCategory category = claims::ClaimCategory::Fact;
    double confidence = 0;
    std::string age;
};

// JSON members in this order, none ever omitted.
struct Digest {
    std::uint64_t version = 0;  // latest extraction time (Unix seconds), 0 when none
    std::string compiled_at;    // RFC 3339 UTC, whole seconds, "Z"
    std::uint32_t fact_count = 0;
    std::uint32_t entity_count = 0;
    std::uint32_t contradiction_count = 0;  // always 0
    std::string identity;
    std::vector<DigestClaim> top_claims;
    std::vector<DigestClaim> recent_decisions;
    std::vector<std::string> active_projects;
    std::uint32_t active_contradictions = 0;  // always 0
    std::string prompt_text;                  // at most prompt_text_max_bytes
};

// The validated answer of the model. Indices are 1-based positions into
// the claim list the prompt was built from.
struct ParsedDigestResponse {
    std::string identity;  // non-empty when parsed from an answer, untrimmed
    std::vector<std::uint64_t> top_claim_indices;
    std::vector<std::uint64_t> recent_decision_indices;
    std::vector<std::string> active_project_names;  // no empty names
};

// ---- claims ---------------------------------------------------------------------

// Strictly reads a JSON array of compact claims. Error: Parse
// "invalid claims JSON: {description}" (not JSON, not an array, or the
// first element that is not a valid claim, named by its 0-based position).
Result<std::vector<claims::Claim>> parse_claims(std::string_view claims_json);

// ---- building blocks ------------------------------------------------------------

// The age of a claim relative to `now` (Unix seconds): "unknown" when the
// timestamp is absent or not RFC 3339; otherwise by whole seconds d since
// then: "today" (d < 1 day, the future included), "yesterday" (< 2 days),
// "{n} days ago" (< 30 days), "1 month ago" / "{n} months ago" (< 365
// days; months of 30 days), "1 year ago" / "{n} years ago" (years of 365
// days). Never fails.
std::string format_age(std::optional<std::string_view> timestamp, std::int64_t now);

// Number of distinct normalised entity names over every entity reference
// of every claim; a name that normalises to the empty text is one name
// like any other. Never fails.
std::uint32_t entity_count_unique(std::span<const claims::Claim> claims);

// Up to 10 project names: references of type project, grouped by
// normalised name (empty ones skipped), shown as first written, ordered by
// number of references descending, then normalised name ascending (bytes).
// Never fails.
std::vector<std::string> collect_projects(std::span<const claims::Claim> claims);

// `now` as "YYYY-MM-DDTHH:MM:SSZ"; a time outside the four-digit years
// (0000 to 9999) that RFC 3339 can write gives "1970-01-01T00:00:00Z".
std::string compiled_at_text(std::int64_t now);

// ---- template digest ----------------------------------------------------------

// The digest without a model: the 10 best claims by importance and
// recency, the 3 latest decisions, up to 10 projects, and the prompt text
// built from them (at most 2000 bytes, cut on a character boundary). An
// empty list gives the "No memories stored yet" digest. Never fails.
Digest build_template_digest(std::span<const claims::Claim> claims, std::int64_t now);

// parse_claims, then the digest above. Error: that of parse_claims.
Result<Digest> build_template_digest(std::string_view claims_json, std::int64_t now);

// ---- the model path ---------------------------------------------------------------

// The prompt asking the model for a digest answer: framing, one line per
// claim "[n] (category, conf x.xx, age) text" with ages against `now`,
// the answer schema and the rules. Error: Parse "build_digest_prompt
// requires at least one claim" for an empty list.
Result<std::string> build_digest_prompt(std::span<const claims::Claim> claims, std::int64_t now);

// parse_claims, then the prompt above. Errors: those of parse_claims, then
// the empty-list error.
Result<std::string> build_digest_prompt(std::string_view claims_json, std::int64_t now);

// Reads a 1-based index list from member `key` of an answer object: absent
// gives an empty list; otherwise an array of non-negative JSON integers
// other than 0, order and duplicates kept. Errors (bare texts):
// "field `key` must be an array", "field `key` must contain positive
// integers" (a fraction, an exponent form, a negative number, a non-number),
// "field `key` contains zero; indices are 1-based".
json::Read<std::vector<std::uint64_t>> parse_index_array(json::Element answer, std::string_view key);

// Reads a list of names from member `key`: absent gives an empty list;
// otherwise an array of strings, empty ones dropped, none trimmed. Errors:
// "field `key` must be an array", "field `key` must contain strings".
json::Read<std::vector<std::string>> parse_string_array(json::Element answer, std::string_view key);

// The strict parser of the model's answer: clean_model_answer (trim and
// code fence), then one JSON object with a non-empty `identity` string and
// the optional lists above; other members ignored. Errors (Parse, in this
// order): "digest response is not valid JSON: {description}", "digest
// response must be a JSON object", "digest response missing `identity`
// string field", "digest response `identity` must be non-empty", then the
// errors of parse_index_array (top_claim_indices, recent_decision_indices)
// and parse_string_array (active_project_names).
Result<ParsedDigestResponse> parse_digest_response(std::string_view raw);

// Reads a ParsedDigestResponse back from its JSON: all four members
// required, a repeated one refused, others ignored. Error: Parse
// "invalid ParsedDigestResponse JSON: {description}".
Result<ParsedDigestResponse> parse_parsed_digest_response(std::string_view json);

// The digest from the model's answer and the same claim list the prompt
// was built from. Error: Parse "{key} index {i} out of range (1..={n})"
// for the first index outside 1..n, top_claim_indices before
// recent_decision_indices.
Result<Digest> assemble_digest_from_llm(const ParsedDigestResponse& parsed,
                                        std::span<const claims::Claim> claims, std::int64_t now);

// Reads both JSON texts, then assembles. Errors, in this order: those of
// parse_parsed_digest_response, of parse_claims, then the range error.
Result<Digest> assemble_digest_from_llm(std::string_view parsed_json, std::string_view claims_json,
                                        std::int64_t now);

// ---- JSON ---------------------------------------------------------------------------

void write_digest(json::Writer& w, const Digest& d);
void write_parsed_digest_response(json::Writer& w, const ParsedDigestResponse& p);
// The compact JSON texts; fail only on text that is not valid UTF-8.
std::expected<std::string, std::string> to_json(const Digest& d);
std::expected<std::string, std::string> to_json(const ParsedDigestResponse& p);

}  // namespace kc::digest
