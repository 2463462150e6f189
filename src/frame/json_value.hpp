// A free JSON value (untyped objects such as a session-key grant). Objects
// keep their members sorted by key, so writing one back yields ascending
// key order; a repeated key keeps its last value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"

namespace kc::json {

struct Value {
    // A user-provided constructor keeps clang from instantiating the
    // alternatives while Value is still incomplete (it rejects the implicit one).
    Value() {}

    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    // One alternative per Kind, in the order of Kind: a value takes the room
    // of its largest alternative (a string), not of all of them, which
    // matters for a grant of a million small values. Int holds negative
    // integers, UInt non-negative ones; an object's members are sorted by
    // key.
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<Value>,
                 std::vector<Member>>
        data;

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_object() const { return kind() == Kind::Object; }
    // The member with that key, or null when absent or not an object.
    const Value* get(std::string_view key) const;
    // The text of a string; nothing for any other kind.
    std::optional<std::string_view> string() const;
    // A non-negative integer; nothing for any other kind.
    std::optional<std::uint64_t> unsigned_integer() const;
};

Value to_value(Element e);
void write_value(Writer& w, const Value& v);
// Compact text of a value.
std::string to_compact_json(const Value& v);

}  // namespace kc::json
