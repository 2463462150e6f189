/*
 * Strips a model answer's enclosing code fence by slicing views of the caller's text;
 * clean_model_answer trims first, as strip_code_fences expects.
 */
#include "extraction/model_answer.hpp"

#include "frame/text.hpp"

namespace kc::extraction {

std::string_view strip_code_fences(std::string_view text) {
    constexpr std::string_view fence = "```";
    if (text.size() < 3 || !text.starts_with(fence)) return text;
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    std::string_view rest = text.substr(lf + 1);
    // An unclosed fence still loses its opening line: "```json\n{}" gives "{}".
    if (rest.size() < 3 || !rest.ends_with(fence)) return rest;
    rest.remove_suffix(3);
    // Only the white space between the body and the closing fence goes.
    std::size_t end = rest.size();
    while (end > 0) {
        std::size_t before = end;
        // prev_char moves `before` back over one whole character, so multi-byte White_Space goes
        // entirely.
        if (!is_white_space(prev_char(rest, before))) break;
        end = before;
    }
    return rest.substr(0, end);
}

std::string_view clean_model_answer(std::string_view text) { return strip_code_fences(trim_white_space(text)); }

}  // namespace kc::extraction
