// The decision log: one JSON line per resolution decision, kept by the
// host as an audit trail, as the store of superseded claims, and as the
// link from a later pin or unpin back to the decision it contradicts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"
#include "kg/feedback.hpp"
#include "kg/resolution.hpp"

namespace kc::kg {

// One log line; JSON keys in this order. Optional members are omitted when
// absent; the others are required on read.
struct DecisionLogEntry {
    std::int64_t ts = 0;
    std::string entity_id;  // empty when the action had none
    std::string new_claim_id;
    std::string existing_claim_id;
    double similarity = 0;
    std::string action;
    std::optional<std::string> reason;
    std::optional<double> winner_score;
    std::optional<double> loser_score;
    std::optional<ScoreComponents> winner_components;
    std::optional<ScoreComponents> loser_components;
    std::optional<std::string> loser_claim_json;  // the superseded claim's full JSON text
    std::string mode;
};

// The line limit hosts keep the log to (the append does not trim).
inline constexpr std::uint64_t decision_log_max_lines = 10000;

// Strict reader (undeclared members ignored, repeated ones refused); the
// error is a bare description.
json::Read<DecisionLogEntry> read_decision_log_entry(json::Element e);
void write_decision_log_entry(json::Writer& w, const DecisionLogEntry& v);
std::expected<std::string, std::string> to_json(const DecisionLogEntry& v);
std::expected<std::string, std::string> to_json(std::span<const DecisionLogEntry> v);

// One entry per action (none for "no_contradiction"), in action order:
// ids, entity id ("" when none), similarity (0.0 when a skip has none),
// scores and components copied; `action` is the action's type, or
// "shadow" for a supersede or skip when `mode` is exactly "shadow"; reason
// "new_wins", the skip reason, or "tie_below_tolerance"; a supersede
// carries the existing claim's stored text from `existing_claims` (id to
// JSON text) when there is one.
std::vector<DecisionLogEntry> build_decision_log_entries(
    std::span<const ResolutionAction> actions,
    const std::vector<std::pair<std::string_view, std::string_view>>& existing_claims, std::string_view mode,
    std::int64_t now);

// Text entry point. `actions_json` is read first (Parse "invalid actions
// JSON: …"), then `existing_claims_json`, an object of JSON texts keyed by
// claim id (Parse "invalid existing_claims JSON: …"; a repeated key keeps
// its last value). `new_claim_json` is accepted and not read.
Result<std::vector<DecisionLogEntry>> build_decision_log_entries_json(std::string_view actions_json,
                                                                      std::string_view new_claim_json,
                                                                      std::string_view existing_claims_json,
                                                                      std::string_view mode, std::int64_t now);

// `entry_json` appended unchecked as the log's last line. Never fails.
std::string append_decision_entry(std::string_view existing_content, std::string_view entry_json);

// The latest supersede decision with both component records that made
// `fact_id` the winner (role "winner": its new claim) or the loser (role
// "loser": its existing claim); lines are scanned from the last, unreadable
// ones skipped. Nothing for any other role or no match.
std::optional<DecisionLogEntry> find_decision_for_pin(std::string_view fact_id, std::string_view role,
                                                      std::string_view log_content);

// The stored text of the claim `fact_id` as the latest supersede decision
// that superseded it recorded it (non-empty); nothing when there is none.
std::optional<std::string> find_loser_claim_in_decision_log(std::string_view fact_id, std::string_view log_content);

// The feedback entry of a user's reaction to a decision in which the new
// claim won: "pin_loser" gives pin_a, "unpin_winner" pin_b, claim A being
// the existing claim and the formula's winner B. Nothing when the decision
// does not read, lacks a component record, or the action is another text.
std::optional<FeedbackEntry> build_feedback_from_decision(std::string_view decision_json, std::string_view action,
                                                          std::int64_t now);

}  // namespace kc::kg
