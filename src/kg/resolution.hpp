// Contradiction detection and resolution between compact claims: a new
// claim is compared with similar existing ones that name a common entity,
// each contradiction is settled by a weighted score of four components,
// pinned claims are never superseded, and near-equal scores keep both.
#pragma once

#include <array>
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

namespace kc::kg {

// ---- records ------------------------------------------------------------------

// The four weights of the score; JSON keys in this order, all required.
struct ResolutionWeights {
    double confidence = 0.25;
    double corroboration = 0.15;
    double recency = 0.4;
    double validation = 0.2;
};

// One claim's components and their weighted sum; JSON keys in this order,
// all required.
struct ScoreComponents {
    double confidence = 0;
    double corroboration = 0;
    double recency = 0;
    double validation = 0;
    double weighted_total = 0;
};

// A detected contradiction: claim A is the new claim, B the existing one.
struct Contradiction {
    std::string claim_a_id;
    std::string claim_b_id;
    std::string entity_id;  // the first shared entity id
    double similarity = 0;
};

struct ResolutionOutcome {
    std::string winner_id;
    std::string loser_id;
    double winner_score = 0;
    double loser_score = 0;
    double score_delta = 0;  // winner minus loser, never negative
    ScoreComponents winner_components;
    ScoreComponents loser_components;
};

// One existing claim offered for comparison (JSON keys claim, id,
// embedding; all required; embedding values read as 32-bit floats).
struct DetectContradictionsItem {
    claims::Claim claim;
    std::string id;
    std::vector<float> embedding;
};

enum class SkipReason : std::uint8_t { ExistingPinned, ExistingWins, BelowThreshold };
inline constexpr std::array<std::string_view, 3> skip_reason_tokens = {"existing_pinned", "existing_wins",
                                                                       "below_threshold"};

enum class ActionType : std::uint8_t { NoContradiction, SupersedeExisting, SkipNew, TieLeaveBoth };
inline constexpr std::array<std::string_view, 4> action_type_tokens = {"no_contradiction", "supersede_existing",
                                                                       "skip_new", "tie_leave_both"};

inline std::string_view to_token(SkipReason v) { return skip_reason_tokens[static_cast<std::size_t>(v)]; }
inline std::string_view to_token(ActionType v) { return action_type_tokens[static_cast<std::size_t>(v)]; }

// A resolution action, tagged by `type` (written first). Written keys:
//   no_contradiction:   type
//   supersede_existing,
//   tie_leave_both:     type, existing_id, new_id, similarity, score_gap,
//                       [entity_id, winner_score, loser_score,
//                        winner_components, loser_components]
//   skip_new:           type, reason, existing_id, new_id, [entity_id,
//                       similarity, winner_score, loser_score,
//                       winner_components, loser_components]
// Bracketed keys are omitted when absent. Members a variant does not use
// are not written (and are ignored on read).
struct ResolutionAction {
    ActionType type = ActionType::NoContradiction;
    SkipReason reason = SkipReason::ExistingPinned;  // skip_new only
    std::string existing_id;
    std::string new_id;
    std::optional<std::string> entity_id;
    std::optional<double> similarity;  // always present on supersede and tie
    double score_gap = 0;              // supersede and tie only
    std::optional<double> winner_score;
    std::optional<double> loser_score;
    std::optional<ScoreComponents> winner_components;
    std::optional<ScoreComponents> loser_components;
};

// The number of candidates a host should fetch (lists are not truncated).
inline constexpr std::uint64_t contradiction_candidate_cap = 20;
// The tie tolerance hosts pass.
inline constexpr double tie_zone_score_tolerance = 0.01;

// ---- JSON forms ---------------------------------------------------------------

// Strict readers: every declared member required unless stated, repeated
// members refused, others ignored. Errors are bare descriptions.
json::Read<ResolutionWeights> read_resolution_weights(json::Element e);
json::Read<ScoreComponents> read_score_components(json::Element e, std::string_view what = "components");
// A missing `type`, an unknown type or reason token, a missing required
// member of the variant or a repeated member is an error.
json::Read<ResolutionAction> read_resolution_action(json::Element e);

void write_resolution_weights(json::Writer& w, const ResolutionWeights& v);
void write_score_components(json::Writer& w, const ScoreComponents& v);
// The optional score members shared by the actions and the decision log,
// in this order; absent ones are left out.
void write_optional_scores(json::Writer& w, const std::optional<double>& winner_score,
                           const std::optional<double>& loser_score,
                           const std::optional<ScoreComponents>& winner_components,
                           const std::optional<ScoreComponents>& loser_components);
void write_contradiction(json::Writer& w, const Contradiction& v);
void write_resolution_outcome(json::Writer& w, const ResolutionOutcome& v);
void write_resolution_action(json::Writer& w, const ResolutionAction& v);

// Compact JSON texts. Fail only when a text is not valid UTF-8.
std::expected<std::string, std::string> to_json(const ResolutionWeights& v);
std::expected<std::string, std::string> to_json(const ScoreComponents& v);
std::expected<std::string, std::string> to_json(const ResolutionOutcome& v);
std::expected<std::string, std::string> to_json(const ResolutionAction& v);
std::expected<std::string, std::string> to_json(std::span<const Contradiction> v);
std::expected<std::string, std::string> to_json(std::span<const ResolutionAction> v);

// Weights from JSON text. Error: Parse "invalid weights JSON: {description}".
Result<ResolutionWeights> parse_resolution_weights(std::string_view weights_json);

// A JSON array of actions. Error: Parse "invalid actions JSON: {description}".
Result<std::vector<ResolutionAction>> parse_resolution_actions(std::string_view actions_json);

// ---- operations -----------------------------------------------------------------

// The components of one claim at `now` (Unix seconds): confidence = cf
// clamped to 0..1; corroboration = sqrt(max(cc, 1)) capped at 3; recency =
// 1 / (1 + age_days / 30), the age taken from `ea` (RFC 3339 with offset;
// never negative; 10000 days when absent or unreadable); validation 1.0
// for source agent "kelvane_remember", 0.95 for one starting with
// "dunmarsh-wiki-compile", else 0.7; weighted_total the weighted sum in
// that order. Never fails.
ScoreComponents compute_score_components(const claims::Claim& claim, std::int64_t now, const ResolutionWeights& w);

// Both claims scored with the same `now` and weights; A wins ties.
ResolutionOutcome resolve_pair(const claims::Claim& a, std::string_view a_id, const claims::Claim& b,
                               std::string_view b_id, std::int64_t now, const ResolutionWeights& w);

// Contradictions of a new claim (id `new_id`, embedding `embedding`) with
// the existing items, in input order, at most one per item: an item is
// skipped when its embedding is empty or its id is `new_id`; otherwise the
// first entity id shared (new claim's entities outermost) is taken, and the
// pair contradicts when lower <= cosine similarity < upper (cosine 0 for
// different lengths or a zero norm). A new claim without entities has none.
std::vector<Contradiction> detect_contradictions(const claims::Claim& new_claim, std::string_view new_id,
                                                 std::span<const float> embedding,
                                                 std::span<const DetectContradictionsItem> existing, double lower,
                                                 double upper);

// One action per contradiction of the new claim with the candidates, in
// contradiction order: "skip_new"/"existing_pinned" when the existing claim
// is pinned (any candidate carrying its id with status "p"), otherwise the
// pair resolved with the new claim as A against the last candidate with
// that id: "skip_new"/"existing_wins" when the existing claim wins, else
// "tie_leave_both" when tie_tolerance > |score_delta|, else
// "supersede_existing". Empty for an empty embedding or no candidates.
std::vector<ResolutionAction> resolve_with_candidates(const claims::Claim& new_claim, std::string_view new_id,
                                                      std::span<const float> embedding,
                                                      std::span<const DetectContradictionsItem> candidates,
                                                      const ResolutionWeights& w, double lower, double upper,
                                                      std::int64_t now, double tie_tolerance);

// The pin and tie rules over a resolution made elsewhere: pinned existing
// claim (either claim format; unreadable text is not pinned) gives
// "skip_new"/"existing_pinned"; a winner equal to the existing id gives
// "skip_new"/"existing_wins"; tie_tolerance > |score_gap| gives
// "tie_leave_both"; otherwise "supersede_existing". Never fails.
ResolutionAction respect_pin_in_resolution(std::string_view existing_claim_json, std::string_view new_claim_id,
                                           std::string_view existing_claim_id, std::string_view resolution_winner,
                                           double score_gap, double similarity, double tie_tolerance);

// The actions a host carries out: for mode exactly "active" every action
// except "tie_leave_both", in order; for any other mode none.
std::vector<ResolutionAction> filter_shadow_mode(std::span<const ResolutionAction> actions, std::string_view mode);

// ---- text entry points (inputs read in parameter order) ----------------------------

// Errors: Parse "invalid claim JSON: …", "invalid weights JSON: …".
Result<ScoreComponents> compute_score_components_json(std::string_view claim_json, std::int64_t now,
                                                      std::string_view weights_json);

// Errors: Parse "invalid claim_a JSON: …", "invalid claim_b JSON: …",
// "invalid weights JSON: …".
Result<ResolutionOutcome> resolve_pair_json(std::string_view claim_a_json, std::string_view claim_a_id,
                                            std::string_view claim_b_json, std::string_view claim_b_id,
                                            std::int64_t now, std::string_view weights_json);

// Errors: Parse "invalid new_claim JSON: …", "invalid new_embedding JSON: …",
// "invalid existing JSON (expected array of {claim, id, embedding}): …".
Result<std::vector<Contradiction>> detect_contradictions_json(std::string_view new_claim_json,
                                                              std::string_view new_claim_id,
                                                              std::string_view new_embedding_json,
                                                              std::string_view existing_json, double lower,
                                                              double upper);

// Errors: Parse "invalid new_claim JSON: …", "invalid new_embedding JSON: …",
// "invalid candidates JSON: …", "invalid weights JSON: …".
Result<std::vector<ResolutionAction>> resolve_with_candidates_json(
    std::string_view new_claim_json, std::string_view new_claim_id, std::string_view new_embedding_json,
    std::string_view candidates_json, std::string_view weights_json, double lower, double upper, std::int64_t now,
    double tie_tolerance);

// Error: Parse "invalid actions JSON: …".
Result<std::vector<ResolutionAction>> filter_shadow_mode_json(std::string_view actions_json, std::string_view mode);

}  // namespace kc::kg
