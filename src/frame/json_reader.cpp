#include "frame/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <optional>

#include "frame/json_writer.hpp"
#include "frame/text.hpp"

namespace kc::json {

using simdjson::dom::element_type;

namespace {

// A parser's buffers grow to the largest document it has read; allocating
// them afresh for every call costs milliseconds on large answers. Each
// thread keeps a couple of idle parsers of moderate capacity for reuse.
constexpr std::size_t kPoolSize = 2;
constexpr std::size_t kPooledCapacity = 16u << 20;

}  // namespace

Document::Document() {
    thread_local Pool idle;
    pool_ = &idle;
    // Room for every parser the pool keeps, so handing one back (in the
    // destructor) never allocates.
    idle.reserve(kPoolSize);
    if (!idle.empty()) {
        parser_ = std::move(idle.back());
        idle.pop_back();
    } else {
        parser_ = std::make_unique<simdjson::dom::parser>();
    }
}

Document::~Document() {
    if (parser_ && pool_->size() < kPoolSize && parser_->capacity() <= kPooledCapacity)
        pool_->push_back(std::move(parser_));
}

namespace {

// Whether the integer literal `token` ("-"? digits) lies outside both the
// signed and the unsigned 64-bit range.
bool beyond_64_bits(std::string_view token) {
    const bool negative = !token.empty() && token.front() == '-';
    std::string_view digits = token.substr(negative ? 1 : 0);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return true;
    return negative && v > std::uint64_t{1} << 63;
}

// An integer with more digits than 64 bits hold is a valid JSON number, but
// the DOM refuses it. Each such literal outside strings gets a ".0" fraction,
// which the DOM reads as the correctly rounded double; the token stays one
// number token, so no text changes between valid and invalid. Nothing when
// there is no such literal.
std::optional<std::string> widen_big_integers(std::string_view text) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    bool changed = false;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        std::size_t j = i + 1;
        if (c == '"') {
            while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            j = j < n ? j + 1 : n;
        } else if (c == '-' || is_digit(c)) {
            const std::size_t first_digit = c == '-' ? i + 1 : i;
            j = first_digit;
            while (j < n && is_digit(text[j])) ++j;
            const bool integral = j == n || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
            if (integral && j > first_digit && text[first_digit] != '0' && beyond_64_bits(text.substr(i, j - i))) {
                if (!changed) out.assign(text.substr(0, i));
                out.append(text.substr(i, j - i)).append(".0");
                changed = true;
                i = j;
                continue;
            }
            // A fraction or exponent belongs to the same token.
            while (j < n && (is_digit(text[j]) || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                             text[j] == '+' || text[j] == '-'))
                ++j;
        }
        if (changed) out.append(text.substr(i, j - i));
        i = j;
    }
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace

Read<Element> Document::parse(std::string_view text, bool padded) {
    // An empty view may carry a null pointer, which simdjson hands to memcpy.
    if (text.data() == nullptr) {
        text = std::string_view("", 0);
        padded = false;
    }
    auto result = parser_->parse(text.data(), text.size(), !padded);
    if (result.error() == simdjson::NUMBER_ERROR) {
        // The DOM copies what it keeps, so the widened text may go away.
        if (auto widened = widen_big_integers(text)) result = parser_->parse(widened->data(), widened->size(), true);
    }
    if (result.error() == simdjson::MEMALLOC) {
        // Out of memory is not a fault of the text: the call fails as any
        // allocation would (a tolerant reader must not take it for bad
        // content and fall back). The parser, half grown, is not reused.
        parser_.reset();
        throw std::bad_alloc();
    }
    if (result.error()) return read_error(simdjson::error_message(result.error()));
    return result.value_unsafe();
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The array's elements from `i` (the first one's start) on, one byte at a
// time outside strings. Strings are skipped whole: the bytes the writer
// escapes include every '"' and '\\'.
bool split_portable(std::string_view text, std::size_t i, std::size_t max_depth,
                    const std::function<bool(std::string_view)>& visit) {
    const std::size_t n = text.size();
    for (;;) {
        const std::size_t start = i;
        std::size_t depth = 0;
        // To the ',' or ']' that ends the element.
        for (;; ++i) {
            if (i >= n) return false;
            const char c = text[i];
            if (c == '"') {
                i = next_escape(text, i + 1);
                while (i < n && text[i] != '"') i = next_escape(text, std::min(i + (text[i] == '\\' ? 2 : 1), n));
                if (i >= n) return false;
            } else if (c == '[' || c == '{') {
                if (++depth > max_depth) return false;
            } else if (c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        std::size_t end = i;
        while (end > start && is_json_space(text[end - 1])) --end;
        if (end == start) return false;
        if (!visit(text.substr(start, end - start))) return false;
        const char stop = text[i++];
        while (i < n && is_json_space(text[i])) ++i;
        if (stop == ']') return i == n;
        if (stop != ',') return false;
    }
}

#if KC_AVX512_KERNELS

// The same walk over 64 bytes at a time: only the bytes that can change
// its state ('"', '\\', brackets, braces, ',') are looked at, in order.
KC_AVX512_SCAN bool split_avx512(
    std::string_view text, std::size_t i, std::size_t max_depth, const std::function<bool(std::string_view)>& visit) {
    const std::size_t n = text.size();
    const char* p = text.data();
    const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\'), comma = _mm512_set1_epi8(','),
                  open_bracket = _mm512_set1_epi8('['), close_bracket = _mm512_set1_epi8(']'),
                  brace_bit = _mm512_set1_epi8(0x20);
    std::size_t start = i, depth = 0;
    bool in_string = false;
    std::size_t escaped = std::string_view::npos;  // the byte a '\\' in a string escapes
    for (std::size_t block = i; block < n; block += 64) {
        const std::uint64_t live = live_lanes(n - block);
        const __m512i v = _mm512_maskz_loadu_epi8(live, p + block);
        // '{' and '}' are '[' and ']' with the 0x20 bit set.
        const __m512i folded = _mm512_andnot_si512(brace_bit, v);
        std::uint64_t marks = (_mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                               _mm512_cmpeq_epi8_mask(v, comma) | _mm512_cmpeq_epi8_mask(folded, open_bracket) |
                               _mm512_cmpeq_epi8_mask(folded, close_bracket)) &
                              live;
        for (; marks; marks &= marks - 1) {
            const std::size_t q = block + static_cast<std::size_t>(std::countr_zero(marks));
            const char c = p[q];
            if (in_string) {
                if (q == escaped) continue;
                if (c == '\\') escaped = q + 1;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > max_depth) return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            } else if (c == ']' || c == '}' || (c == ',' && depth == 0)) {
                std::size_t end = q;
                while (end > start && is_json_space(p[end - 1])) --end;
                if (end == start) return false;
                if (!visit(text.substr(start, end - start))) return false;
                std::size_t next = q + 1;
                while (next < n && is_json_space(p[next])) ++next;
                if (c == ']') return next == n;
                if (c != ',') return false;
                start = next;
            }
        }
    }
    return false;
}

#endif

// The first element's start, after '[' and white space; nothing when the
// text does not open an array, and the end when the array is empty and
// nothing but white space follows it (`empty`).
struct ArrayStart {
    std::size_t at = 0;
    bool empty = false;
};

std::optional<ArrayStart> open_array(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skip_white_space = [&] {
        while (i < n && is_json_space(text[i])) ++i;
    };
    skip_white_space();
    if (i == n || text[i] != '[') return std::nullopt;
    ++i;
    skip_white_space();
    if (i < n && text[i] == ']') {
        ++i;
        skip_white_space();
        if (i != n) return std::nullopt;
        return ArrayStart{i, true};
    }
    return ArrayStart{i, false};
}

}  // namespace

namespace json_internal {

bool for_each_element(std::string_view text, std::size_t max_depth,
                      const std::function<bool(std::string_view)>& visit, ByteKernel kernel) {
    const auto first = open_array(text);
    if (!first) return false;
    if (first->empty) return true;
#if KC_AVX512_KERNELS
    if (kernel == ByteKernel::Avx512) return split_avx512(text, first->at, max_depth, visit);
#else
    (void)kernel;
#endif
    return split_portable(text, first->at, max_depth, visit);
}

}  // namespace json_internal

bool for_each_element(std::string_view text, std::size_t max_depth,
                      const std::function<bool(std::string_view)>& visit) {
    return json_internal::for_each_element(text, max_depth, visit, best_byte_kernel());
}

std::string_view describe_type(Element e) {
    switch (e.type()) {
        case element_type::ARRAY: return "an array";
        case element_type::OBJECT: return "an object";
        case element_type::INT64:
        case element_type::UINT64: return "an integer";
        case element_type::DOUBLE: return "a fractional number";
        case element_type::STRING: return "a string";
        case element_type::BOOL: return "a boolean";
        case element_type::NULL_VALUE: return "null";
    }
    return "a value";
}

namespace {

std::unexpected<std::string> wrong_type(Element e, std::string_view what, std::string_view expected) {
    return read_error(cat("invalid type for `", what, "`: expected ", expected, ", found ", describe_type(e)));
}

}  // namespace

Read<std::string_view> as_string(Element e, std::string_view what) {
    if (e.type() != element_type::STRING) return wrong_type(e, what, "a string");
    return std::string_view(e.get_string().value_unsafe());
}

Read<bool> as_bool(Element e, std::string_view what) {
    if (e.type() != element_type::BOOL) return wrong_type(e, what, "a boolean");
    return e.get_bool().value_unsafe();
}

Read<std::int64_t> as_i64(Element e, std::string_view what) {
    if (e.type() == element_type::INT64) return e.get_int64().value_unsafe();
    if (e.type() == element_type::UINT64)
        return read_error(cat("invalid value for `", what, "`: integer ", e.get_uint64().value_unsafe(),
                              " is out of range for a signed 64-bit integer"));
    return wrong_type(e, what, "an integer");
}

Read<std::uint64_t> as_u64(Element e, std::string_view what) {
    if (e.type() == element_type::UINT64) return e.get_uint64().value_unsafe();
    if (e.type() == element_type::INT64) {
        std::int64_t v = e.get_int64().value_unsafe();
        if (v < 0)
            return read_error(cat("invalid value for `", what, "`: expected a non-negative integer, found ", v));
        return static_cast<std::uint64_t>(v);
    }
    return wrong_type(e, what, "a non-negative integer");
}

Read<std::uint32_t> as_u32(Element e, std::string_view what) {
    auto v = as_u64(e, what);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v > std::numeric_limits<std::uint32_t>::max())
        return read_error(
            cat("invalid value for `", what, "`: integer ", *v, " is out of range for an unsigned 32-bit integer"));
    return static_cast<std::uint32_t>(*v);
}

