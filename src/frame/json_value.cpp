/*
 * Converts a parsed element into a Value that owns copies of its strings, so it outlives the
 * Document it came from, and writes such values back through Writer. to_value recurses over arrays
 * and objects and leaves each object sorted by key with repeats removed. get binary-searches that
 * order, and write_value emits keys in it.
 */
#include "frame/json_value.hpp"

#include <algorithm>
#include <type_traits>

namespace kc::json {

using simdjson::dom::element_type;

const Value* Value::get(std::string_view key) const {
    const auto* members = std::get_if<std::vector<Member>>(&data);
    if (!members) return nullptr;
    // lower_bound is only correct because to_value left the members sorted and unique, and the
    // equality check below rejects the nearest greater key.
    auto it = std::lower_bound(members->begin(), members->end(), key,
                               [](const Member& member, std::string_view k) { return member.first < k; });
    if (it == members->end() || it->first != key) return nullptr;
    return &it->second;
}

std::optional<std::string_view> Value::string() const {
    if (const auto* text = std::get_if<std::string>(&data)) return std::string_view(*text);
    return std::nullopt;
}

std::optional<std::uint64_t> Value::unsigned_integer() const {
    if (const auto* n = std::get_if<std::uint64_t>(&data)) return *n;
    return std::nullopt;
}

Value to_value(Element e) {
    Value v;
    switch (e.type()) {
        case element_type::NULL_VALUE: break;
        case element_type::BOOL: v.data = e.get_bool().value_unsafe(); break;
        case element_type::INT64: {
            const std::int64_t i = e.get_int64().value_unsafe();
            // Non-negative integers become UInt whichever simdjson type they came as, so 5 and an
            // UINT64 5 share one kind; only negatives are Int.
            if (i >= 0)
                v.data = static_cast<std::uint64_t>(i);
            else
                v.data = i;
            break;
        }
        case element_type::UINT64: v.data = e.get_uint64().value_unsafe(); break;
        case element_type::DOUBLE: v.data = e.get_double().value_unsafe(); break;
        case element_type::STRING: v.data = std::string(e.get_string().value_unsafe()); break;
        case element_type::ARRAY: {
            Array items = e.get_array().value_unsafe();
            auto& array = v.data.emplace<std::vector<Value>>();
            array.reserve(items.size());  // the reader's count, exact below 2^24
            for (auto item : items) array.push_back(to_value(item));
            break;
        }
        case element_type::OBJECT: {
            Object fields = e.get_object().value_unsafe();
            auto& members = v.data.emplace<std::vector<Value::Member>>();
            members.reserve(fields.size());
            // Sorted once, not kept sorted while read: members given in
            // descending order would each be inserted at the front.
            for (auto field : fields) members.emplace_back(std::string(field.key), to_value(field.value));
            // Stable, so members with equal keys keep their document order and the last written
            // one is last among its equals.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Of a repeated key the last stays (the sort kept their order).
            std::size_t kept = 0;
            // Keeps an entry only when the next one has a different key. For keys a(first),
            // a(second), b: i=0 is skipped, i=1 moves to 0, i=2 moves to 1, and kept ends at 2,
            // leaving the second a.
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
                if (kept != i) members[kept] = std::move(members[i]);
                ++kept;
            }
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
            // Returns the room reserved for the dropped repeats, since a Value may be held long.
            members.shrink_to_fit();
            break;
        }
    }
    return v;
}

// Objects come out in their stored, ascending key order. Integers go to integer or
// unsigned_integer by their alternative, so their sign round-trips.
void write_value(Writer& w, const Value& v) {
    std::visit(
        [&w](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.integer(x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                w.unsigned_integer(x);
            } else if constexpr (std::is_same_v<T, double>) {
                w.number(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
                w.begin_array();
                for (const Value& item : x) write_value(w, item);
                w.end_array();
            } else {
                w.begin_object();
                for (const auto& [key, item] : x) {
                    w.key(key);
                    write_value(w, item);
                }
                w.end_object();
            }
        },
        v.data);
}

// On a failed finish the result is an empty string, not an error.
std::string to_compact_json(const Value& v) {
    Writer w;
    write_value(w, v);
    // Values read from a parsed document always hold valid UTF-8.
    return std::move(w).finish().value_or(std::string());
}

}  // namespace kc::json
