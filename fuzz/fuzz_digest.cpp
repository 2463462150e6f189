// Digest: the strict reader of the model's digest answer and its record
// form, the claim lists behind the template digest and the assembly from
// the model's answer, and the prompt over the same claims.
#include <cstring>

#include "contract.hpp"
#include "digest/digest.hpp"

using namespace kc;

namespace {

void check_digest(const digest::Digest& d) {
    KC_FUZZ_CHECK(d.prompt_text.size() <= digest::prompt_text_max_bytes);
    KC_FUZZ_CHECK(fuzz::is_utf8(d.prompt_text), d.prompt_text);
    KC_FUZZ_CHECK(d.compiled_at.size() == 20, d.compiled_at);
    fuzz::check_json(digest::to_json(d));
}

void response(std::string_view text) {
    auto parsed = digest::parse_digest_response(text);
    fuzz::check_result(parsed);
    if (!parsed) return;
    KC_FUZZ_CHECK(!parsed->identity.empty());
    for (auto i : parsed->top_claim_indices) KC_FUZZ_CHECK(i > 0);
    for (auto i : parsed->recent_decision_indices) KC_FUZZ_CHECK(i > 0);
    for (const auto& n : parsed->active_project_names) KC_FUZZ_CHECK(!n.empty());
    // The record form reads back to itself.
    auto written = digest::to_json(*parsed);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    auto reread = digest::parse_parsed_digest_response(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    KC_FUZZ_CHECK(digest::to_json(*reread).value() == *written, *written);
}

void template_digest(std::string_view text) {
    std::int64_t now = fuzz::take_leading<std::int64_t>(text, 0);
    auto d = digest::build_template_digest(text, now);
    fuzz::check_result(d);
    auto prompt = digest::build_digest_prompt(text, now);
    fuzz::check_result(prompt);
    if (!d) {
        KC_FUZZ_CHECK(!prompt.has_value());
        return;
    }
    check_digest(*d);
    if (prompt) KC_FUZZ_CHECK(fuzz::is_utf8(*prompt));
}

void assemble(std::string_view text) {
    std::int64_t now = fuzz::take_leading<std::int64_t>(text, 0);
    auto [parsed_json, claims_json] = fuzz::halves(text);
    auto d = digest::assemble_digest_from_llm(parsed_json, claims_json, now);
    fuzz::check_result(d);
    if (d) check_digest(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // Texts reach these operations from Python, hence valid UTF-8.
    if (!fuzz::is_utf8(text)) return 0;
    switch (op % 3) {
        case 0: response(text); break;
        case 1: template_digest(text); break;
        case 2: assemble(text); break;
    }
    return 0;
}
