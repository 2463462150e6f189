/*
 * Turns resolution actions into decision log entries, reads and writes those entries as JSON, and
 * searches a JSON Lines log backward for the supersede decision behind a pin.
 * build_decision_log_entries_json parses the actions and an id-to-text map of existing claims,
 * then build_decision_log_entries makes one entry per contradiction. Each entry becomes a line
 * through to_json and append_decision_entry. find_decision_for_pin and
 * find_loser_claim_in_decision_log share scan_back, which parses lines from the end and stops at
 * the first match, so the newest matching line wins. build_feedback_from_decision turns one stored
 * line back into a FeedbackEntry for the feedback log.
 */
#include "kg/decision_log.hpp"

#include "frame/text.hpp"
#include "kg/reading.hpp"

namespace kc::kg {

// Evaluates `expr` once into `var` in the caller's scope and returns its error unchanged when it
// fails; on success the caller reads the value through `*var`.
#define KC_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) return std::unexpected(std::move(var.error()))

json::Read<DecisionLogEntry> read_decision_log_entry(json::Element e) {
    // Members outside this list are ignored; the required members are then read one by one, and
    // the first missing or mistyped one ends the read with its error.
    KC_TRY(m, json::Members::collect(e,
                                     {"ts", "entity_id", "new_claim_id", "existing_claim_id", "similarity", "action",
                                      "reason", "winner_score", "loser_score", "winner_components",
                                      "loser_components", "loser_claim_json", "mode"},
                                     json::Unknown::Ignore, "decision"));
    DecisionLogEntry d;
    KC_TRY(ts, m->i64("ts"));
    d.ts = *ts;
    KC_TRY(entity_id, m->str("entity_id"));
    d.entity_id = std::string(*entity_id);
    KC_TRY(new_id, m->str("new_claim_id"));
    d.new_claim_id = std::string(*new_id);
    KC_TRY(existing_id, m->str("existing_claim_id"));
    d.existing_claim_id = std::string(*existing_id);
    KC_TRY(similarity, m->f64("similarity"));
    d.similarity = *similarity;
    KC_TRY(action, m->str("action"));
    d.action = std::string(*action);
    KC_TRY(reason, m->opt_str("reason"));
    // An absent reason leaves d.reason empty; write_decision_log_entry then omits the key, so
    // reading and writing agree on the shape.
    if (*reason) d.reason = std::string(**reason);
    KC_TRY(winner_score, m->opt_f64("winner_score"));
    d.winner_score = *winner_score;
    KC_TRY(loser_score, m->opt_f64("loser_score"));
    d.loser_score = *loser_score;
    // Both component records go through one loop; an absent member leaves its slot empty, and a
    // bad record fails with the member's name in front, e.g. "in `loser_components`: …".
    for (auto [name, slot] : {std::pair{"winner_components", &d.winner_components},
                              std::pair{"loser_components", &d.loser_components}}) {
        if (auto v = m->find_non_null(name)) {
            auto c = read_score_components(*v, name);
            if (!c) return json::read_error(cat("in `", name, "`: ", c.error()));
            *slot = *c;
        }
    }
    KC_TRY(loser_claim, m->opt_str("loser_claim_json"));
    if (*loser_claim) d.loser_claim_json = std::string(**loser_claim);
    KC_TRY(mode, m->str("mode"));
    d.mode = std::string(*mode);
    return d;
}

void write_decision_log_entry(json::Writer& w, const DecisionLogEntry& v) {
    w.begin_object();
    w.key("ts").integer(v.ts);
    w.key("entity_id").string(v.entity_id);
    w.key("new_claim_id").string(v.new_claim_id);
    w.key("existing_claim_id").string(v.existing_claim_id);
    w.key("similarity").number(v.similarity);
    w.key("action").string(v.action);
    // Each optional member is written only when it has a value, which is the shape
    // read_decision_log_entry accepts back.
    if (v.reason) w.key("reason").string(*v.reason);
    write_optional_scores(w, v.winner_score, v.loser_score, v.winner_components, v.loser_components);
    if (v.loser_claim_json) w.key("loser_claim_json").string(*v.loser_claim_json);
    w.key("mode").string(v.mode);
    w.end_object();
}

std::expected<std::string, std::string> to_json(const DecisionLogEntry& v) {
    json::Writer w;
    write_decision_log_entry(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(std::span<const DecisionLogEntry> v) {
    json::Writer w;
    w.begin_array();
    // An empty span gives an empty array; any error from finish is returned in place of the text.
    for (const DecisionLogEntry& e : v) write_decision_log_entry(w, e);
    w.end_array();
    return std::move(w).finish();
}

std::vector<DecisionLogEntry> build_decision_log_entries(
    std::span<const ResolutionAction> actions,
    const std::vector<std::pair<std::string_view, std::string_view>>& existing_claims, std::string_view mode,
    std::int64_t now) {
    // Only the exact text "shadow" turns on shadow mode; any other mode is just copied into each
    // entry.
    const bool shadow = mode == "shadow";
    std::vector<DecisionLogEntry> out;
    for (const ResolutionAction& a : actions) {
        // Entries exist only for contradictions, so the output can be shorter than `actions` but
        // keeps their order.
        if (a.type == ActionType::NoContradiction) continue;
        DecisionLogEntry d;
        d.ts = now;
        d.entity_id = a.entity_id.value_or("");
        d.new_claim_id = a.new_id;
        d.existing_claim_id = a.existing_id;
        d.similarity = a.similarity.value_or(0.0);
        switch (a.type) {
            case ActionType::SupersedeExisting:
                // In shadow mode a supersede and a skip both log action "shadow" and differ only
                // by reason; the two searches below match only "supersede_existing", so they never
                // find shadow lines.
                d.action = shadow ? "shadow" : "supersede_existing";
                d.reason = "new_wins";
                // The last value of a repeated key, as for any free object.
                for (auto it = existing_claims.rbegin(); it != existing_claims.rend(); ++it)
                    if (it->first == a.existing_id) {
                        // Copied into an owned string because the pair holds views; with no
                        // matching id, loser_claim_json stays absent.
                        d.loser_claim_json = std::string(it->second);
                        break;
                    }
                break;
            case ActionType::SkipNew:
                d.action = shadow ? "shadow" : "skip_new";
                d.reason = std::string(to_token(a.reason));
                break;
            case ActionType::TieLeaveBoth:
                // A tie logs the same action whether or not the mode is shadow.
                d.action = "tie_leave_both";
                d.reason = "tie_below_tolerance";
                break;
            // Already skipped by the `continue` above.
            case ActionType::NoContradiction: break;
        }
        d.winner_score = a.winner_score;
        d.loser_score = a.loser_score;
        d.winner_components = a.winner_components;
        d.loser_components = a.loser_components;
        d.mode = std::string(mode);
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::vector<DecisionLogEntry>> build_decision_log_entries_json(std::string_view actions_json,
                                                                      std::string_view /*new_claim_json*/,
                                                                      std::string_view existing_claims_json,
                                                                      std::string_view mode, std::int64_t now) {
    // The actions are read first, so bad actions JSON is reported even when the existing claims
    // are also bad.
    KC_TRY(actions, parse_resolution_actions(actions_json));
    json::Document doc;
    constexpr std::string_view prefix = "invalid existing_claims JSON: ";
    auto root = doc.parse(existing_claims_json);
    if (!root) return fail(Error::parse(cat(prefix, root.error())));
    auto object = json::as_object(*root, "existing_claims");
    if (!object) return fail(Error::parse(cat(prefix, object.error())));
    // Views taken from `doc` are used only until the build below returns, and the build copies
    // every text it keeps.
    std::vector<std::pair<std::string_view, std::string_view>> existing;
    for (auto field : *object) {
        auto text = json::as_string(field.value, field.key);
        if (!text) return fail(Error::parse(cat(prefix, text.error())));
        // Keys stay in document order, repeats included; the backward search in the build then
        // picks the last one.
        existing.emplace_back(field.key, *text);
    }
    return build_decision_log_entries(*actions, existing, mode, now);
}

std::string append_decision_entry(std::string_view existing_content, std::string_view entry_json) {
    return append_line(existing_content, entry_json);
}

namespace {

// Visits the non-empty lines from the last to the first that read as
// entries, until `match` accepts one; that entry, or nothing.
template <class Match>
std::optional<DecisionLogEntry> scan_back(std::string_view log, Match match) {
    // One document is reused for every line; each entry is read into owned strings before the next
    // parse.
    json::Document doc;
    std::size_t end = log.size();
    while (end > 0) {
        // Example: for "A\nB\n" the passes yield "" after the final line feed, then "B", then "A",
        // which has no line feed before it, so `end` becomes 0 and the loop ends.
        std::size_t newline = log.rfind('\n', end - 1);
        std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        std::string_view line = log.substr(start, end - start);
        end = newline == std::string_view::npos ? 0 : newline;
        if (line.empty()) continue;
        auto root = doc.parse(line);
        // A line that does not parse or does not read as an entry is skipped silently.
        if (!root) continue;
        auto entry = read_decision_log_entry(*root);
        if (entry && match(*entry)) return std::move(*entry);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DecisionLogEntry> find_decision_for_pin(std::string_view fact_id, std::string_view role,
                                                      std::string_view log_content) {
    const bool winner = role == "winner";
    // Any role other than exactly "winner" or "loser" finds nothing, without scanning.
    if (!winner && role != "loser") return std::nullopt;
    return scan_back(log_content, [&](const DecisionLogEntry& d) {
        // Entries lacking either component record are passed over, so any match is one
        // build_feedback_from_decision can turn into feedback.
        if (d.action != "supersede_existing" || !d.winner_components || !d.loser_components) return false;
        return (winner ? d.new_claim_id : d.existing_claim_id) == fact_id;
    });
}

std::optional<std::string> find_loser_claim_in_decision_log(std::string_view fact_id, std::string_view log_content) {
    auto found = scan_back(log_content, [&](const DecisionLogEntry& d) {
        // An empty stored text counts as no match, and the scan goes on to older lines.
        return d.action == "supersede_existing" && d.existing_claim_id == fact_id && d.loser_claim_json &&
               !d.loser_claim_json->empty();
    });
    if (!found) return std::nullopt;
    // The matcher has already required the text to be present.
    return std::move(*found->loser_claim_json);
}

std::optional<FeedbackEntry> build_feedback_from_decision(std::string_view decision_json, std::string_view action,
                                                          std::int64_t now) {
    json::Document doc;
    auto root = doc.parse(decision_json);
    if (!root) return std::nullopt;
    auto decision = read_decision_log_entry(*root);
    // Both component records are needed because a FeedbackEntry requires them.
    if (!decision || !decision->winner_components || !decision->loser_components) return std::nullopt;
    FeedbackEntry f;
    // Claim A is the existing claim, the loser of a supersede, and claim B is the new winner,
    // hence formula_winner B. feedback_to_counterexample then treats pin_a as keeping the loser:
    // "pin_loser" yields a counterexample, while "unpin_winner" gives pin_b, which agrees with the
    // formula and yields none.
    if (action == "pin_loser")
        f.user_decision = UserDecision::PinA;
    else if (action == "unpin_winner")
        f.user_decision = UserDecision::PinB;
    else
        return std::nullopt;
    f.ts = now;
    f.claim_a_id = decision->existing_claim_id;
    f.claim_b_id = decision->new_claim_id;
    f.formula_winner = FormulaWinner::B;
    f.winner_components = *decision->winner_components;
    f.loser_components = *decision->loser_components;
    return f;
}

#undef KC_TRY

}  // namespace kc::kg
