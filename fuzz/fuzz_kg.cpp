// Knowledge: resolution weights and actions, the weights file, the feedback
// log (entries, JSON Lines reading, rotation, appending), decision log
// entries and the searches over the decision log.
#include <cstring>
#include <vector>

#include "contract.hpp"
#include "kg/decision_log.hpp"
#include "kg/feedback.hpp"
#include "kg/resolution.hpp"

using namespace kc;

namespace {

// Reads one actions list and checks three rules: the shadow-mode filter succeeds exactly when the
// plain reader does, filtering never adds actions, and writing the list, reading it and writing
// again gives the same text.
void actions(std::string_view text) {
    // The input is cut into the actions JSON and the mode text that the filter receives.
    auto [json_text, mode] = fuzz::halves(text);
    auto list = kg::parse_resolution_actions(json_text);
    fuzz::check_result(list);
    auto filtered = kg::filter_shadow_mode_json(json_text, mode);
    // Both calls read the same JSON, so a text that one of them refuses must be refused by the
    // other too.
    KC_FUZZ_CHECK(list.has_value() == filtered.has_value());
    if (!list) return;
    // The filter only keeps or drops actions: 3 parsed actions can give 0 to 3, never 4.
    KC_FUZZ_CHECK(filtered->size() <= list->size());
    // Written actions read back to themselves.
    auto written = kg::to_json(std::span<const kg::ResolutionAction>(*list));
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    auto reread = kg::parse_resolution_actions(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    // The second write is compared with the first, so the written form must be a fixed point; a
    // field lost or changed by one read shows up as differing text.
    KC_FUZZ_CHECK(kg::to_json(std::span<const kg::ResolutionAction>(*reread)).value() == *written, *written);
}

// One half is weights JSON and the other a counterexample. The weights must round-trip, and
// folding feedback in can only succeed on weights the plain reader accepts.
void weights(std::string_view text) {
    auto [weights_json, counterexample_json] = fuzz::halves(text);
    auto w = kg::parse_resolution_weights(weights_json);
    fuzz::check_result(w);
    if (w) {
        auto written = kg::to_json(*w);
        KC_FUZZ_CHECK(written.has_value());
        auto reread = kg::parse_resolution_weights(*written);
        KC_FUZZ_CHECK(reread.has_value(), *written);
        KC_FUZZ_CHECK(kg::to_json(*reread).value() == *written, *written);
    }
    // apply_feedback_json reads weights_json itself, which is why a success here requires w to
    // hold a value.
    auto applied = kg::apply_feedback_json(weights_json, counterexample_json);
    fuzz::check_result(applied);
    if (applied) {
        KC_FUZZ_CHECK(w.has_value());
        fuzz::check_json(kg::to_json(*applied));
    }
}

// A text the strict reader accepts must also pretty-print. The pretty text must reproduce itself
// when pretty-printed again and, for a readable file, read back to the same compact JSON.
void weights_file(std::string_view text) {
    auto file = kg::parse_weights_file(text);
    fuzz::check_result(file);
    auto pretty = kg::serialize_weights_file(text);
    fuzz::check_result(pretty);
    // Only this direction is checked: serialize_weights_file may accept a text that
    // parse_weights_file refuses.
    if (file) KC_FUZZ_CHECK(pretty.has_value());
    if (!pretty) return;
    fuzz::check_json(*pretty);
    // The pretty layout reads back and writes itself again.
    auto again = kg::serialize_weights_file(*pretty);
    KC_FUZZ_CHECK(again.has_value(), *pretty);
    KC_FUZZ_CHECK(*again == *pretty, *pretty);
    if (file) {
        auto reread = kg::parse_weights_file(*pretty);
        KC_FUZZ_CHECK(reread.has_value(), *pretty);
        // Compact JSON is compared rather than pretty text, so the check is about content, not
        // layout.
        KC_FUZZ_CHECK(kg::to_json(*reread).value() == kg::to_json(*file).value(), *pretty);
    }
}

void feedback_log(std::string_view text) {
    // The front of the input supplies max_lines, with 0 passed as the fallback. The rest is split
    // into log content and one extra line.
    std::int64_t max_lines = fuzz::take_leading<std::int64_t>(text, 0);
    auto [content, line] = fuzz::halves(text);
    auto log = kg::read_feedback_jsonl(content);
    auto written = kg::read_feedback_jsonl_json(content);
    // Reading must not fail: lines it cannot read are reported as warnings, not as an error.
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    for (const auto& entry : log.entries) {
        auto one = kg::to_json(entry);
        KC_FUZZ_CHECK(one.has_value());
        auto reread = kg::parse_feedback_entry(*one);
        KC_FUZZ_CHECK(reread.has_value(), *one);
        KC_FUZZ_CHECK(kg::to_json(*reread).value() == *one, *one);
        (void)kg::feedback_to_counterexample(entry);
    }
    std::string rotated = kg::rotate_feedback_log(content, max_lines);
    // Rotation may grow the text by at most half its size plus one byte, so a 10-byte log gives at
    // most 16 bytes.
    KC_FUZZ_CHECK(rotated.size() <= content.size() + content.size() / 2 + 1);
    std::string appended = kg::append_line(content, line);
    // At most two bytes beyond the two texts: 5 bytes of content and a 3-byte line give at most 10
    // bytes. The result must end in a line feed even when both inputs are empty.
    KC_FUZZ_CHECK(appended.size() <= content.size() + line.size() + 2);
    KC_FUZZ_CHECK(!appended.empty() && appended.back() == '\n');
    auto entry_appended = kg::append_feedback_to_jsonl(content, line);
    fuzz::check_result(entry_appended);
    auto ce = kg::feedback_to_counterexample_json(line);
    fuzz::check_result(ce);
    // Both calls read line as a feedback entry, so they must agree on success.
    KC_FUZZ_CHECK(ce.has_value() == entry_appended.has_value());
}

void decision_entries(std::string_view text) {
    // The front gives the timestamp. The rest is cut into actions JSON, existing claims JSON and
    // mode, and the new claim is always the empty object.
    std::int64_t now = fuzz::take_leading<std::int64_t>(text, 0);
    auto [actions_json, rest] = fuzz::halves(text);
    auto [existing_json, mode] = fuzz::halves(rest);
    auto entries = kg::build_decision_log_entries_json(actions_json, "{}", existing_json, mode, now);
    fuzz::check_result(entries);
    if (!entries) return;
    std::string log;
    for (const auto& e : *entries) {
        auto written = kg::to_json(e);
        KC_FUZZ_CHECK(written.has_value());
        fuzz::check_json(*written);
        json::Document doc;
        // written has already passed check_json, so value() here is expected to hold a parsed
        // document.
        auto reread = kg::read_decision_log_entry(doc.parse(*written).value());
        KC_FUZZ_CHECK(reread.has_value(), *written);
        KC_FUZZ_CHECK(kg::to_json(*reread).value() == *written, *written);
        // Each written entry is appended, which builds the log that the supersede search below
        // runs over.
        log = kg::append_decision_entry(log, *written);
    }
    // Every supersede written is found again by its loser.
    for (const auto& e : *entries) {
        // A supersede entry must be found again under its existing_claim_id only when its loser
        // claim JSON is present and non-empty.
        if (e.action != "supersede_existing") continue;
        auto loser = kg::find_loser_claim_in_decision_log(e.existing_claim_id, log);
        if (e.loser_claim_json && !e.loser_claim_json->empty()) KC_FUZZ_CHECK(loser.has_value(), log);
    }
}

void decision_search(std::string_view text) {
    // The input layout matches decision_entries: timestamp first, then the fact id and the log
    // text.
    std::int64_t now = fuzz::take_leading<std::int64_t>(text, 0);
    auto [fact_id, log] = fuzz::halves(text);
    for (std::string_view role : {"winner", "loser", "other"}) {
        auto found = kg::find_decision_for_pin(fact_id, role, log);
        if (!found) continue;
        // Only the roles winner and loser can match; the role other must always come back empty.
        KC_FUZZ_CHECK(role != "other");
        auto written = kg::to_json(*found);
        KC_FUZZ_CHECK(written.has_value());
        fuzz::check_json(*written);
        for (std::string_view action : {"pin_loser", "unpin_winner"}) {
            // The found decision is re-serialised and fed back in as decision JSON for both
            // reactions.
            auto fb = kg::build_feedback_from_decision(*written, action, now);
            if (fb) fuzz::check_json(kg::to_json(*fb));
        }
    }
    (void)kg::find_loser_claim_in_decision_log(fact_id, log);
    for (std::string_view action : {"pin_loser", "unpin_winner", "pin"}) {
        // The raw log text is also tried as decision JSON. The action pin must never give an
        // entry.
        auto fb = kg::build_feedback_from_decision(log, action, now);
        if (fb) fuzz::check_json(kg::to_json(*fb));
        KC_FUZZ_CHECK(!fb || action != "pin");
    }
}

void scoring(std::string_view text) {
    std::int64_t now = fuzz::take_leading<std::int64_t>(text, 0);
    auto [claim_json, weights_json] = fuzz::halves(text);
    // An empty weights half is replaced by the default weights, the same values that
    // default_resolution_weights reports.
    auto components = kg::compute_score_components_json(claim_json, now, weights_json.empty() ? "{\"confidence\":0.25,\"corroboration\":0.15,\"recency\":0.4,\"validation\":0.2}" : weights_json);
    fuzz::check_result(components);
    if (components) fuzz::check_json(kg::to_json(*components));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // Texts reach these operations from Python, hence valid UTF-8.
    if (!fuzz::is_utf8(text)) return 0;
    // op modulo 7 picks one of the seven targets; for example, 9 runs weights.
    switch (op % 7) {
        case 0: actions(text); break;
        case 1: weights(text); break;
        case 2: weights_file(text); break;
        case 3: feedback_log(text); break;
        case 4: decision_entries(text); break;
        case 5: decision_search(text); break;
        case 6: scoring(text); break;
    }
    return 0;
}
