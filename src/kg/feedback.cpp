/*
 * Reads and writes the feedback log, counterexamples and the weights file, and tunes resolution
 * weights from user feedback. A feedback line is read strictly through token_member and
 * components_member. feedback_to_counterexample turns it into a Counterexample when the user kept
 * the formula's loser or both claims, and apply_feedback folds that into the weights.
 * scan_feedback is the single walk over a JSON Lines log, used both to collect entries and
 * warnings and to write them straight to JSON. append_line is the append rule shared with the
 * decision log, rotate_feedback_log trims a log to its last lines, and the text entry points parse
 * their arguments first and report the first failure with a fixed prefix.
 */
#include "kg/feedback.hpp"

#include "claims/claim.hpp"
#include "frame/text.hpp"
#include "kg/reading.hpp"

namespace kc::kg {

#define KC_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) return std::unexpected(std::move(var.error()))

namespace {

// Requires the member, then puts its name in front of any error of the nested record, e.g. "in
// `winner_components`: …".
json::Read<ScoreComponents> components_member(const json::Members& m, std::string_view name) {
    KC_TRY(v, m.require(name));
    auto c = read_score_components(*v, name);
    if (!c) return json::read_error(cat("in `", name, "`: ", c.error()));
    return *c;
}

// read_token gives the index of the matched token, which is cast straight to Enum, so each token
// array must list its tokens in enumerator order, the same order to_token indexes.
template <class Enum, std::size_t N>
json::Read<Enum> token_member(const json::Members& m, std::string_view name,
                              const std::array<std::string_view, N>& tokens) {
    KC_TRY(v, m.require(name));
    KC_TRY(k, claims::read_token(*v, name, tokens));
    return static_cast<Enum>(*k);
}

}  // namespace

// ---- reading ------------------------------------------------------------------------

json::Read<FeedbackEntry> read_feedback_entry(json::Element e) {
    // Every member is required here, unlike in a decision log entry; undeclared keys are ignored.
    KC_TRY(m, json::Members::collect(e,
                                     {"ts", "claim_a_id", "claim_b_id", "formula_winner", "user_decision",
                                      "winner_components", "loser_components"},
                                     json::Unknown::Ignore, "feedback entry"));
    FeedbackEntry f;
    KC_TRY(ts, m->i64("ts"));
    f.ts = *ts;
    KC_TRY(a, m->str("claim_a_id"));
    f.claim_a_id = std::string(*a);
    KC_TRY(b, m->str("claim_b_id"));
    f.claim_b_id = std::string(*b);
    KC_TRY(winner, token_member<FormulaWinner>(*m, "formula_winner", formula_winner_tokens));
    f.formula_winner = *winner;
    KC_TRY(decision, token_member<UserDecision>(*m, "user_decision", user_decision_tokens));
    f.user_decision = *decision;
    KC_TRY(wc, components_member(*m, "winner_components"));
    f.winner_components = *wc;
    KC_TRY(lc, components_member(*m, "loser_components"));
    f.loser_components = *lc;
    return f;
}

json::Read<Counterexample> read_counterexample(json::Element e) {
    KC_TRY(m, json::Members::collect(e, {"formula_winner", "formula_loser", "user_pinned"}, json::Unknown::Ignore,
                                     "counterexample"));
    Counterexample c;
    KC_TRY(winner, components_member(*m, "formula_winner"));
    c.formula_winner = *winner;
    KC_TRY(loser, components_member(*m, "formula_loser"));
    c.formula_loser = *loser;
    KC_TRY(pinned, token_member<UserPinned>(*m, "user_pinned", user_pinned_tokens));
    c.user_pinned = *pinned;
    return c;
}

json::Read<WeightsFile> read_weights_file(json::Element e) {
    KC_TRY(m, json::Members::collect(e,
                                     {"version", "updated_at", "weights", "threshold_lower", "threshold_upper",
                                      "feedback_count", "last_tuning_ts"},
                                     json::Unknown::Ignore, "weights file"));
    WeightsFile f;
    // Any version reads here; parse_weights_file then requires 1, while serialize_weights_file
    // does not check it.
    KC_TRY(version, m->u32("version"));
    f.version = *version;
    KC_TRY(updated_at, m->i64("updated_at"));
    f.updated_at = *updated_at;
    KC_TRY(weights_elem, m->require("weights"));
    auto weights = read_resolution_weights(*weights_elem);
    if (!weights) return json::read_error(cat("in `weights`: ", weights.error()));
    f.weights = *weights;
    KC_TRY(lower, m->f64("threshold_lower"));
    f.threshold_lower = *lower;
    KC_TRY(upper, m->f64("threshold_upper"));
    f.threshold_upper = *upper;
    KC_TRY(count, m->u32("feedback_count"));
    f.feedback_count = *count;
    // Only last_tuning_ts may be absent; it then reads as 0, which write_weights_file writes out
    // explicitly.
    KC_TRY(last, m->opt_i64("last_tuning_ts"));
    f.last_tuning_ts = last->value_or(0);
    return f;
}

Result<FeedbackEntry> parse_feedback_entry(std::string_view entry_json) {
    return parse_with<FeedbackEntry>(entry_json, "invalid feedback entry JSON: ", read_feedback_entry);
}

// ---- writing ------------------------------------------------------------------------

void write_feedback_entry(json::Writer& w, const FeedbackEntry& v) {
    w.begin_object();
    w.key("ts").integer(v.ts);
    w.key("claim_a_id").string(v.claim_a_id);
    w.key("claim_b_id").string(v.claim_b_id);
    w.key("formula_winner").string(to_token(v.formula_winner));
    w.key("user_decision").string(to_token(v.user_decision));
    w.key("winner_components");
    write_score_components(w, v.winner_components);
    w.key("loser_components");
    write_score_components(w, v.loser_components);
    w.end_object();
}

void write_counterexample(json::Writer& w, const Counterexample& v) {
    w.begin_object();
    w.key("formula_winner");
    write_score_components(w, v.formula_winner);
    w.key("formula_loser");
    write_score_components(w, v.formula_loser);
    w.key("user_pinned").string(to_token(v.user_pinned));
    w.end_object();
}

void write_weights_file(json::Writer& w, const WeightsFile& v) {
    w.begin_object();
    w.key("version").unsigned_integer(v.version);
    w.key("updated_at").integer(v.updated_at);
    w.key("weights");
    write_resolution_weights(w, v.weights);
    w.key("threshold_lower").number(v.threshold_lower);
    w.key("threshold_upper").number(v.threshold_upper);
    w.key("feedback_count").unsigned_integer(v.feedback_count);
    w.key("last_tuning_ts").integer(v.last_tuning_ts);
    w.end_object();
}

std::expected<std::string, std::string> to_json(const FeedbackEntry& v) {
    json::Writer w;
    write_feedback_entry(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const Counterexample& v) {
    json::Writer w;
    write_counterexample(w, v);
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(const WeightsFile& v) {
    json::Writer w;
    write_weights_file(w, v);
    return std::move(w).finish();
}

// ---- operations -----------------------------------------------------------------

namespace {

double clamp_to(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

ResolutionWeights apply_feedback(const ResolutionWeights& weights, const Counterexample& ce) {
    // Pinning both gives no direction to move in, so the weights come back untouched.
    if (ce.user_pinned == UserPinned::Both) return weights;
    ResolutionWeights w = weights;
    auto nudge = [](double& weight, double loser, double winner) {
        // Example: weight 0.30, loser confidence 0.9 and winner 0.4 give a difference of 0.5, a
        // step of 0.01, so 0.31; a difference beyond ±1 still moves the weight by at most 0.02.
        weight = clamp_to(weight + 0.02 * clamp_to(loser - winner, -1.0, 1.0), 0.05, 0.6);
    };
    nudge(w.confidence, ce.formula_loser.confidence, ce.formula_winner.confidence);
    nudge(w.corroboration, ce.formula_loser.corroboration, ce.formula_winner.corroboration);
    nudge(w.recency, ce.formula_loser.recency, ce.formula_winner.recency);
    nudge(w.validation, ce.formula_loser.validation, ce.formula_winner.validation);

    // After the nudges every weight lies in 0.05..0.6, so the sum lies in 0.2..2.4 and the
    // division below never sees zero.
    const double sum = ((w.confidence + w.corroboration) + w.recency) + w.validation;
    // Example: four weights of 0.6 sum to 2.4 and scale to 0.25 each, summing to 1.0. The second
    // clamp can still leave the sum short of 1: 0.6, 0.05, 0.05, 0.05 becomes 0.6 and three of
    // about 0.067, summing to about 0.8.
    if (sum < 0.9 || sum > 1.1) {
        const double scale = 1.0 / sum;
        for (double* x : {&w.confidence, &w.corroboration, &w.recency, &w.validation})
            *x = clamp_to(*x * scale, 0.05, 0.6);
    }
    return w;
}

std::optional<Counterexample> feedback_to_counterexample(const FeedbackEntry& entry) {
    // The user disagreed when they kept the claim the formula rejected, or
    // both claims.
    const UserDecision pinned_loser =
        entry.formula_winner == FormulaWinner::A ? UserDecision::PinB : UserDecision::PinA;
    std::optional<UserPinned> kept;
    if (entry.user_decision == pinned_loser)
        kept = UserPinned::Loser;
    else if (entry.user_decision == UserDecision::PinBoth)
        kept = UserPinned::Both;
    if (!kept) return std::nullopt;
    // The entry's components pass through unchanged, since its winner and loser are the formula's.
    return Counterexample{entry.winner_components, entry.loser_components, *kept};
}

namespace {

// The one line walk of the log reader: `on_entry` gets each entry read,
// `on_warning` the warning of each unreadable line, in line order.
template <class OnEntry, class OnWarning>
void scan_feedback(std::string_view content, OnEntry on_entry, OnWarning on_warning) {
    json::Document doc;
    // `number` counts every piece, blank ones included, so warning numbers match the log's own
    // line numbers.
    std::size_t number = 0, start = 0;
    // `<=` also visits the piece after a final line feed: "x\n" gives piece 1 "x" and an empty
    // piece 2, which is skipped but counted.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        ++number;
        std::string_view piece = trim_white_space(content.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        // Read in place where the rest of the log gives the reader its padding.
        auto root = doc.parse(piece, json::padding_follows(content, piece));
        // A bad line only adds a warning and never stops the walk, so warnings and entries come
        // out in line order.
        if (!root) {
            on_warning(cat("line ", number, ": ", root.error()));
            continue;
        }
        auto entry = read_feedback_entry(*root);
        if (!entry)
            on_warning(cat("line ", number, ": ", entry.error()));
        else
            on_entry(std::move(*entry));
    }
}

}  // namespace

FeedbackLog read_feedback_jsonl(std::string_view content) {
    FeedbackLog log;
    scan_feedback(
        content, [&](FeedbackEntry&& e) { log.entries.push_back(std::move(e)); },
        [&](std::string&& s) { log.warnings.push_back(std::move(s)); });
    return log;
}

std::expected<std::string, std::string> read_feedback_jsonl_json(std::string_view content) {
    // Entries are written as they are read; only the warnings wait.
    json::Writer w;
    // The entries take about as many bytes as the lines they come from.
    w.reserve(content.size() + 64);
    std::vector<std::string> warnings;
    w.begin_object().key("entries").begin_array();
    scan_feedback(
        content, [&](const FeedbackEntry& e) { write_feedback_entry(w, e); },
        [&](std::string&& s) { warnings.push_back(std::move(s)); });
    // Warnings are written only after the walk, since the entries array must be closed first.
    w.end_array().key("warnings").begin_array();
    for (const std::string& s : warnings) w.string(s);
    w.end_array().end_object();
    return std::move(w).finish();
}

std::string rotate_feedback_log(std::string_view content, std::int64_t max_lines) {
    // A non-positive limit drops the whole log.
    if (max_lines <= 0) return {};
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        // Empty pieces, from blank lines or the final line feed, are neither kept nor counted
        // against the limit.
        if (end > start) lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    const auto keep = static_cast<std::uint64_t>(max_lines);
    // Within the limit the text comes back as it was, blank lines and any missing final line feed
    // included.
    if (lines.size() <= keep) return std::string(content);
    std::string out;
    // Example: "a\n\nb\nc" with max_lines 2 keeps "b" and "c" and returns "b\nc\n".
    for (std::size_t k = lines.size() - static_cast<std::size_t>(keep); k < lines.size(); ++k) {
        out.append(lines[k]);
        out.push_back('\n');
    }
    return out;
}

std::string append_line(std::string_view content, std::string_view line) {
    std::string out;
    // Room for the content, the line, and at most two added line feeds.
    out.reserve(content.size() + line.size() + 2);
    out.append(content);
    // Example: "a" and "b" give "a\nb\n"; "" and "b" give "b\n".
    if (!content.empty() && content.back() != '\n') out.push_back('\n');
    out.append(line);
    out.push_back('\n');
    return out;
}

WeightsFile default_weights_file(std::int64_t now) {
    // Every field but updated_at keeps its member default: version 1, thresholds 0.3 and 0.85, and
    // feedback_count and last_tuning_ts 0.
    WeightsFile f;
    f.updated_at = now;
    return f;
}

// ---- text entry points ------------------------------------------------------------

Result<ResolutionWeights> apply_feedback_json(std::string_view weights_json, std::string_view counterexample_json) {
    // The weights are parsed first, so their error is the one reported when both texts are bad.
    KC_TRY(weights, parse_resolution_weights(weights_json));
    KC_TRY(ce, parse_with<Counterexample>(counterexample_json, "invalid counterexample JSON: ", read_counterexample));
    return apply_feedback(*weights, *ce);
}

Result<std::optional<Counterexample>> feedback_to_counterexample_json(std::string_view entry_json) {
    KC_TRY(entry, parse_feedback_entry(entry_json));
    // A parse failure is an error; a valid entry the user agreed with is a success that holds
    // nothing.
    return feedback_to_counterexample(*entry);
}

Result<std::string> append_feedback_to_jsonl(std::string_view existing, std::string_view entry_json) {
    KC_TRY(entry, parse_feedback_entry(entry_json));
    // The parsed entry is written back in place of `entry_json`, so the appended line has
    // canonical key order and layout whatever the input's spacing was.
    auto line = to_json(*entry);
    if (!line) return fail(Error::parse(cat("invalid feedback entry JSON: ", line.error())));
    return append_line(existing, *line);
}

Result<WeightsFile> parse_weights_file(std::string_view content) {
    KC_TRY(file, parse_with<WeightsFile>(content, "failed to parse weights file: ", read_weights_file));
    // The version is checked only after the whole file reads.
    if (file->version != 1)
        return fail(Error::parse(cat("unsupported weights file version: ", file->version, " (expected 1)")));
    return std::move(*file);
}

Result<std::string> serialize_weights_file(std::string_view file_json) {
    KC_TRY(file, parse_with<WeightsFile>(file_json, "invalid weights file JSON: ", read_weights_file));
    // A pretty writer, so the file comes out in the two-space layout.
    json::Writer w(true);
    write_weights_file(w, *file);
    auto text = std::move(w).finish();
    if (!text) return fail(Error::parse(cat("invalid weights file JSON: ", text.error())));
    return std::move(*text);
}

#undef KC_TRY

}  // namespace kc::kg