Read<double> as_f64_checked(Element e, std::string_view what) {
    switch (e.type()) {
        case element_type::DOUBLE: return e.get_double().value_unsafe();
        case element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
        case element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
        default: return wrong_type(e, what, "a number");
    }
}

Read<Object> as_object(Element e, std::string_view what) {
    if (e.type() != element_type::OBJECT) return wrong_type(e, what, "an object");
    return e.get_object().value_unsafe();
}

Read<Array> as_array(Element e, std::string_view what) {
    if (e.type() != element_type::ARRAY) return wrong_type(e, what, "an array");
    return e.get_array().value_unsafe();
}

Read<Members> Members::collect(Element e, std::initializer_list<std::string_view> names, Unknown unknown,
                               std::string_view what) {
    return collect(e, std::span<const std::string_view>(names.begin(), names.size()), unknown, what);
}

Read<Members> Members::collect(Element e, std::span<const std::string_view> names, Unknown unknown,
                               std::string_view what) {
    // Built where the caller receives it: every return gives `result`, so
    // the members are not copied on the way out.
    Read<Members> result{std::in_place};
    auto obj = as_object(e, what);
    if (!obj) {
        result = std::unexpected(std::move(obj.error()));
        return result;
    }
    Members& m = *result;
    m.count_ = names.size();
    if (m.count_ > kInline) {
        m.spill_names_.assign(names.begin(), names.end());
        m.spill_values_.resize(m.count_);
    } else {
        std::copy(names.begin(), names.end(), m.names_.begin());
    }
    const std::size_t count = m.count_;
    const std::string_view* declared = m.names();
    std::optional<Element>* values = m.values();
    // Records usually list their members in the declared order: each name
    // is looked for from the one after the last found, going round.
    std::size_t from = 0;
    for (auto field : *obj) {
        const std::string_view key = field.key;
        std::size_t i = from, tried = 0;
        while (tried < count && !same_name(declared[i], key)) {
            i = i + 1 == count ? 0 : i + 1;
            ++tried;
        }
        if (tried == count) {
            if (unknown == Unknown::Refuse) {
                result = read_error(cat("unknown field `", key, "`"));
                return result;
            }
            continue;
        }
        if (values[i]) {
            result = read_error(cat("duplicate field `", key, "`"));
            return result;
        }
        values[i] = field.value;
        from = i + 1 == count ? 0 : i + 1;
    }
    return result;
}

