// The knowledge path's C++-only entry points: the feedback log read into
// records (the module only exposes the JSON form), and the shared append
// rule of both logs.
#include <string>

#include "check.hpp"
#include "kg/feedback.hpp"

using namespace kc::kg;

namespace {

// One complete feedback record on a single line; the log below uses it twice, and the checks read
// back its pin_both decision and the loser's recency of 0.25.
const char* kEntry =
    R"({"ts":5,"claim_a_id":"a","claim_b_id":"b","formula_winner":"b","user_decision":"pin_both",)"
    R"("winner_components":{"confidence":1,"corroboration":1,"recency":0.5,"validation":0.7,"weighted_total":2},)"
    R"("loser_components":{"confidence":0,"corroboration":1,"recency":0.25,"validation":1,"weighted_total":1}})";

}  // namespace

KC_TEST(feedback_log_records_agree_with_the_json_form) {
    const std::string log = std::string(kEntry) + "\r\n\n  \ngarbage\n" + kEntry + "\n{\"ts\":1}";
    FeedbackLog records = read_feedback_jsonl(log);
    CHECK_EQ(records.entries.size(), std::size_t{2});
    CHECK_EQ(records.warnings.size(), std::size_t{2});
    if (records.entries.size() == 2 && records.warnings.size() == 2) {
        CHECK(records.entries[0].user_decision == UserDecision::PinBoth);
        CHECK(records.entries[1].loser_components.recency == 0.25);
        CHECK(records.warnings[0].starts_with("line 4: "));
        CHECK(records.warnings[1].starts_with("line 6: "));
    }
    auto text = read_feedback_jsonl_json(log);
    CHECK(text.has_value());
    std::string expected = "{\"entries\":[";
    for (std::size_t k = 0; k < records.entries.size(); ++k) expected += (k ? "," : "") + *to_json(records.entries[k]);
    expected += "],\"warnings\":[\"" + records.warnings[0] + "\",\"" + records.warnings[1] + "\"]}";
    if (text) CHECK_EQ(*text, expected);
}

KC_TEST(append_line_rule) {
    // The existing text gets a newline only if it lacks one, then the new line follows with its
    // own newline; blank lines already there are kept.
    CHECK_EQ(append_line("", "X"), std::string("X\n"));
    CHECK_EQ(append_line("A", "X"), std::string("A\nX\n"));
    CHECK_EQ(append_line("A\n", "X"), std::string("A\nX\n"));
    CHECK_EQ(append_line("A\n\n", ""), std::string("A\n\n\n"));
}
