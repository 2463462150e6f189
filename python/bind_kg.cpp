// Compact claims, entity names, the claim pin test, contradiction
// resolution, the decision log and the feedback log with its weights file,
// and the knowledge digest, in registration order.
#include "claims/claim.hpp"
#include "claims/pins.hpp"
#include "digest/digest.hpp"
#include "families.hpp"
#include "frame/clock.hpp"
#include "kg/decision_log.hpp"
#include "kg/feedback.hpp"
#include "kg/resolution.hpp"

namespace kc::py {
namespace {

PyObject* normalize_entity_name(std::string_view name) { return to_py(claims::normalize_entity_name(name)); }

// Two spellings that normalise alike get the same id, because the hash is taken over the
// normalised name.
PyObject* deterministic_entity_id(std::string_view name) { return to_py(claims::deterministic_entity_id(name)); }

PyObject* parse_claim_or_legacy(std::string_view decrypted) {
    // parse_claim_or_legacy returns a claim, not a Result, so only the write to JSON goes through
    // ret_json.
    return ret_json(claims::to_json(claims::parse_claim_or_legacy(decrypted)));
}

PyObject* canonicalize_claim(std::string_view claim_json) {
    // The claim is parsed strictly first. The lambda writes it only when parsing succeeded;
    // otherwise the parse error is raised.
    return ret_json(claims::parse_claim(claim_json), [](const claims::Claim& c) { return claims::to_json(c); });
}

// Shared by the template and model paths, so both return digest JSON the same way.
PyObject* digest_json(const Result<digest::Digest>& d) {
    return ret_json(d, [](const digest::Digest& v) { return digest::to_json(v); });
}

PyObject* build_template_digest(std::string_view claims_json, std::int64_t now_unix_seconds) {
    // The caller supplies the time, so the same claims and time give the same digest.
    return digest_json(digest::build_template_digest(claims_json, now_unix_seconds));
}

PyObject* build_digest_prompt(std::string_view claims_json) {
    // Unlike the template digest, the time here comes from the UTC clock, so claim ages in the
    // prompt follow the moment of the call.
    return ret(digest::build_digest_prompt(claims_json, now_utc().seconds));
}

PyObject* parse_digest_response(std::string_view raw) {
    // The lambda runs only when the answer parsed; a failed parse raises.
    return ret_json(digest::parse_digest_response(raw),
                    [](const digest::ParsedDigestResponse& p) { return digest::to_json(p); });
}

PyObject* assemble_digest_from_llm(std::string_view parsed_json, std::string_view claims_json,
                                   std::int64_t now_unix_seconds) {
    // claims_json must be the same list the prompt was built from. The time is the caller's.
    return digest_json(digest::assemble_digest_from_llm(parsed_json, claims_json, now_unix_seconds));
}

// Returns a Python bool; unreadable text counts as not pinned rather than raising.
PyObject* is_pinned_claim(std::string_view claim_json) { return to_py(claims::is_pinned_claim_json(claim_json)); }

// Serialises the value of a library result with the record's own to_json.
template <class T>
PyObject* ret_record(const Result<T>& r) {
    // Handles single records: weights, score components, resolution outcomes and the weights file.
    return ret_json(r, [](const T& v) { return kg::to_json(v); });
}

template <class T>
PyObject* ret_records(const Result<std::vector<T>>& r) {
    // The vector is viewed as a span, so the span overload of kg::to_json writes the whole list as
    // one JSON array.
    return ret_json(r, [](const std::vector<T>& v) { return kg::to_json(std::span<const T>(v)); });
}

// ---- contradiction detection and resolution --------------------------------------

PyObject* default_resolution_weights() { return ret_json(kg::to_json(kg::ResolutionWeights{})); }

PyObject* compute_score_components(std::string_view claim_json, std::int64_t now_unix_seconds,
                                   std::string_view weights_json) {
    // Scores one claim, with weights_json giving the weight each component is multiplied by.
    return ret_record(kg::compute_score_components_json(claim_json, now_unix_seconds, weights_json));
}

PyObject* resolve_pair(std::string_view claim_a_json, std::string_view claim_a_id, std::string_view claim_b_json,
                       std::string_view claim_b_id, std::int64_t now_unix_seconds, std::string_view weights_json) {
    // Claim A wins ties, so swapping the arguments can change the winner when the two scores are
    // equal.
    return ret_record(
        kg::resolve_pair_json(claim_a_json, claim_a_id, claim_b_json, claim_b_id, now_unix_seconds, weights_json));
}

PyObject* detect_contradictions(std::string_view new_claim_json, std::string_view new_claim_id,
                                std::string_view new_embedding_json, std::string_view existing_json,
                                double lower_threshold, double upper_threshold) {
    // The similarity range is half-open. With 0.3 and 0.85, a similarity of 0.3 counts and 0.85
    // does not.
    return ret_records(kg::detect_contradictions_json(new_claim_json, new_claim_id, new_embedding_json,
                                                      existing_json, lower_threshold, upper_threshold));
}

PyObject* respect_pin_in_resolution(std::string_view existing_claim_json, std::string_view new_claim_id,
                                    std::string_view existing_claim_id, std::string_view resolution_winner,
                                    double score_gap, double similarity, double tie_tolerance) {
    // The library returns an action directly, so there is no parse failure to raise here.
    return ret_json(kg::to_json(kg::respect_pin_in_resolution(existing_claim_json, new_claim_id, existing_claim_id,
                                                              resolution_winner, score_gap, similarity,
                                                              tie_tolerance)));
}

// A constant exposed as a function, documented as 20.
PyObject* contradiction_candidate_cap() { return to_py(kg::contradiction_candidate_cap); }

// Documented as 0.01: claims whose scores differ by less than this are both kept.
PyObject* tie_zone_score_tolerance() { return to_py(kg::tie_zone_score_tolerance); }

PyObject* resolve_with_candidates(std::string_view new_claim_json, std::string_view new_claim_id,
                                  std::string_view new_embedding_json, std::string_view candidates_json,
                                  std::string_view weights_json, double threshold_lower, double threshold_upper,
                                  std::int64_t now_unix, double tie_tolerance) {
    // Detection and resolution happen in one call, and a pinned existing claim is never
    // superseded.
    return ret_records(kg::resolve_with_candidates_json(new_claim_json, new_claim_id, new_embedding_json,
                                                        candidates_json, weights_json, threshold_lower,
                                                        threshold_upper, now_unix, tie_tolerance));
}

PyObject* filter_shadow_mode(std::string_view actions_json, std::string_view mode) {
    // In mode active every action except tie_leave_both is kept; any other mode gives an empty
    // array.
    return ret_records(kg::filter_shadow_mode_json(actions_json, mode));
}

// ---- feedback log and weights file ---------------------------------------------------

PyObject* apply_feedback(std::string_view weights_json, std::string_view counterexample_json) {
    // Reads the weights and the counterexample and returns the updated weights. A weights text the
    // reader refuses raises.
    return ret_record(kg::apply_feedback_json(weights_json, counterexample_json));
}

PyObject* default_weights_file(std::int64_t now_unix_seconds) {
    // Builds version 1 with the default weights and similarity window, stamped with the caller's
    // time.
    return ret_json(kg::to_json(kg::default_weights_file(now_unix_seconds)));
}

// Takes JSON text and returns text in a two-space layout with no final line feed. Serialising that
// output again gives the same text.
PyObject* serialize_weights_file(std::string_view file_json) { return ret(kg::serialize_weights_file(file_json)); }

// Returns compact canonical JSON, so pretty and compact inputs with the same content give the same
// text.
PyObject* parse_weights_file(std::string_view content) { return ret_record(kg::parse_weights_file(content)); }

PyObject* append_feedback_to_jsonl(std::string_view existing, std::string_view entry_json) {
    // The entry is re-serialised canonically before it is appended; an entry that cannot be read
    // raises.
    return ret(kg::append_feedback_to_jsonl(existing, entry_json));
}

PyObject* read_feedback_jsonl(std::string_view content) {
    // Unreadable lines become warnings, so bad content does not raise.
    return ret_json(kg::read_feedback_jsonl_json(content));
}

PyObject* rotate_feedback_log(std::string_view content, std::int64_t max_lines) {
    // Keeps the last max_lines non-empty lines; a log that is already short enough comes back
    // unchanged.
    return to_py(kg::rotate_feedback_log(content, max_lines));
}

// The text null (not None) when the entry yields no counterexample.
PyObject* feedback_to_counterexample(std::string_view entry_json) {
    return ret_json(kg::feedback_to_counterexample_json(entry_json),
                    [](const std::optional<kg::Counterexample>& ce) -> std::expected<std::string, std::string> {
                        // An entry that parses but yields no counterexample gives null; an entry
                        // that does not parse still raises.
                        if (!ce) return std::string("null");
                        return kg::to_json(*ce);
                    });
}

// ---- decision log ------------------------------------------------------------------------

PyObject* find_loser_claim_in_decision_log(std::string_view fact_id, std::string_view log_content) {
    // Returns None when no matching decision holds a loser claim.
    return to_py(kg::find_loser_claim_in_decision_log(fact_id, log_content));
}

PyObject* find_decision_for_pin(std::string_view fact_id, std::string_view role, std::string_view log_content) {
    // role is winner or loser; any other role finds nothing and gives None.
    auto found = kg::find_decision_for_pin(fact_id, role, log_content);
    if (!found) Py_RETURN_NONE;
    // The found decision is re-serialised rather than returned as stored.
    return ret_json(kg::to_json(*found));
}

PyObject* build_feedback_from_decision(std::string_view decision_json, std::string_view action,
                                       std::int64_t now_unix) {
    // Any case the library declines, such as the action pin, gives None rather than an error.
    auto entry = kg::build_feedback_from_decision(decision_json, action, now_unix);
    if (!entry) Py_RETURN_NONE;
    return ret_json(kg::to_json(*entry));
}

PyObject* append_decision_entry(std::string_view existing_content, std::string_view entry_json) {
    // Appends one line and returns the new log text, with no error path.
    return to_py(kg::append_decision_entry(existing_content, entry_json));
}

// A constant the host reads, documented as 10000.
PyObject* decision_log_max_lines() { return to_py(kg::decision_log_max_lines); }

PyObject* build_decision_log_entries(std::string_view actions_json, std::string_view new_claim_json,
                                     std::string_view existing_claims_json, std::string_view mode,
                                     std::int64_t now_unix) {
    // Builds the entries from the actions, the new claim and the existing claims in one call; the
    // mode and time are passed through to the library.
    return ret_records(
        kg::build_decision_log_entries_json(actions_json, new_claim_json, existing_claims_json, mode, now_unix));
}

}  // namespace

std::vector<PyMethodDef> kg_functions() {
    // The registration order groups the functions by topic: claims and digest, resolution and
    // feedback, pins, then the decision log.
    return {
        def<"normalize_entity_name(name)", normalize_entity_name>(
            "Canonical form of an entity name: white space collapsed and trimmed, lower-cased, NFC."),
        def<"deterministic_entity_id(name)", deterministic_entity_id>(
            "16 hex characters of SHA-256 over the normalised entity name."),
        def<"parse_claim_or_legacy(decrypted)", parse_claim_or_legacy>(
            "Read a decrypted claim blob of any vintage (compact claim, older JSON, plain text) and return the "
            "canonical JSON of the resulting claim. Never raises."),
        def<"canonicalize_claim(claim_json)", canonicalize_claim>(
            "Strictly parse a compact claim and return its canonical JSON, the form every client stores."),
        def<"build_template_digest(claims_json, now_unix_seconds)", build_template_digest>(
            "Build a knowledge digest from a JSON array of compact claims without a language model: the\n"
            "best claims by importance and recency, the latest decisions, the active projects and a prompt\n"
            "text of at most 2000 bytes. Returns the digest JSON."),
        def<"build_digest_prompt(claims_json)", build_digest_prompt>(
            "The prompt asking a language model for a digest of a JSON array of compact claims (at least\n"
            "one), with claim ages against the current UTC time."),
        def<"parse_digest_response(raw)", parse_digest_response>(
            "Strictly parse the model's answer to the digest prompt; returns the ParsedDigestResponse JSON."),
        def<"assemble_digest_from_llm(parsed_json, claims_json, now_unix_seconds)", assemble_digest_from_llm>(
            "Assemble the digest from a ParsedDigestResponse and the same claim list the prompt was built\n"
            "from. Returns the digest JSON."),

        def<"default_resolution_weights()", default_resolution_weights>(
            "The default resolution weights as JSON: confidence 0.25, corroboration 0.15, recency 0.4, "
            "validation 0.2."),
        def<"compute_score_components(claim_json, now_unix_seconds, weights_json)", compute_score_components>(
            "Score one compact claim at a time: its confidence, corroboration, recency and source-validation\n"
            "components and their weighted total, as ScoreComponents JSON."),
        def<"resolve_pair(claim_a_json, claim_a_id, claim_b_json, claim_b_id, now_unix_seconds, weights_json)",
            resolve_pair>("Resolve two contradicting claims by weighted score (A wins ties); returns the "
                          "ResolutionOutcome JSON."),
        def<"detect_contradictions(new_claim_json, new_claim_id, new_embedding_json, existing_json, "
            "lower_threshold, upper_threshold)",
            detect_contradictions>(
            "The existing claims a new claim contradicts: those naming a common entity whose embedding\n"
            "similarity lies in [lower_threshold, upper_threshold). Returns a JSON array of Contradiction."),
        def<"apply_feedback(weights_json, counterexample_json)", apply_feedback>(
            "Fold one counterexample into the resolution weights and return the updated weights JSON."),
        def<"default_weights_file(now_unix_seconds)", default_weights_file>(
            "A fresh weights file (version 1, default weights and similarity window) as compact JSON."),
        def<"serialize_weights_file(file_json)", serialize_weights_file>(
            "Write a weights file in its pretty two-space layout (no final line feed)."),
        def<"parse_weights_file(content)", parse_weights_file>(
            "Read a version 1 weights file and return it as compact canonical JSON."),
        def<"append_feedback_to_jsonl(existing, entry_json)", append_feedback_to_jsonl>(
            "Append one feedback entry, re-serialised canonically, to the feedback log text."),
        def<"read_feedback_jsonl(content)", read_feedback_jsonl>(
            "Read a feedback log: {\"entries\": [...], \"warnings\": [...]}, one warning per unreadable line. "
            "Never raises."),
        def<"rotate_feedback_log(content, max_lines)", rotate_feedback_log>(
            "Keep the last max_lines non-empty lines of a feedback log (unchanged when it is short enough)."),
        def<"feedback_to_counterexample(entry_json)", feedback_to_counterexample>(
            "The Counterexample JSON of a feedback entry in which the user disagreed with the formula, or the "
            "text null."),

        def<"is_pinned_claim(claim_json)", is_pinned_claim>(
            "Whether a v1 or compact claim is pinned; unreadable text is not pinned."),

        def<"respect_pin_in_resolution(existing_claim_json, new_claim_id, existing_claim_id, resolution_winner, "
            "score_gap, similarity, tie_tolerance)",
            respect_pin_in_resolution>(
            "Apply the pin and tie rules to a resolution made elsewhere; returns one ResolutionAction JSON."),
        def<"find_loser_claim_in_decision_log(fact_id, log_content)", find_loser_claim_in_decision_log>(
            "The stored JSON of a claim superseded by the latest matching decision, or None."),
        def<"find_decision_for_pin(fact_id, role, log_content)", find_decision_for_pin>(
            "The latest supersede decision in which fact_id was the winner or the loser (role), re-serialised, "
            "or None."),
        def<"build_feedback_from_decision(decision_json, action, now_unix)", build_feedback_from_decision>(
            "The FeedbackEntry JSON for a pin_loser or unpin_winner reaction to a decision, or None."),
        def<"append_decision_entry(existing_content, entry_json)", append_decision_entry>(
            "Append one entry line to the decision log text."),
        def<"decision_log_max_lines()", decision_log_max_lines>(
            "The line limit hosts keep the decision log to (10000)."),
        def<"contradiction_candidate_cap()", contradiction_candidate_cap>(
            "How many similar existing claims a host fetches for contradiction checks (20)."),
        def<"tie_zone_score_tolerance()", tie_zone_score_tolerance>(
            "The score difference below which both claims are kept (0.01)."),
        def<"resolve_with_candidates(new_claim_json, new_claim_id, new_embedding_json, candidates_json, "
            "weights_json, threshold_lower, threshold_upper, now_unix, tie_tolerance)",
            resolve_with_candidates>(
            "Detect the contradictions of a new claim with candidate claims and resolve each; returns a JSON\n"
            "array of ResolutionAction. A pinned existing claim is never superseded."),
        def<"build_decision_log_entries(actions_json, new_claim_json, existing_claims_json, mode, now_unix)",
            build_decision_log_entries>("The decision log entries of resolution actions, as a JSON array."),
        def<"filter_shadow_mode(actions_json, mode)", filter_shadow_mode>(
            "The actions to carry out: in mode \"active\" all but tie_leave_both, otherwise none."),
    };
}

}  // namespace kc::py
