// Feedback log and weight tuning: the user's reactions to resolved
// contradictions become counterexamples that nudge the resolution weights,
// and the tuned weights live in a small weights file. The host owns the
// files; these operations only read and write text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"
#include "kg/resolution.hpp"

namespace kc::kg {

enum class FormulaWinner : std::uint8_t { A, B };
inline constexpr std::array<std::string_view, 2> formula_winner_tokens = {"a", "b"};

enum class UserDecision : std::uint8_t { PinA, PinB, PinBoth, Unpin };
inline constexpr std::array<std::string_view, 4> user_decision_tokens = {"pin_a", "pin_b", "pin_both", "unpin"};

enum class UserPinned : std::uint8_t { Loser, Both };
inline constexpr std::array<std::string_view, 2> user_pinned_tokens = {"loser", "both"};

inline std::string_view to_token(FormulaWinner v) { return formula_winner_tokens[static_cast<std::size_t>(v)]; }
inline std::string_view to_token(UserDecision v) { return user_decision_tokens[static_cast<std::size_t>(v)]; }
inline std::string_view to_token(UserPinned v) { return user_pinned_tokens[static_cast<std::size_t>(v)]; }

// One feedback log line; JSON keys in this order, all required.
struct FeedbackEntry {
    std::int64_t ts = 0;
    std::string claim_a_id;
    std::string claim_b_id;
    FormulaWinner formula_winner = FormulaWinner::A;
    UserDecision user_decision = UserDecision::PinA;
    ScoreComponents winner_components;
    ScoreComponents loser_components;
};

// JSON keys formula_winner, formula_loser, user_pinned; all required.
struct Counterexample {
    ScoreComponents formula_winner;  // components of the claim the formula preferred
    ScoreComponents formula_loser;   // components of the claim it rejected
    UserPinned user_pinned = UserPinned::Loser;
};

// The persisted tuning state; JSON keys in this order, all required but
// last_tuning_ts (0 when absent, always written).
struct WeightsFile {
    std::uint32_t version = 1;
    std::int64_t updated_at = 0;
    ResolutionWeights weights;
    double threshold_lower = 0.3;
    double threshold_upper = 0.85;
    std::uint32_t feedback_count = 0;
    std::int64_t last_tuning_ts = 0;
};

// ---- JSON forms ---------------------------------------------------------------

// Strict readers (undeclared members ignored, repeated ones refused, tokens
// exact); errors are bare descriptions.
json::Read<FeedbackEntry> read_feedback_entry(json::Element e);
json::Read<Counterexample> read_counterexample(json::Element e);
json::Read<WeightsFile> read_weights_file(json::Element e);

void write_feedback_entry(json::Writer& w, const FeedbackEntry& v);
void write_counterexample(json::Writer& w, const Counterexample& v);
// Compact, or the pretty two-space layout with a pretty writer.
void write_weights_file(json::Writer& w, const WeightsFile& v);

std::expected<std::string, std::string> to_json(const FeedbackEntry& v);
std::expected<std::string, std::string> to_json(const Counterexample& v);
std::expected<std::string, std::string> to_json(const WeightsFile& v);

// Error: Parse "invalid feedback entry JSON: {description}".
Result<FeedbackEntry> parse_feedback_entry(std::string_view entry_json);

// ---- operations -----------------------------------------------------------------

// One counterexample folded into the weights: unchanged when the user
// pinned both; otherwise each weight moves by 0.02 × (loser − winner,
// clamped to −1..1) and is clamped to 0.05..0.6, then, when the sum lies
// outside 0.9..1.1, all are scaled by 1/sum and clamped again. Never fails.
ResolutionWeights apply_feedback(const ResolutionWeights& w, const Counterexample& ce);

// The counterexample of an entry in which the user kept the formula's
// loser ("loser") or both claims ("both"); nothing when the user agreed
// with the formula or unpinned.
std::optional<Counterexample> feedback_to_counterexample(const FeedbackEntry& entry);

// A parsed feedback log: the entries in order and one warning per bad line.
struct FeedbackLog {
    std::vector<FeedbackEntry> entries;
    std::vector<std::string> warnings;  // "line {n}: {description}", n counting every piece from 1
};

// Reads a JSON Lines log; pieces are trimmed of white space and blank ones
// skipped. Never fails.
FeedbackLog read_feedback_jsonl(std::string_view content);
// The same read written straight to {"entries":[…],"warnings":[…]} (entries
// canonical); fails only on text that is not UTF-8.
std::expected<std::string, std::string> read_feedback_jsonl_json(std::string_view content);

// The last `max_lines` non-empty lines, each followed by a line feed; the
// content unchanged when it has no more than that; "" for max_lines <= 0.
// Never fails.
std::string rotate_feedback_log(std::string_view content, std::int64_t max_lines);

// `content` with `line` appended as the last line: a line feed is put
// before it when `content` is not empty and does not end with one, and
// after it always. The one append rule of both logs. Never fails.
std::string append_line(std::string_view content, std::string_view line);

// A fresh file with the default weights and window, updated at `now`.
WeightsFile default_weights_file(std::int64_t now);

// ---- text entry points ------------------------------------------------------------

// Errors: Parse "invalid weights JSON: …", "invalid counterexample JSON: …".
Result<ResolutionWeights> apply_feedback_json(std::string_view weights_json, std::string_view counterexample_json);

// Error: Parse "invalid feedback entry JSON: …".
Result<std::optional<Counterexample>> feedback_to_counterexample_json(std::string_view entry_json);

// The entry re-serialised canonically and appended (append_line). Error:
// Parse "invalid feedback entry JSON: …"; the log itself is never checked.
Result<std::string> append_feedback_to_jsonl(std::string_view existing, std::string_view entry_json);

// Strict read, then version 1 required. Errors (both Parse): "failed to
// parse weights file: …"; "unsupported weights file version: {v} (expected 1)".
Result<WeightsFile> parse_weights_file(std::string_view content);

// Strict read without the version check, written in the pretty layout (no
// final line feed). Error: Parse "invalid weights file JSON: …".
Result<std::string> serialize_weights_file(std::string_view file_json);

}  // namespace kc::kg
