// The one JSON reader layer, on simdjson's DOM. Two styles:
//
//  - strict record reading (`Members`): a record declares its member names;
//    a repeated member is "duplicate field `x`", a missing required one is
//    "missing field `x`", undeclared members are ignored (or refused where a
//    record says so), types are exact (integers are not fractions, null only
//    for optional members), and nothing may follow the value;
//  - tolerant access (`find`, `string_or` …) for the lenient readers, which
//    take what they can and fall back instead of failing.
//
// Errors are plain description texts; each caller puts its own prefix
// ("invalid claim JSON: " …) in front.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "frame/byte_kernels.hpp"

namespace kc::json {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Array = simdjson::dom::array;
// Note: iterate a named Object/Array, never `e.get_object().value_unsafe()`
// directly, whose temporary would die before the loop runs.

template <class T>
using Read = std::expected<T, std::string>;

inline std::unexpected<std::string> read_error(std::string s) { return std::unexpected(std::move(s)); }

// Bytes a padded text must have readable after its end (see
// Document::parse).
inline constexpr std::size_t read_padding = simdjson::SIMDJSON_PADDING;

// Whether `part`, a view inside `whole`, has the reader's padding readable
// after it within `whole` (so it can be parsed where it stands).
inline bool padding_follows(std::string_view whole, std::string_view part) {
    return static_cast<std::size_t>(whole.data() + whole.size() - (part.data() + part.size())) >= read_padding;
}

// Owns one parsed document. Elements stay valid while the Document lives;
// each Document has its own parser, so several can be open at once.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses the whole text: exactly one value, optionally surrounded by
    // white space. With `padded`, the caller promises that read_padding
    // readable bytes follow the text, and the text is read where it is
    // instead of being copied first (for large documents).
    Read<Element> parse(std::string_view text, bool padded = false);

private:
    using Pool = std::vector<std::unique_ptr<simdjson::dom::parser>>;
    // This thread's idle parsers, found once: a Document lives on the stack
    // of the thread that made it.
    Pool* pool_;
    std::unique_ptr<simdjson::dom::parser> parser_;
};

// Hands `visit` the text of each element of a top-level array in turn, for
// a large array read one element at a time (each element's document is
// small where the whole one would hold every string at once). True when
// `text` is white space, '[', elements separated by ',', ']' and white
// space, with every string closed and no element nested more than
// `max_depth` levels, and every visit returned true. The elements
// themselves are not checked: each is to be parsed on its own, and a caller
// for whom one fails reads the text whole instead (for its exact error).
// Elements are visited as they are found, so a text found malformed further
// on may have had some visited; a false visit stops the walk.
bool for_each_element(std::string_view text, std::size_t max_depth,
                      const std::function<bool(std::string_view)>& visit);

namespace json_internal {

// for_each_element with a chosen kernel, which must be available.
bool for_each_element(std::string_view text, std::size_t max_depth,
                      const std::function<bool(std::string_view)>& visit, ByteKernel kernel);

}  // namespace json_internal

// A short description of an element's JSON type for messages
// ("a string", "an integer", "a number", "an object", …).
std::string_view describe_type(Element e);

// ---- strict scalar conversions (`what` names the member in messages) --------

Read<std::string_view> as_string(Element e, std::string_view what);
Read<bool> as_bool(Element e, std::string_view what);
Read<std::int64_t> as_i64(Element e, std::string_view what);
Read<std::uint64_t> as_u64(Element e, std::string_view what);
Read<std::uint32_t> as_u32(Element e, std::string_view what);
// Any JSON number (integer or fractional), as a 64-bit float. Fractions,
// the usual case (embeddings are hundreds of them), settle inline.
Read<double> as_f64_checked(Element e, std::string_view what);
inline Read<double> as_f64(Element e, std::string_view what) {
    if (e.type() == simdjson::dom::element_type::DOUBLE) return e.get_double().value_unsafe();
    return as_f64_checked(e, what);
}
Read<Object> as_object(Element e, std::string_view what);
Read<Array> as_array(Element e, std::string_view what);

// ---- record members ------------------------------------------------------

enum class Unknown { Ignore, Refuse };

// The members of one JSON object matched against a record's declared names.
class Members {
public:
    // Fails on a non-object, a repeated declared member, or (with
    // Unknown::Refuse) an undeclared member.
    static Read<Members> collect(Element e, std::initializer_list<std::string_view> names,
                                 Unknown unknown = Unknown::Ignore, std::string_view what = "object");
    static Read<Members> collect(Element e, std::span<const std::string_view> names,
                                 Unknown unknown = Unknown::Ignore, std::string_view what = "object");

    // The value of the i-th declared name, or nothing when absent (i below
    // the number of names).
    std::optional<Element> at(std::size_t i) const { return values()[i]; }