std::optional<Element> Members::find_by_text(std::string_view name) const {
    const std::string_view* declared = names();
    for (std::size_t i = 0; i < count_; ++i)
        if (same_name(declared[i], name)) return values()[i];
    return std::nullopt;
}

std::optional<Element> Members::find_non_null(std::string_view name) const {
    auto v = find(name);
    if (v && v->is_null()) return std::nullopt;
    return v;
}

Read<Element> Members::require(std::string_view name) const {
    auto v = find(name);
    if (!v) return read_error(cat("missing field `", name, "`"));
    return *v;
}

#define KC_MEMBER_GETTER(method, checked, type, conv)                         \
    Read<type> Members::checked(std::string_view name) const {                \
        auto v = require(name);                                               \
        if (!v) return std::unexpected(std::move(v.error()));                 \
        return conv(*v, name);                                                \
    }                                                                         \
    Read<std::optional<type>> Members::opt_##method(std::string_view name) const { \
        auto v = find_non_null(name);                                         \
        if (!v) return std::optional<type>();                                 \
        auto r = conv(*v, name);                                              \
        if (!r) return std::unexpected(std::move(r.error()));                 \
        return std::optional<type>(*r);                                       \
    }

KC_MEMBER_GETTER(str, checked_str, std::string_view, as_string)
KC_MEMBER_GETTER(boolean, boolean, bool, as_bool)
KC_MEMBER_GETTER(i64, i64, std::int64_t, as_i64)
KC_MEMBER_GETTER(u64, u64, std::uint64_t, as_u64)
KC_MEMBER_GETTER(u32, u32, std::uint32_t, as_u32)
KC_MEMBER_GETTER(f64, checked_f64, double, as_f64)
#undef KC_MEMBER_GETTER

