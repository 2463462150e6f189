// The one rule every parser of a language-model answer starts with: trim
// Unicode white space, then take off an enclosing code fence. Shared by the
// debrief, digest and smart-import parsers.
#pragma once

#include <string_view>

namespace kc::extraction {

// Removes an enclosing code fence from already trimmed text. When `text`
// is at least 3 bytes and starts with three backticks: without a line feed
// the text is returned unchanged; otherwise everything up to and including
// the first line feed is dropped, and when the remainder is at least 3
// bytes and ends with three backticks, those and the White_Space before
// them are dropped too. Text that does not start with a fence is returned
// as it is. The result is a view into `text`. Never fails.
std::string_view strip_code_fences(std::string_view text);

// trim_white_space, then strip_code_fences: the start of every model-answer
// parser.
std::string_view clean_model_answer(std::string_view text);

}  // namespace kc::extraction
