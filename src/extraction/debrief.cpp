/*
 * Turns a model's answer into at most debrief_items_max validated items. parse_debrief_views does
 * the work and fills a fixed array with views into the caller's json::Document, so that document
 * must outlive them. parse_debrief_response wraps it with a local document and copies each view
 * into an owning DebriefItem before the document is destroyed.
 */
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

// The importance of an element's `importance` member: nothing when the item
// is to be dropped.
std::optional<std::uint8_t> read_importance(std::optional<json::Element> value) {
    // A missing member, or one that is not a non-negative integer, keeps the item at the default
    // importance.
    if (!value) return importance_default;
    std::uint64_t v = 0;
    if (value->type() == element_type::UINT64) {
        v = value->get_uint64().value_unsafe();
    } else if (value->type() == element_type::INT64 && value->get_int64().value_unsafe() >= 0) {
        v = static_cast<std::uint64_t>(value->get_int64().value_unsafe());
    } else {
        return importance_default;
    }
    // Worked values: 5 drops the item, 6 stays 6, 42 is capped to 10.
    if (v <= importance_floor) return std::nullopt;
    return static_cast<std::uint8_t>(v < importance_max ? v : importance_max);
}

// The order must match the destructuring in parse_debrief_views: text, type, importance.
constexpr std::array<std::string_view, 3> item_keys = {"text", "type", "importance"};

}  // namespace

std::size_t parse_debrief_views(std::string_view response, json::Document& doc,
                                std::array<DebriefItemView, debrief_items_max>& out) {
    std::size_t count = 0;
    auto root = doc.parse(clean_model_answer(response));
    // A parse failure or a non-array root yields zero items rather than an error.
    if (!root || root->type() != element_type::ARRAY) return count;
    json::Array elements = root->get_array().value_unsafe();
    for (auto e : elements) {
        if (e.type() != element_type::OBJECT) continue;
        const auto [text_value, type_value, importance_value] = json::find_each(e, item_keys);
        if (!text_value) continue;
        auto raw_text = json::string_of(*text_value);
        if (!raw_text) continue;
        std::string_view text = trim_white_space(*raw_text);
        if (text.size() < text_min_bytes) continue;
        // The text is cut on a character boundary so no UTF-8 sequence is split. For example, a
        // 600-byte text keeps at most 512 bytes.
        text = text.substr(0, floor_char_boundary(text, debrief_text_max_bytes));

        auto type_text = type_value ? json::string_of(*type_value) : std::nullopt;
        // A missing or non-string type is nullopt, which never equals "summary", so it gives
        // Context.
        const DebriefType type = type_text == "summary" ? DebriefType::Summary : DebriefType::Context;

        auto importance = read_importance(importance_value);
        if (!importance) continue;

        out[count++] = DebriefItemView{text, type, *importance};
        // Stopping here keeps count within the fixed array's bounds.
        if (count == debrief_items_max) break;
    }
    return count;
}

std::vector<DebriefItem> parse_debrief_response(std::string_view response) {
    json::Document doc;
    std::array<DebriefItemView, debrief_items_max> views;
    // The views point into doc, so they are copied into strings below while doc is still alive.
    const std::size_t count = parse_debrief_views(response, doc, views);
    std::vector<DebriefItem> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        items.push_back(DebriefItem{std::string(views[i].text), views[i].type, views[i].importance});
    return items;
}

}  // namespace kc::extraction
