// Model answers: every parser of a language-model answer starts by trimming
// and taking off one enclosing code fence; the result must stay inside the
// answer and never grow.
#include "contract.hpp"
#include "extraction/model_answer.hpp"

using namespace kc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!fuzz::is_utf8(text)) return 0;
    std::string_view cleaned = extraction::clean_model_answer(text);
    KC_FUZZ_CHECK(cleaned.empty() ||
                  (cleaned.data() >= text.data() && cleaned.data() + cleaned.size() <= text.data() + text.size()));
    KC_FUZZ_CHECK(fuzz::is_utf8(cleaned), cleaned);
    std::string_view stripped = extraction::strip_code_fences(text);
    KC_FUZZ_CHECK(stripped.size() <= text.size());
    return 0;
}
