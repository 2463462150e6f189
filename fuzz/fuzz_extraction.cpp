// Extraction and import: the model-answer cleaning every answer parser
// starts with, the debrief answer, the smart-import summaries, prompts and
// forgiving answer parsers, the pin gesture grammar, and the Gemini export
// reader over its three forms.
#include <vector>

#include "contract.hpp"
#include "extraction/debrief.hpp"
#include "extraction/export_parser.hpp"
#include "extraction/model_answer.hpp"
#include "extraction/pin_intent.hpp"
#include "extraction/smart_import.hpp"

using namespace kc;

namespace {

// The result of cleaning stays inside the answer and never grows.
void model_answer(std::string_view text) {
    std::string_view cleaned = extraction::clean_model_answer(text);
    // The cleaned answer must be a view into the input and must be valid UTF-8, so cleaning never
    // cuts inside a character.
    KC_FUZZ_CHECK(cleaned.empty() ||
                  (cleaned.data() >= text.data() && cleaned.data() + cleaned.size() <= text.data() + text.size()));
    KC_FUZZ_CHECK(fuzz::is_utf8(cleaned), cleaned);
    std::string_view stripped = extraction::strip_code_fences(text);
    // Fence stripping must never lengthen the text.
    KC_FUZZ_CHECK(stripped.size() <= text.size());
}

void debrief(std::string_view text) {
    // The debrief reader returns a plain list with no error path. Its items are bounded in number,
    // in text length (5 bytes at least) and in importance (6 to 10).
    auto items = extraction::parse_debrief_response(text);
    KC_FUZZ_CHECK(items.size() <= extraction::debrief_items_max);
    for (const auto& item : items) {
        KC_FUZZ_CHECK(item.text.size() >= 5 && item.text.size() <= extraction::debrief_text_max_bytes, item.text);
        KC_FUZZ_CHECK(fuzz::is_utf8(item.text), item.text);
        KC_FUZZ_CHECK(item.importance >= 6 && item.importance <= 10);
    }
}

void summaries(std::string_view text) {
    auto list = extraction::chunks_to_summaries(text);
    fuzz::check_result(list);
    if (!list) return;
    auto written = extraction::summaries_to_json(*list);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    // Summaries written are what the prompts read.
    auto prompt = extraction::build_profile_batch_prompt(*written);
    KC_FUZZ_CHECK(prompt.has_value(), *written);
    KC_FUZZ_CHECK(fuzz::is_utf8(*prompt));
    // The profile has a null identity and empty lists, so whether the triage prompt is built
    // depends only on the summaries.
    constexpr std::string_view profile =
        R"({"identity":null,"themes":[],"projects":[],"stack":[],"decisions":[],"interests":[],"skip_patterns":[]})";
    auto triage = extraction::build_triage_prompt(profile, *written);
    KC_FUZZ_CHECK(triage.has_value(), *written);
}

void prompts(std::string_view text) {
    // The input splits at its first NUL. Each of the four builders is checked for a message on
    // failure and for UTF-8 output on success.
    auto [first, second] = fuzz::halves(text);
    for (auto r : {extraction::build_profile_batch_prompt(first), extraction::build_profile_merge_prompt(first),
                   extraction::build_triage_prompt(first, second), extraction::enrich_extraction_prompt(first, second)}) {
        fuzz::check_result(r);
        if (r) KC_FUZZ_CHECK(fuzz::is_utf8(*r));
    }
}

void answers(std::string_view text) {
    // These answer parsers return values with no error path, so even unreadable answers give
    // something to write.
    auto partial = extraction::parse_profile_batch_response(text);
    auto partial_json = extraction::to_json(partial);
    KC_FUZZ_CHECK(partial_json.has_value());
    fuzz::check_json(*partial_json);
    // A partial profile written is one the merge prompt reads.
    auto merge = extraction::build_profile_merge_prompt(cat("[", *partial_json, "]"));
    KC_FUZZ_CHECK(merge.has_value(), *partial_json);

    auto profile = extraction::parse_profile_response(text);
    auto profile_json = extraction::to_json(profile);
    KC_FUZZ_CHECK(profile_json.has_value());
    fuzz::check_json(*profile_json);
    // The written profile must be accepted as the enrichment profile next to a fixed base text.
    auto enriched = extraction::enrich_extraction_prompt(*profile_json, "base");
    KC_FUZZ_CHECK(enriched.has_value(), *profile_json);
    KC_FUZZ_CHECK(fuzz::is_utf8(extraction::format_profile_for_prompt(profile)));

    auto decisions = extraction::parse_triage_response(text);
    fuzz::check_json(extraction::to_json(decisions));
}

void pin_intent(std::string_view text) {
    auto intent = extraction::classify_pin_intent(text);
    // Only a classified intent is written and checked as JSON.
    if (intent) fuzz::check_json(extraction::to_json(*intent));
}

void gemini(std::string_view text) {
    namespace g = extraction::gemini;
    using Reader = g::ParseResult (*)(std::string_view);
    // The two capture-free lambdas convert to Reader, so all four readers share one pointer type.
    const Reader readers[] = {
        [](std::string_view t) { return g::parse_gemini(t); },
        [](std::string_view t) { return g::parse_gemini_json(t); },
        g::parse_gemini_html,
        g::parse_gemini_saved_info,
    };
    for (Reader read : readers) {
        const g::ParseResult result = read(text);
        std::uint64_t messages = 0;
        for (const auto& chunk : result.chunks) {
            KC_FUZZ_CHECK(chunk.messages.size() <= g::max_chunk_messages);
            messages += chunk.messages.size();
        }
        // total_messages must equal the sum of the chunk sizes, and no chunk may exceed
        // max_chunk_messages.
        KC_FUZZ_CHECK(messages == result.total_messages);
        // Each turn must point into an existing chunk, with a message range whose end may equal
        // that chunk's size.
        for (const auto& turn : result.turns) {
            KC_FUZZ_CHECK(turn.chunk_index < result.chunks.size());
            KC_FUZZ_CHECK(turn.chunk_msg_start <= turn.chunk_msg_end);
            KC_FUZZ_CHECK(turn.chunk_msg_end <= result.chunks[turn.chunk_index].messages.size());
        }
        const auto written = g::to_json(result);
        fuzz::check_json(written);
        // Written while freeing the result: the same text.
        if (written) {
            // (A result holds its texts and does not copy: read again.)
            g::ParseResult consumed = read(text);
            auto json = g::ResultJson::make(consumed);
            KC_FUZZ_CHECK(json.has_value());
            // This local string hides the input text within this block. The next pass of the loop
            // reads the input again.
            std::string text;
            if (json) json->write_releasing(consumed, [&](std::string_view piece) { text.append(piece); });
            // Text streamed out while freeing the result must equal the one-shot writing.
            KC_FUZZ_CHECK(text == *written);
        }
    }
    // Every scan kernel describes a text alike.
    const auto described = g::detail::describe_with(text, ByteKernel::Portable);
    for (auto kernel : byte_kernels()) {
        const auto again = g::detail::describe_with(text, kernel);
        KC_FUZZ_CHECK(again.has_value() == described.has_value(), text);
        if (again && described)
            KC_FUZZ_CHECK(again->chars == described->chars && again->escaped == described->escaped &&
                              again->max_byte == described->max_byte,
                          text);
    }
    // HTML stripping and entity decoding must keep valid UTF-8. The month parser below runs only
    // to catch crashes.
    KC_FUZZ_CHECK(fuzz::is_utf8(g::strip_html(text)));
    KC_FUZZ_CHECK(fuzz::is_utf8(g::decode_entities(text)));
    (void)g::month_from_name(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // Model answers and exports reach the library as Python text: valid UTF-8.
    if (!fuzz::is_utf8(text)) return 0;
    // The first byte modulo 7 picks the operation.
    switch (op % 7) {
        case 0: model_answer(text); break;
        case 1: debrief(text); break;
        case 2: summaries(text); break;
        case 3: prompts(text); break;
        case 4: answers(text); break;
        case 5: pin_intent(text); break;
        case 6: gemini(text); break;
    }
    return 0;
}
