// Compact claims, entity names and the claim pin test; the contradiction,
// digest, decision-log and feedback entries of this family sit between
// them in registration order.
#include "claims/claim.hpp"
#include "claims/pins.hpp"
#include "digest/digest.hpp"
#include "families.hpp"
#include "frame/clock.hpp"

namespace kc::py {
namespace {

PyObject* normalize_entity_name(std::string_view name) { return to_py(claims::normalize_entity_name(name)); }

PyObject* deterministic_entity_id(std::string_view name) { return to_py(claims::deterministic_entity_id(name)); }

PyObject* parse_claim_or_legacy(std::string_view decrypted) {
    return ret_json(claims::to_json(claims::parse_claim_or_legacy(decrypted)));
}

PyObject* canonicalize_claim(std::string_view claim_json) {
    return ret_json(claims::parse_claim(claim_json), [](const claims::Claim& c) { return claims::to_json(c); });
}

PyObject* digest_json(const Result<digest::Digest>& d) {
    return ret_json(d, [](const digest::Digest& v) { return digest::to_json(v); });
}

PyObject* build_template_digest(std::string_view claims_json, std::int64_t now_unix_seconds) {
    return digest_json(digest::build_template_digest(claims_json, now_unix_seconds));
}

PyObject* build_digest_prompt(std::string_view claims_json) {
    return ret(digest::build_digest_prompt(claims_json, now_utc().seconds));
}

PyObject* parse_digest_response(std::string_view raw) {
    return ret_json(digest::parse_digest_response(raw),
                    [](const digest::ParsedDigestResponse& p) { return digest::to_json(p); });
}

PyObject* assemble_digest_from_llm(std::string_view parsed_json, std::string_view claims_json,
                                   std::int64_t now_unix_seconds) {
    return digest_json(digest::assemble_digest_from_llm(parsed_json, claims_json, now_unix_seconds));
}

PyObject* is_pinned_claim(std::string_view claim_json) { return to_py(claims::is_pinned_claim_json(claim_json)); }

}  // namespace

std::vector<PyMethodDef> kg_functions() {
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

        // build_template_digest … feedback_to_counterexample join here, in
        // registration order, before is_pinned_claim.

        def<"is_pinned_claim(claim_json)", is_pinned_claim>(
            "Whether a v1 or compact claim is pinned; unreadable text is not pinned."),

        // respect_pin_in_resolution … filter_shadow_mode follow here.
    };
}

}  // namespace kc::py
