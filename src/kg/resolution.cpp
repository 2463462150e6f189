/*
 * Reads and writes the contradiction-resolution records as JSON, scores claims and turns
 * contradictions into resolution actions. Text entry points parse their inputs in parameter order
 * and then call the pure operations, so the first bad input decides the error.
 * `detect_contradictions` pairs the new claim with existing items that share an entity and fall in
 * a similarity band. `resolve_with_candidates` builds on it: for each contradiction it either
 * skips a pinned claim or scores both claims with `resolve_pair` and picks skip, tie or supersede.
 * The writers mirror the readers key for key, so a written action reads back as the same variant.
 */
#include "kg/resolution.hpp"

#include <cmath>
#include <unordered_map>

#include "claims/pins.hpp"
#include "frame/clock.hpp"
#include "frame/numeric.hpp"
#include "frame/text.hpp"
#include "kg/reading.hpp"
#include "search/reranker.hpp"

namespace kc::kg {

// Declares `var` and returns its error at once; each use therefore needs a fresh name in its
// scope. The error is moved into `std::unexpected`, so it works in functions returning either
// `json::Read` or `Result` when the error converts.
#define KC_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) return std::unexpected(std::move(var.error()))

// ---- reading ------------------------------------------------------------------------

json::Read<ResolutionWeights> read_resolution_weights(json::Element e) {
    // Unknown members are ignored but declared ones are collected, so a repeated declared key
    // fails here before any value is read.
    KC_TRY(m, json::Members::collect(e, {"confidence", "corroboration", "recency", "validation"},
                                     json::Unknown::Ignore, "weights"));
    ResolutionWeights w;
    // Members are read in declaration order, so when several are missing or mistyped the error
    // names `confidence` first.
    KC_TRY(confidence, m->f64("confidence"));
    KC_TRY(corroboration, m->f64("corroboration"));
    KC_TRY(recency, m->f64("recency"));
    KC_TRY(validation, m->f64("validation"));
    w.confidence = *confidence;
    w.corroboration = *corroboration;
    w.recency = *recency;
    w.validation = *validation;
    return w;
}

// `what` names the object in collection errors; the optional readers pass the member name, such as
// "winner_components".
json::Read<ScoreComponents> read_score_components(json::Element e, std::string_view what) {
    KC_TRY(m, json::Members::collect(e, {"confidence", "corroboration", "recency", "validation", "weighted_total"},
                                     json::Unknown::Ignore, what));
    ScoreComponents c;
    KC_TRY(confidence, m->f64("confidence"));
    KC_TRY(corroboration, m->f64("corroboration"));
    KC_TRY(recency, m->f64("recency"));
    KC_TRY(validation, m->f64("validation"));
    KC_TRY(total, m->f64("weighted_total"));
    c.confidence = *confidence;
    c.corroboration = *corroboration;
    c.recency = *recency;
    c.validation = *validation;
    c.weighted_total = *total;
    return c;
}

namespace {

// A member that is absent or JSON null gives an empty optional rather than an error; only a
// present, non-null value must be a full components object, and its fault is prefixed like "in
// `winner_components`: …".
json::Read<std::optional<ScoreComponents>> optional_components(const json::Members& m, std::string_view name) {
    auto v = m.find_non_null(name);
    if (!v) return std::optional<ScoreComponents>();
    auto c = read_score_components(*v, name);
    if (!c) return json::read_error(cat("in `", name, "`: ", c.error()));
    return std::optional<ScoreComponents>(*c);
}

// The members every variant after `type` may carry as optional extras.
json::Read<Unit> read_optional_extras(const json::Members& m, ResolutionAction& a) {
    // The optional string view is copied into an owned string because the action outlives the
    // parsed document.
    KC_TRY(entity_id, m.opt_str("entity_id"));
    if (*entity_id) a.entity_id = std::string(**entity_id);
    KC_TRY(winner_score, m.opt_f64("winner_score"));
    a.winner_score = *winner_score;
    KC_TRY(loser_score, m.opt_f64("loser_score"));
    a.loser_score = *loser_score;
    KC_TRY(winner_components, optional_components(m, "winner_components"));
    a.winner_components = *winner_components;
    KC_TRY(loser_components, optional_components(m, "loser_components"));
    a.loser_components = *loser_components;
    return Unit{};
}

// Both ids are required on every variant that calls this, and `existing_id` is checked first.
json::Read<Unit> read_ids(const json::Members& m, ResolutionAction& a) {
    KC_TRY(existing_id, m.str("existing_id"));
    a.existing_id = std::string(*existing_id);
    KC_TRY(new_id, m.str("new_id"));
    a.new_id = std::string(*new_id);
    return Unit{};
}

// A JSON array of numbers as 32-bit floats.
json::Read<std::vector<float>> read_f32_array(json::Element e, std::string_view what) {
    KC_TRY(list, json::as_array(e, what));
    // The reader's size is capped at 2^24 - 1: only a hint for the room.
    std::vector<float> out;
    out.reserve(list->size());
    for (json::Element v : *list) {
        KC_TRY(x, json::as_f64(v, what));
        // Each value is read as a double and narrowed, so an element that is not a number fails
        // the whole array with `what` as its label.
        out.push_back(narrow_to_float(*x));
    }
    return out;
}

// The claim's own reader errors are wrapped as "in `claim`: …", so through `parse_items` a bad
// third item reads "in element 2: in `claim`: …" after the caller's prefix.
json::Read<DetectContradictionsItem> read_item(json::Element e) {
    KC_TRY(m, json::Members::collect(e, {"claim", "id", "embedding"}, json::Unknown::Ignore, "item"));
    DetectContradictionsItem item;
    KC_TRY(claim_elem, m->require("claim"));
    auto claim = claims::read_claim(*claim_elem);
    if (!claim) return json::read_error(cat("in `claim`: ", claim.error()));
    item.claim = std::move(*claim);
    KC_TRY(id, m->str("id"));
    item.id = std::string(*id);
    KC_TRY(embedding_elem, m->require("embedding"));
    // An empty array is accepted here; callers decide what an empty embedding means.
    KC_TRY(embedding, read_f32_array(*embedding_elem, "embedding"));
    item.embedding = std::move(*embedding);
    return item;
}

// Wraps every item error twice: first with the element index by `read_list`, then with `prefix` by
// `parse_with`.
Result<std::vector<DetectContradictionsItem>> parse_items(std::string_view text, std::string_view prefix) {
    return parse_with<std::vector<DetectContradictionsItem>>(text, prefix, [](json::Element e) {
        return read_list<DetectContradictionsItem>(e, "items", read_item);
    });
}

Result<std::vector<float>> parse_embedding(std::string_view text) {
    return parse_with<std::vector<float>>(text, "invalid new_embedding JSON: ", [](json::Element e) {
        return read_f32_array(e, "embedding");
    });
}

Result<claims::Claim> parse_claim_as(std::string_view text, std::string_view prefix) {
    return parse_with<claims::Claim>(text, prefix, [](json::Element e) { return claims::read_claim(e); });
}

}  // namespace

json::Read<ResolutionAction> read_resolution_action(json::Element e) {
    // A first pass collects only `type`, so the variant is known before the member set that goes
    // with it is chosen; the object is collected again per variant below.
    KC_TRY(head, json::Members::collect(e, {"type"}, json::Unknown::Ignore, "action"));
    KC_TRY(type_elem, head->require("type"));
    KC_TRY(type, claims::read_token(*type_elem, "type", action_type_tokens));
    ResolutionAction a;
    // The token's index becomes the enum value, so `action_type_tokens` must stay in the same
    // order as `ActionType`.
    a.type = static_cast<ActionType>(*type);
    switch (a.type) {
        // No further members are read, so anything else in a no-contradiction object is dropped.
        case ActionType::NoContradiction: return a;
        case ActionType::SkipNew: {
            KC_TRY(m, json::Members::collect(e,
                                             {"type", "reason", "existing_id", "new_id", "entity_id", "similarity",
                                              "winner_score", "loser_score", "winner_components",
                                              "loser_components"},
                                             json::Unknown::Ignore, "action"));
            KC_TRY(reason_elem, m->require("reason"));
            KC_TRY(reason, claims::read_token(*reason_elem, "reason", skip_reason_tokens));
            a.reason = static_cast<SkipReason>(*reason);
            KC_TRY(ids, read_ids(*m, a));
            // Unlike the supersede and tie variants, similarity is optional on skip_new, matching
            // the writer, which omits it when absent.
            KC_TRY(similarity, m->opt_f64("similarity"));
            a.similarity = *similarity;
            KC_TRY(extras, read_optional_extras(*m, a));
            return a;
        }
        case ActionType::SupersedeExisting:
        case ActionType::TieLeaveBoth: {
            KC_TRY(m, json::Members::collect(e,
                                             {"type", "existing_id", "new_id", "similarity", "score_gap",
                                              "entity_id", "winner_score", "loser_score", "winner_components",
                                              "loser_components"},
                                             json::Unknown::Ignore, "action"));
            KC_TRY(ids, read_ids(*m, a));
            // Similarity and score gap are required here because the writer always emits both for
            // these two variants.
            KC_TRY(similarity, m->f64("similarity"));
            a.similarity = *similarity;
            KC_TRY(score_gap, m->f64("score_gap"));
            a.score_gap = *score_gap;
            KC_TRY(extras, read_optional_extras(*m, a));
            return a;
        }
    }
    // Reached only if `type` holds a value outside the enumerators.
    return a;
}

Result<ResolutionWeights> parse_resolution_weights(std::string_view weights_json) {
    return parse_with<ResolutionWeights>(weights_json, "invalid weights JSON: ", read_resolution_weights);
}

Result<std::vector<ResolutionAction>> parse_resolution_actions(std::string_view actions_json) {
    // A top-level value that is not an array, or any bad element, fails the whole list; no partial
    // list is returned.
    return parse_with<std::vector<ResolutionAction>>(actions_json, "invalid actions JSON: ", [](json::Element e) {
        return read_list<ResolutionAction>(e, "actions", read_resolution_action);
    });
}

// ---- writing ------------------------------------------------------------------------

void write_resolution_weights(json::Writer& w, const ResolutionWeights& v) {
    // Keys are written in the same order the header declares and the reader collects.
    w.begin_object();
    w.key("confidence").number(v.confidence);
    w.key("corroboration").number(v.corroboration);
    w.key("recency").number(v.recency);
    w.key("validation").number(v.validation);
    w.end_object();
}

void write_score_components(json::Writer& w, const ScoreComponents& v) {
    w.begin_object();
    w.key("confidence").number(v.confidence);
    w.key("corroboration").number(v.corroboration);
    w.key("recency").number(v.recency);
    w.key("validation").number(v.validation);
    w.key("weighted_total").number(v.weighted_total);
    w.end_object();
}

void write_contradiction(json::Writer& w, const Contradiction& v) {
    w.begin_object();
    w.key("claim_a_id").string(v.claim_a_id);
    w.key("claim_b_id").string(v.claim_b_id);
    w.key("entity_id").string(v.entity_id);
    w.key("similarity").number(v.similarity);
    w.end_object();
}

// Both component objects are always written, unlike on actions, where scores are optional.
void write_resolution_outcome(json::Writer& w, const ResolutionOutcome& v) {
    w.begin_object();
    w.key("winner_id").string(v.winner_id);
    w.key("loser_id").string(v.loser_id);
    w.key("winner_score").number(v.winner_score);
    w.key("loser_score").number(v.loser_score);
    w.key("score_delta").number(v.score_delta);
    w.key("winner_components");
    write_score_components(w, v.winner_components);
    w.key("loser_components");
    write_score_components(w, v.loser_components);
    w.end_object();
}

// Each member is written only when engaged, so a pinned skip without scores gets none of these
// four keys.
void write_optional_scores(json::Writer& w, const std::optional<double>& winner_score,
                           const std::optional<double>& loser_score,
                           const std::optional<ScoreComponents>& winner_components,
                           const std::optional<ScoreComponents>& loser_components) {
    if (winner_score) w.key("winner_score").number(*winner_score);
    if (loser_score) w.key("loser_score").number(*loser_score);
    if (winner_components) {
        w.key("winner_components");
        write_score_components(w, *winner_components);
    }
    if (loser_components) {
        w.key("loser_components");
        write_score_components(w, *loser_components);
    }
}

namespace {

void write_scores(json::Writer& w, const ResolutionAction& v) {
    write_optional_scores(w, v.winner_score, v.loser_score, v.winner_components, v.loser_components);
}

// `finish` can fail, and that failure is passed through unchanged as the whole list's result.
template <class T, class WriteOne>
std::expected<std::string, std::string> list_to_json(std::span<const T> items, WriteOne write) {
    json::Writer w;
    w.begin_array();
    for (const T& item : items) write(w, item);
    w.end_array();
    return std::move(w).finish();
}

}  // namespace

void write_resolution_action(json::Writer& w, const ResolutionAction& v) {
    w.begin_object();
    // The type token is written first, so a reader that checks `type` before the rest sees it at
    // the front.
    w.key("type").string(to_token(v.type));
    switch (v.type) {
        case ActionType::NoContradiction: break;
        case ActionType::SkipNew:
            // Skip actions write `reason` before the ids, and `similarity` only when present.
            w.key("reason").string(to_token(v.reason));
            w.key("existing_id").string(v.existing_id);
            w.key("new_id").string(v.new_id);
            if (v.entity_id) w.key("entity_id").string(*v.entity_id);
            if (v.similarity) w.key("similarity").number(*v.similarity);
            write_scores(w, v);
            break;
        case ActionType::SupersedeExisting:
        case ActionType::TieLeaveBoth:
            w.key("existing_id").string(v.existing_id);
            w.key("new_id").string(v.new_id);
            // An absent similarity is written as 0 so that the reader, which requires `similarity`
            // for these variants, still accepts the output.
            w.key("similarity").number(v.similarity.value_or(0.0));
            w.key("score_gap").number(v.score_gap);
            if (v.entity_id) w.key("entity_id").string(*v.entity_id);
            write_scores(w, v);
            break;
    }
    w.end_object();
}

std::expected<std::string, std::string> to_json(const ResolutionWeights& v) {
    json::Writer w;
    write_resolution_weights(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const ScoreComponents& v) {
    json::Writer w;
    write_score_components(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const ResolutionOutcome& v) {
    json::Writer w;
    write_resolution_outcome(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const ResolutionAction& v) {
    json::Writer w;
    write_resolution_action(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(std::span<const Contradiction> v) {
    return list_to_json(v, write_contradiction);
}

std::expected<std::string, std::string> to_json(std::span<const ResolutionAction> v) {
    return list_to_json(v, write_resolution_action);
}

// ---- operations -----------------------------------------------------------------

ScoreComponents compute_score_components(const claims::Claim& claim, std::int64_t now, const ResolutionWeights& w) {
    ScoreComponents c;
    // Clamps cf to 0..1: a cf of 1.2 gives 1.0 and -0.3 gives 0.0.
    c.confidence = claim.cf < 0.0 ? 0.0 : (claim.cf > 1.0 ? 1.0 : claim.cf);
    // A count below 1 counts as 1, so cc 0 gives 1.0, cc 4 gives 2.0 and cc 16 gives 4.0, which
    // the next line caps at 3.0; this component therefore lies in 1..3, and the weighted total can
    // exceed 1.
    c.corroboration = std::sqrt(static_cast<double>(claim.cc < 1 ? 1 : claim.cc));
    if (c.corroboration > 3.0) c.corroboration = 3.0;

    // A claim without a readable extraction time counts as very old.
    double age_days = 10000.0;
    if (claim.ea) {
        // An `ea` that does not parse leaves the 10000-day default, the same as an absent one.
        if (auto at = parse_rfc3339(*claim.ea)) age_days = elapsed_days(now, at->utc.seconds);
    }
    // Halves at 30 days: age 0 gives 1.0, age 30 gives 0.5, and the 10000-day default gives about
    // 0.003.
    c.recency = 1.0 / (1.0 + age_days / 30.0);

    // The source agent is matched exactly first, then by prefix; any other agent, including an
    // empty one, gets 0.7.
    if (claim.sa == "kelvane_remember")
        c.validation = 1.0;
    else if (claim.sa.starts_with("dunmarsh-wiki-compile"))
        c.validation = 0.95;
    else
        c.validation = 0.7;

    // With the default weights, components 0.8, 2, 0.5 and 0.7 give 0.2 + 0.3 + 0.2 + 0.14 = 0.84.
    c.weighted_total = w.confidence * c.confidence + w.corroboration * c.corroboration + w.recency * c.recency +
                       w.validation * c.validation;
    return c;
}

ResolutionOutcome resolve_pair(const claims::Claim& a, std::string_view a_id, const claims::Claim& b,
                               std::string_view b_id, std::int64_t now, const ResolutionWeights& w) {
    ScoreComponents ca = compute_score_components(a, now, w);
    ScoreComponents cb = compute_score_components(b, now, w);
    // `>=` lets A win equal totals, which keeps `score_delta` at zero or above.
    const bool a_wins = ca.weighted_total >= cb.weighted_total;
    ResolutionOutcome o;
    o.winner_id = std::string(a_wins ? a_id : b_id);
    o.loser_id = std::string(a_wins ? b_id : a_id);
    o.winner_components = a_wins ? ca : cb;
    o.loser_components = a_wins ? cb : ca;
    o.winner_score = o.winner_components.weighted_total;
    o.loser_score = o.loser_components.weighted_total;
    o.score_delta = o.winner_score - o.loser_score;
    return o;
}

namespace {

// Ids are derived from each entity reference's `n` in order; duplicate names give duplicate ids.
std::vector<std::string> entity_ids(const claims::Claim& claim) {
    std::vector<std::string> ids;
    ids.reserve(claim.e.size());
    for (const claims::EntityRef& ref : claim.e) ids.push_back(claims::deterministic_entity_id(ref.n));
    return ids;
}

}  // namespace

std::vector<Contradiction> detect_contradictions(const claims::Claim& new_claim, std::string_view new_id,
                                                 std::span<const float> embedding,
                                                 std::span<const DetectContradictionsItem> existing, double lower,
                                                 double upper) {
    std::vector<Contradiction> out;
    // Without entities nothing can be shared, so this returns before the loop.
    if (new_claim.e.empty()) return out;
    const std::vector<std::string> new_ids = entity_ids(new_claim);
    // The first shared id, taking the new claim's ids in order, is the shared
    // one that comes first among them: one pass over an item's ids finds it,
    // however many entities the two claims have.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(new_ids.size());
    // Keys are views into `new_ids`, which outlives the map; `emplace` keeps the first index when
    // an id repeats.
    for (std::size_t k = 0; k < new_ids.size(); ++k) position.emplace(new_ids[k], k);
    for (const DetectContradictionsItem& item : existing) {
        // An item with the new claim's own id is skipped, so a claim never contradicts itself even
        // when it is also listed among the existing items.
        if (item.embedding.empty() || item.id == new_id) continue;
        // `new_ids.size()` is the "no shared entity" sentinel. With new ids [x, y, z] and item ids
        // [z, y], the loop lowers `first` to 2 and then to 1, so the pair is reported under y.
        std::size_t first = new_ids.size();
        for (const std::string& other : entity_ids(item.claim)) {
            auto at = position.find(other);
            if (at != position.end() && at->second < first) first = at->second;
        }
        if (first == new_ids.size()) continue;
        const double similarity = search::cosine_similarity(embedding, item.embedding);
        // The band is half-open: a similarity equal to `upper` is not a contradiction, but one
        // equal to `lower` is.
        if (lower <= similarity && similarity < upper)
            out.push_back(Contradiction{std::string(new_id), item.id, new_ids[first], similarity});
    }
    return out;
}

std::vector<ResolutionAction> resolve_with_candidates(const claims::Claim& new_claim, std::string_view new_id,
                                                      std::span<const float> embedding,
                                                      std::span<const DetectContradictionsItem> candidates,
                                                      const ResolutionWeights& w, double lower, double upper,
                                                      std::int64_t now, double tie_tolerance) {
    std::vector<ResolutionAction> actions;
    // An empty embedding returns early here, whereas `detect_contradictions` itself would still
    // score it.
    if (embedding.empty() || candidates.empty()) return actions;
    const std::vector<Contradiction> found_all =
        detect_contradictions(new_claim, new_id, embedding, candidates, lower, upper);
    if (found_all.empty()) return actions;
    // With repeated ids the last copy is the one resolved against, but a
    // claim pinned in any copy is never superseded through another. Each id's
    // copies are looked at once, not once per contradiction.
    struct Copies {
        const DetectContradictionsItem* last = nullptr;
        bool pinned = false;
    };
    // Keys are views into the candidates' ids, so `candidates` must outlive the map; `operator[]`
    // creates an empty entry on first sight of an id.
    std::unordered_map<std::string_view, Copies> copies;
    copies.reserve(candidates.size());
    for (const DetectContradictionsItem& item : candidates) {
        Copies& c = copies[item.id];
        c.last = &item;
        // Pinned status is OR-ed across copies, so one pinned copy among several with the same id
        // is enough.
        c.pinned = c.pinned || item.claim.st == claims::ClaimStatus::Pinned;
    }
    for (const Contradiction& found : found_all) {
        const auto at = copies.find(found.claim_b_id);
        if (at == copies.end()) continue;  // cannot happen: every contradiction names a candidate
        const DetectContradictionsItem* existing = at->second.last;
        const bool pinned = at->second.pinned;

        ResolutionAction a;
        a.existing_id = found.claim_b_id;
        a.new_id = std::string(new_id);
        a.entity_id = found.entity_id;
        a.similarity = found.similarity;
        // A pinned existing claim is skipped without scoring, so these actions carry similarity
        // and entity but no scores or gap.
        if (pinned) {
            a.type = ActionType::SkipNew;
            a.reason = SkipReason::ExistingPinned;
            actions.push_back(std::move(a));
            continue;
        }
        // The new claim is passed as A, so an exact tie in totals goes to the new claim.
        ResolutionOutcome o = resolve_pair(new_claim, new_id, existing->claim, existing->id, now, w);
        a.winner_score = o.winner_score;
        a.loser_score = o.loser_score;
        a.winner_components = o.winner_components;
        a.loser_components = o.loser_components;
        // When the existing claim wins, the result is skip_new however small the margin; the tie
        // check is made only when the new claim wins.
        if (o.winner_id != new_id) {
            a.type = ActionType::SkipNew;
            a.reason = SkipReason::ExistingWins;
        } else {
            // With tolerance 0.01, a delta of 0.005 gives a tie and a delta of exactly 0.01 gives
            // supersede, because the comparison is strict.
            a.type = tie_tolerance > std::fabs(o.score_delta) ? ActionType::TieLeaveBoth
                                                               : ActionType::SupersedeExisting;
            a.score_gap = o.score_delta;
        }
        actions.push_back(std::move(a));
    }
    return actions;
}

ResolutionAction respect_pin_in_resolution(std::string_view existing_claim_json, std::string_view new_claim_id,
                                           std::string_view existing_claim_id, std::string_view resolution_winner,
                                           double score_gap, double similarity, double tie_tolerance) {
    ResolutionAction a;
    a.existing_id = std::string(existing_claim_id);
    a.new_id = std::string(new_claim_id);
    // The pin check comes first, so a pinned existing claim is skipped even when the given winner
    // is the new claim.
    if (claims::is_pinned_claim_json(existing_claim_json)) {
        a.type = ActionType::SkipNew;
        a.reason = SkipReason::ExistingPinned;
    } else if (resolution_winner == existing_claim_id) {
        a.type = ActionType::SkipNew;
        a.reason = SkipReason::ExistingWins;
    } else {
        a.type = tie_tolerance > std::fabs(score_gap) ? ActionType::TieLeaveBoth : ActionType::SupersedeExisting;
        // Similarity and gap are set only on this branch; the skip actions leave them empty or
        // zero, and the writer omits them for skip_new.
        a.similarity = similarity;
        a.score_gap = score_gap;
    }
    return a;
}

std::vector<ResolutionAction> filter_shadow_mode(std::span<const ResolutionAction> actions, std::string_view mode) {
    std::vector<ResolutionAction> out;
    // Only the exact, case-sensitive string "active" passes; any other mode, including an empty
    // one, yields no actions.
    if (mode != "active") return out;
    for (const ResolutionAction& a : actions)
        if (a.type != ActionType::TieLeaveBoth) out.push_back(a);
    return out;
}

// ---- text entry points ------------------------------------------------------------

Result<ScoreComponents> compute_score_components_json(std::string_view claim_json, std::int64_t now,
                                                      std::string_view weights_json) {
    // The claim is parsed before the weights, so when both are bad only the claim error is
    // returned.
    KC_TRY(claim, parse_claim_as(claim_json, "invalid claim JSON: "));
    KC_TRY(weights, parse_resolution_weights(weights_json));
    return compute_score_components(*claim, now, *weights);
}

Result<ResolutionOutcome> resolve_pair_json(std::string_view claim_a_json, std::string_view claim_a_id,
                                            std::string_view claim_b_json, std::string_view claim_b_id,
                                            std::int64_t now, std::string_view weights_json) {
    // Claim A is parsed first, then claim B, then the weights; the first failure is returned and
    // the rest are not read.
    KC_TRY(a, parse_claim_as(claim_a_json, "invalid claim_a JSON: "));
    KC_TRY(b, parse_claim_as(claim_b_json, "invalid claim_b JSON: "));
    KC_TRY(weights, parse_resolution_weights(weights_json));
    return resolve_pair(*a, claim_a_id, *b, claim_b_id, now, *weights);
}

Result<std::vector<Contradiction>> detect_contradictions_json(std::string_view new_claim_json,
                                                              std::string_view new_claim_id,
                                                              std::string_view new_embedding_json,
                                                              std::string_view existing_json, double lower,
                                                              double upper) {
    KC_TRY(claim, parse_claim_as(new_claim_json, "invalid new_claim JSON: "));
    KC_TRY(embedding, parse_embedding(new_embedding_json));
    // Existing items are read only after the new claim and embedding parse; an item error reads
    // like "…): in element 0: in `embedding`: …".
    KC_TRY(existing,
           parse_items(existing_json, "invalid existing JSON (expected array of {claim, id, embedding}): "));
    return detect_contradictions(*claim, new_claim_id, *embedding, *existing, lower, upper);
}

Result<std::vector<ResolutionAction>> resolve_with_candidates_json(
    std::string_view new_claim_json, std::string_view new_claim_id, std::string_view new_embedding_json,
    std::string_view candidates_json, std::string_view weights_json, double lower, double upper, std::int64_t now,
    double tie_tolerance) {
    KC_TRY(claim, parse_claim_as(new_claim_json, "invalid new_claim JSON: "));
    KC_TRY(embedding, parse_embedding(new_embedding_json));
    // The candidate texts share the item reader with the existing items of
    // `detect_contradictions_json`, but take a shorter prefix.
    KC_TRY(candidates, parse_items(candidates_json, "invalid candidates JSON: "));
    KC_TRY(weights, parse_resolution_weights(weights_json));
    return resolve_with_candidates(*claim, new_claim_id, *embedding, *candidates, *weights, lower, upper, now,
                                   tie_tolerance);
}

Result<std::vector<ResolutionAction>> filter_shadow_mode_json(std::string_view actions_json, std::string_view mode) {
    // Every action must read back as a valid variant before filtering, so one bad action fails the
    // whole call even when mode is not "active".
    KC_TRY(actions, parse_resolution_actions(actions_json));
    return filter_shadow_mode(*actions, mode);
}

#undef KC_TRY

}  // namespace kc::kg
