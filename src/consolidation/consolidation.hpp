// Consolidation of stored facts: near-duplicate look-ups for a new fact,
// greedy clustering of candidate facts with one representative kept per
// cluster, and the supersession rule. Every comparison is the cosine
// similarity of the host-supplied embeddings (32-bit values, 64-bit
// arithmetic, sums in index order: search::cosine_similarity); texts are
// never compared. A similarity s matches a threshold t when t <= s, so NaN
// never matches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"

namespace kc::consolidation {

// ---- records ------------------------------------------------------------------

// A stored fact to compare against. JSON members id, embedding (numbers,
// narrowed to 32-bit floats), both required; others ignored.
struct ExistingFactEntry {
    std::string id;
    std::vector<float> embedding;
};

// A fact taking part in clustering. JSON members id, text, embedding,
// importance, decay_score, created_at (signed 64-bit) required; version
// (unsigned 32-bit) optional, null meaning absent; others ignored.
struct ConsolidationCandidate {
    std::string id;
    std::string text;
    std::vector<float> embedding;
    double importance = 0;
    double decay_score = 0;
    std::int64_t created_at = 0;
    std::optional<std::uint32_t> version;
};

// One cluster: the id of the member kept, then the ids of the other
// members in member order (members sharing the representative's id left
// out). JSON members in that order.
struct ConsolidationCluster {
    std::string representative;
    std::vector<std::string> duplicates;
};

// The best match of find_best_near_duplicate; JSON {"fact_id":…,"similarity":…}.
struct NearDuplicate {
    std::string fact_id;
    double similarity = 0;
};

// ---- readers (descriptions only; callers add their prefix) ----------------

// A JSON array of numbers, each narrowed to a 32-bit float.
json::Read<std::vector<float>> read_embedding(std::string_view text);
// A JSON array of ExistingFactEntry.
json::Read<std::vector<ExistingFactEntry>> read_existing_facts(std::string_view text);
// A JSON array of ConsolidationCandidate.
json::Read<std::vector<ConsolidationCandidate>> read_candidates(std::string_view text);

// ---- operations on records ----------------------------------------------------

// Index of the first entry, in order, whose similarity with `embedding`
// matches `threshold`; nothing when none does.
std::optional<std::size_t> first_near_duplicate(std::span<const float> embedding,
                                                std::span<const ExistingFactEntry> existing, double threshold);

// The matching entry of highest similarity; among equal similarities the
// earliest. Nothing when no entry matches.
std::optional<NearDuplicate> best_near_duplicate(std::span<const float> embedding,
                                                 std::span<const ExistingFactEntry> existing, double threshold);

// Greedy single pass: each candidate, in input order, joins the first
// cluster (in creation order) whose seed (the candidate that opened it) it
// matches, else opens a new one; only seeds are compared. The
// representative of each cluster is its first member, replaced by each
// later member that has a larger decay_score, or an equal decay_score and
// a larger created_at, or both equal and a longer text in bytes (NaN
// decay_scores never replace). Every cluster is returned, in creation
// order; no candidates give no clusters.
std::vector<ConsolidationCluster> cluster_facts(std::span<const ConsolidationCandidate> candidates, double threshold);

// True when new_importance >= existing_importance (a tie favours the new
// fact); false when either is NaN.
bool should_supersede(double new_importance, double existing_importance);

namespace consolidation_internal {

// cluster_facts with the dot products forced onto the portable loop instead
// of the widest one this CPU runs; the results are identical.
std::vector<ConsolidationCluster> cluster_facts_portable(std::span<const ConsolidationCandidate> candidates,
                                                         double threshold);

}  // namespace consolidation_internal

// ---- JSON entry points --------------------------------------------------------

// The id of the first near duplicate, or nothing.
// Error: Parse "Invalid JSON: {description}" for unreadable `existing_json`.
Result<std::optional<std::string>> find_near_duplicate(std::span<const float> new_embedding,
                                                       std::string_view existing_json, double threshold);

// The compact JSON of the best near duplicate, or nothing.
// Errors (Parse, in this order of checking): "Invalid new_embedding JSON:
// {description}", "Invalid existing JSON: {description}",
// "Serialization error: {description}".
Result<std::optional<std::string>> find_best_near_duplicate(std::string_view new_embedding_json,
                                                            std::string_view existing_json, double threshold);

// The compact JSON array of the clusters of a candidate array ("[]" for
// none). Errors (Parse): "Invalid candidates JSON: {description}",
// "Serialization error: {description}".
Result<std::string> cluster_facts(std::string_view candidates_json, double threshold);

// Compact JSON texts of the results; fail only on text that is not UTF-8.
std::expected<std::string, std::string> to_json(const NearDuplicate& best);
std::expected<std::string, std::string> to_json(std::span<const ConsolidationCluster> clusters);

}  // namespace kc::consolidation