Read<Object> Members::object(std::string_view name) const {
    auto v = require(name);
    if (!v) return std::unexpected(std::move(v.error()));
    return as_object(*v, name);
}

Read<Array> Members::array(std::string_view name) const {
    auto v = require(name);
    if (!v) return std::unexpected(std::move(v.error()));
    return as_array(*v, name);
}

std::optional<Element> find(Element obj, std::string_view name) {
    if (obj.type() != element_type::OBJECT) return std::nullopt;
    Object members = obj.get_object().value_unsafe();
    std::optional<Element> found;
    for (auto field : members)
        if (same_name(field.key, name)) found = field.value;
    return found;
}

std::optional<double> number_of(Element e) {
    auto v = as_f64(e, "");
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::int64_t> integer_of(Element e) {
    if (e.type() != element_type::INT64) return std::nullopt;
    return e.get_int64().value_unsafe();
}

std::optional<bool> bool_of(Element e) {
    if (e.type() != element_type::BOOL) return std::nullopt;
    return e.get_bool().value_unsafe();
}

std::string_view string_or(Element obj, std::string_view name, std::string_view fallback) {
    auto v = find(obj, name);
    if (!v) return fallback;
    return string_of(*v).value_or(fallback);
}

double number_or(Element obj, std::string_view name, double fallback) {
    auto v = find(obj, name);
    if (!v) return fallback;
    return number_of(*v).value_or(fallback);
}

bool bool_or(Element obj, std::string_view name, bool fallback) {
    auto v = find(obj, name);
    if (!v) return fallback;
    return bool_of(*v).value_or(fallback);
}

}  // namespace kc::json