    // The member's value, or nothing when absent.
    std::optional<Element> find(std::string_view name) const {
        // Readers ask with the very literals they declared, which the
        // compiler usually shares: the addresses settle most lookups
        // without comparing.
        const std::string_view* declared = names();
        for (std::size_t i = 0; i < count_; ++i)
            if (declared[i].data() == name.data() && declared[i].size() == name.size()) return values()[i];
        return find_by_text(name);
    }
    // The member's value, or nothing when absent or null.
    std::optional<Element> find_non_null(std::string_view name) const;
    // The member's value; "missing field `name`" when absent.
    Read<Element> require(std::string_view name) const;

    // The two most read kinds settle the usual case (present, of the right
    // type) inline; the rest and every failure take the checked path.
    Read<std::string_view> str(std::string_view name) const {
        if (const auto v = find(name); v && v->type() == simdjson::dom::element_type::STRING)
            return std::string_view(v->get_string().value_unsafe());
        return checked_str(name);
    }
    Read<double> f64(std::string_view name) const {
        if (const auto v = find(name); v && v->type() == simdjson::dom::element_type::DOUBLE)
            return v->get_double().value_unsafe();
        return checked_f64(name);
    }
    Read<bool> boolean(std::string_view name) const;
    Read<std::int64_t> i64(std::string_view name) const;
    Read<std::uint64_t> u64(std::string_view name) const;
    Read<std::uint32_t> u32(std::string_view name) const;
    Read<Object> object(std::string_view name) const;
    Read<Array> array(std::string_view name) const;

    // Optional members: absent or null gives nullopt.
    Read<std::optional<std::string_view>> opt_str(std::string_view name) const;
    Read<std::optional<bool>> opt_boolean(std::string_view name) const;
    Read<std::optional<std::int64_t>> opt_i64(std::string_view name) const;
    Read<std::optional<std::uint64_t>> opt_u64(std::string_view name) const;
    Read<std::optional<std::uint32_t>> opt_u32(std::string_view name) const;
    Read<std::optional<double>> opt_f64(std::string_view name) const;

private:
    std::optional<Element> find_by_text(std::string_view name) const;
    Read<std::string_view> checked_str(std::string_view name) const;
    Read<double> checked_f64(std::string_view name) const;

    // Records declare a handful of members: up to kInline are kept in place
    // (no allocation per record read), more spill to the heap.
    static constexpr std::size_t kInline = 16;
    std::string_view* names() { return spill_names_.empty() ? names_.data() : spill_names_.data(); }
    const std::string_view* names() const { return spill_names_.empty() ? names_.data() : spill_names_.data(); }
    std::optional<Element>* values() { return spill_values_.empty() ? values_.data() : spill_values_.data(); }
    const std::optional<Element>* values() const {
        return spill_values_.empty() ? values_.data() : spill_values_.data();
    }

    std::size_t count_ = 0;
    std::array<std::string_view, kInline> names_;
    std::array<std::optional<Element>, kInline> values_;
    std::vector<std::string_view> spill_names_;
    std::vector<std::optional<Element>> spill_values_;
};

// ---- tolerant access -------------------------------------------------------

// The member of an object with that name (no type check); nothing for a
// non-object or an absent member. Of a repeated name the last is taken, as
// JSON libraries reading an object into a map keep it (Python's json,
// JavaScript's JSON.parse): tolerant readers of model answers and exports
// see what other clients' readers see.
std::optional<Element> find(Element obj, std::string_view name);
// Whether two member names are equal. Names are a few bytes long: inline
// word compares (the last word overlapping the one before it, so nothing
// outside either name is read) settle them sooner than a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    auto word8 = [](const char* at) {
        std::uint64_t v;
        std::memcpy(&v, at, 8);
        return v;
    };
    auto word4 = [](const char* at) {
        std::uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word8(p + i) != word8(q + i)) return false;
        return word8(p + n - 8) == word8(q + n - 8);
    }
    if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return false;
    return true;
}

// The member of each name (the last of a repeated one, as find), in one
// pass over the object's members; all nothing for a non-object.
template <std::size_t N>
std::array<std::optional<Element>, N> find_each(Element obj, const std::array<std::string_view, N>& names) {
    std::array<std::optional<Element>, N> found{};
    if (obj.type() != simdjson::dom::element_type::OBJECT) return found;
    Object members = obj.get_object().value_unsafe();
    for (auto field : members)
        for (std::size_t i = 0; i < N; ++i)
            if (same_name(field.key, names[i])) {
                found[i] = field.value;
                break;
            }
    return found;
}
inline std::optional<std::string_view> string_of(Element e) {
    if (e.type() != simdjson::dom::element_type::STRING) return std::nullopt;
    return std::string_view(e.get_string().value_unsafe());
}
std::optional<double> number_of(Element e);
std::optional<std::int64_t> integer_of(Element e);
std::optional<bool> bool_of(Element e);

std::string_view string_or(Element obj, std::string_view name, std::string_view fallback);
double number_or(Element obj, std::string_view name, double fallback);
bool bool_or(Element obj, std::string_view name, bool fallback);

}  // namespace kc::json
