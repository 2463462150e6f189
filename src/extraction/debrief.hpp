// Parsing the model's answer to the debrief prompt into validated items.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/json_reader.hpp"

namespace kc::extraction {

enum class DebriefType : std::uint8_t { Summary, Context };

inline std::string_view to_token(DebriefType t) { return t == DebriefType::Summary ? "summary" : "context"; }

// One debrief item.
struct DebriefItem {
    std::string text;  // trimmed, 5 to 512 bytes
    DebriefType type = DebriefType::Context;
    std::uint8_t importance = 7;  // 6 to 10
};

// The longest item text, in bytes; longer texts are cut on a character
// boundary.
inline constexpr std::size_t debrief_text_max_bytes = 512;
// Items beyond this many are ignored.
inline constexpr std::size_t debrief_items_max = 5;

// Reads the model's answer: clean_model_answer (trim and code fence), then
// a JSON array; anything else gives no items. Each object element with a
// `text` string of at least 5 bytes after trimming becomes an item (text
// trimmed and cut to 512 bytes); `type` is Summary only for exactly
// "summary"; an `importance` that is a non-negative JSON integer drops the
// item when 5 or less and is capped at 10, any other or no importance
// gives 7. Other elements are skipped; at most 5 items, in answer order.
// Never fails: bad output only shrinks the result.
std::vector<DebriefItem> parse_debrief_response(std::string_view response);

// The same items with their texts as views into `doc`, which parses the
// answer and must outlive them (callers that copy the texts once, such as
// the binding, skip the intermediate strings). Returns how many of `out`
// were filled.
struct DebriefItemView {
    std::string_view text;
    DebriefType type = DebriefType::Context;
    std::uint8_t importance = 7;
};
std::size_t parse_debrief_views(std::string_view response, json::Document& doc,
                                std::array<DebriefItemView, debrief_items_max>& out);

}  // namespace kc::extraction
