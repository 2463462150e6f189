#include "extraction/debrief.hpp"

#include "extraction/model_answer.hpp"
#include "frame/json_reader.hpp"
#include "frame/text.hpp"

namespace kc::extraction {

using simdjson::dom::element_type;

namespace {

constexpr std::size_t text_min_bytes = 5;
constexpr std::uint64_t importance_floor = 5;  // at or below: not worth keeping
constexpr std::uint64_t importance_max = 10;
constexpr std::uint8_t importance_default = 7;

// The importance of an element: nothing when the item is to be dropped.
std::optional<std::uint8_t> read_importance(json::Element item) {
    auto value = json::find(item, "importance");
    if (!value) return importance_default;
    std::uint64_t v = 0;
    if (value->type() == element_type::UINT64) {
        v = value->get_uint64().value_unsafe();
    } else if (value->type() == element_type::INT64 && value->get_int64().value_unsafe() >= 0) {
        v = static_cast<std::uint64_t>(value->get_int64().value_unsafe());
    } else {
        return importance_default;
    }
    if (v <= importance_floor) return std::nullopt;
    return static_cast<std::uint8_t>(v < importance_max ? v : importance_max);
}

}  // namespace

std::vector<DebriefItem> parse_debrief_response(std::string_view response) {
    std::vector<DebriefItem> items;
    json::Document doc;
    auto root = doc.parse(clean_model_answer(response));
    if (!root || root->type() != element_type::ARRAY) return items;
    json::Array elements = root->get_array().value_unsafe();
    for (auto e : elements) {
        if (e.type() != element_type::OBJECT) continue;
        auto text_value = json::find(e, "text");
        if (!text_value) continue;
        auto raw_text = json::string_of(*text_value);
        if (!raw_text) continue;
        std::string_view text = trim_white_space(*raw_text);
        if (text.size() < text_min_bytes) continue;
        text = text.substr(0, floor_char_boundary(text, debrief_text_max_bytes));

        auto type_value = json::find(e, "type");
        auto type_text = type_value ? json::string_of(*type_value) : std::nullopt;
        const DebriefType type = type_text == "summary" ? DebriefType::Summary : DebriefType::Context;

        auto importance = read_importance(e);
        if (!importance) continue;

        items.push_back(DebriefItem{std::string(text), type, *importance});
        if (items.size() == debrief_items_max) break;
    }
    return items;
}

}  // namespace kc::extraction
