// The reranker, Memory Taxonomy v1 validation and lossy parsers, and pins.
#include "claims/memory_v1.hpp"
#include "claims/pins.hpp"
#include "extraction/pin_intent.hpp"
#include "families.hpp"
#include "search/reranker.hpp"

namespace kc::py {
namespace {

// Shared body of rerank and rerank_with_config: candidates are parsed first, and a parse failure
// becomes a ValueError carrying the error's display text, with nullptr telling Python an exception
// is set.
PyObject* ranked(std::string_view query, const Floats32& query_embedding, std::string_view candidates_json,
                 std::uint64_t top_k, bool apply_source_weights) {
    auto candidates = search::parse_candidates(candidates_json);
    if (!candidates) {
        to_pyerr(candidates.error());
        return nullptr;
    }
    // All other settings keep RerankConfig's defaults; only the source-weight switch is reachable
    // from Python.
    search::RerankConfig config;
    config.apply_source_weights = apply_source_weights;
    // The ranking is serialized to JSON and handed back as a str, so the caller parses it again to
    // get the result objects.
    return ret_json(search::to_json(search::rerank_with_config(query, query_embedding, *candidates, top_k, config)));
}

// query_embedding has already been converted from any sequence of numbers, each value narrowed to
// a 32-bit float.
PyObject* rerank(std::string_view query, Floats32 query_embedding, std::string_view candidates_json,
                 std::uint64_t top_k) {
    // Plain rerank always passes false, so provenance weights never change its scores.
    return ranked(query, query_embedding, candidates_json, top_k, false);
}

PyObject* rerank_with_config(std::string_view query, Floats32 query_embedding, std::string_view candidates_json,
                             std::uint64_t top_k, bool apply_source_weights) {
    return ranked(query, query_embedding, candidates_json, top_k, apply_source_weights);
}

// The lenient parse means any text gives a weight here; an unknown source is scored as its
// fallback category rather than raising.
PyObject* source_weight(std::string_view source) {
    return to_py(search::source_weight(claims::parse_memory_source_lossy(source)));
}

PyObject* legacy_claim_fallback_weight() { return to_py(search::legacy_claim_fallback_weight()); }

// The lambda tells ret_json how to render a validated claim as canonical JSON; the strict
// validator's own result decides whether that happens.
PyObject* validate_memory_claim_v1(std::string_view claim_json) {
    return ret_json(claims::validate_memory_claim_v1(claim_json),
                    [](const claims::MemoryClaimV1& c) { return claims::to_json(c); });
}

// The parsed value is turned back into its token, so Python receives a canonical spelling rather
// than its own text; the two functions below do the same.
PyObject* parse_memory_type_v1(std::string_view s) {
    return to_py(claims::to_token(claims::parse_memory_type_lossy(s)));
}

PyObject* parse_memory_source(std::string_view s) {
    return to_py(claims::to_token(claims::parse_memory_source_lossy(s)));
}

PyObject* parse_pin_status(std::string_view s) { return to_py(claims::to_token(claims::parse_pin_status_lossy(s))); }

// Unreadable JSON gives False instead of an exception, unlike validate_memory_claim_v1.
PyObject* is_pinned_claim_json(std::string_view claim_json) { return to_py(claims::is_pinned_claim_json(claim_json)); }

// Both arguments are narrowed to 32-bit floats on conversion, so Python doubles are compared at
// float precision.
PyObject* cosine_similarity(Floats32 a, Floats32 b) { return to_py(search::cosine_similarity(a, b)); }

PyObject* pin_boost(std::string_view tier_json, std::int64_t now_unix, std::string_view config_json) {
    // The tier is read first, so its error wins when both are bad; the
    // configuration is checked even for the "none" tier.
    auto tier = claims::parse_pin_tier(tier_json);
    if (!tier) {
        to_pyerr(tier.error());
        return nullptr;
    }
    auto config = claims::parse_pin_config(config_json);
    if (!config) {
        to_pyerr(config.error());
        return nullptr;
    }
    // now_unix is used as given; a value outside signed 64 bits was already rejected with
    // OverflowError during argument conversion.
    return to_py(claims::pin_boost(*tier, now_unix, *config));
}

PyObject* default_pin_config() { return ret_json(claims::to_json(claims::default_pin_config())); }

PyObject* classify_pin_intent(std::string_view text) {
    auto intent = extraction::classify_pin_intent(text);
    // No pin gesture maps to None rather than to an empty string or an error.
    if (!intent) Py_RETURN_NONE;
    // The intent goes out as a JSON string, not a dict, so the caller decodes it.
    return to_py(extraction::to_json(*intent));
}

}  // namespace

// Each def pairs the signature Python shows with the C++ function, together with the help text
// after it.
std::vector<PyMethodDef> reranker_functions() {
    return {
        def<"rerank(query, query_embedding, candidates_json, top_k)", rerank>(
            "Rank candidate facts for a query by BM25 and cosine similarity fused with reciprocal rank fusion.\n\n"
            "candidates_json is a JSON array of {id, text, embedding, timestamp, source?}; returns the JSON array "
            "of the best top_k results {id, text, score, bm25_score, cosine_score, timestamp}. Source weights are "
            "not applied."),
        def<"rerank_with_config(query, query_embedding, candidates_json, top_k, apply_source_weights)",
            rerank_with_config>(
            "As rerank(), optionally multiplying each fused score by the candidate's provenance weight (then "
            "shown as source_weight when it is not 1.0)."),
        def<"source_weight(source)", source_weight>(
            "The provenance weight of a memory source text, parsed leniently (unknown text counts as "
            "user-inferred)."),
        def<"legacy_claim_fallback_weight()", legacy_claim_fallback_weight>(
            "The provenance weight of a candidate without a source (0.85)."),
        def<"validate_memory_claim_v1(claim_json)", validate_memory_claim_v1>(
            "Strictly validate a Memory Taxonomy v1 claim and return its canonical JSON."),
        def<"parse_memory_type_v1(s)", parse_memory_type_v1>(
            "Lenient memory type: trimmed and ASCII lower-cased; anything unknown is \"claim\"."),
        def<"parse_memory_source(s)", parse_memory_source>(
            "Lenient memory source: trimmed, ASCII lower-cased, spaces and underscores as hyphens; anything unknown is "
            "\"user-inferred\"."),
        def<"parse_pin_status(s)", parse_pin_status>(
            "Lenient pin status: \"pinned\" for the trimmed, ASCII lower-cased text pinned, else \"unpinned\"."),
        def<"is_pinned_claim_json(claim_json)", is_pinned_claim_json>(
            "Whether a v1 or compact claim is pinned; unreadable text is not pinned."),
        def<"cosine_similarity(a, b)", cosine_similarity>(
            "Cosine similarity of two vectors taken as 32-bit floats; 0.0 for different lengths, an empty first "
            "vector or a zero norm."),
        def<"pin_boost(tier_json, now_unix, config_json)", pin_boost>(
            "The rank multiplier of a pin tier at a Unix time under a pin configuration."),
        def<"default_pin_config()", default_pin_config>("The default pin configuration as JSON."),
        def<"classify_pin_intent(text)", classify_pin_intent>(
            "The pin gesture in a user utterance as JSON {\"kind\", \"matched_phrase\"} (kind soft, hard, unpin, "
            "tier_swap_to_hard or tier_swap_to_soft), or None when there is none."),
    };
}

}  // namespace kc::py
