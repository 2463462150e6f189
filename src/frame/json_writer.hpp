// The one JSON writer. Compact by default (two-space pretty form on
// request); members are written in the order the caller writes them, which
// for records is their declared order. Numbers and strings follow the
// project's conventions exactly:
//   - floats: shortest text that reads back to the same value, integral
//     values keep ".0", plain notation for 1e-5 <= |x| < 1e16, otherwise
//     d[.ddd]e±x (1e-7, 1.5e+16); NaN and infinities as null;
//   - strings: only '"' '\\' and control characters escaped (\b \t \n \f \r,
//     others \u00xx in lower case); '/' and non-ASCII written as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/byte_kernels.hpp"

namespace kc::json {

// The float forms above, for a 64-bit value and for a 32-bit value (whose
// shortest text is the shortest that reads back to the same 32-bit float).
std::string format_double(double v);
std::string format_float(float v);
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

// What the writer puts inside a string literal for byte `c` (\", \n,
// \u0001 …); empty for a byte written as it is.
std::string_view escape_of(unsigned char c);

#if defined(__SSE2__)
// Bit k set where byte k of `v` is one the writer escapes (below 0x20, '"'
// or '\\').
inline unsigned escape_bits16(__m128i v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

#if KC_AVX512_KERNELS
// The same for 64 bytes, for the AVX-512 kernels.
KC_AVX512_SCAN inline std::uint64_t escape_bits64(__m512i v) {
    return _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20)) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
}
#endif

// The first byte of `s` at or after `from` that the writer escapes, or
// s.size(); sixteen or eight bytes at a time.
std::size_t next_escape(std::string_view s, std::size_t from);

namespace json_internal {
// next_escape with a chosen kernel, which must be available.
std::size_t next_escape(std::string_view s, std::size_t from, ByteKernel kernel);
}  // namespace json_internal

// Appends the inside of the string literal of `s` (its bytes escaped, no
// quotes), from byte `from` on; the bytes before it are copied as they are.
void append_escaped(std::string& out, std::string_view s, std::size_t from = 0);

// A member name written in the source: checked when the program is built
// to need no escaping (printable ASCII other than '"' and '\\'), so the
// writer copies it as it is.
class Name {
public:
    template <std::size_t N>
    consteval Name(const char (&text)[N]) : text_(text, N - 1) {
        for (char c : text_)
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') throw "a member name needing escapes";
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class Writer {
public:
    explicit Writer(bool pretty = false) : pretty_(pretty) {}

    // Room for `bytes` of output up front, for large documents whose size
    // is roughly known (spares the copies of repeated growth).
    Writer& reserve(std::size_t bytes) {
        out_.reserve(bytes);
        return *this;
    }

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // Writes a member name; the next value call writes its value.
    Writer& key(Name name);
    template <class S>
        requires(!std::is_array_v<S> && std::is_convertible_v<const S&, std::string_view>)
    Writer& key(const S& name) {
        put_string(name, "member name is not valid UTF-8", true);
        return *this;
    }

    Writer& string(std::string_view s);
    Writer& integer(std::int64_t v);
    Writer& unsigned_integer(std::uint64_t v);
    Writer& number(double v);
    Writer& number_f32(float v);
    Writer& boolean(bool v);
    Writer& null();
    // An array of integers 0..255, one per byte (compact writers only).
    Writer& byte_array(std::span<const std::uint8_t> bytes);
    // An already rendered compact JSON value (compact writers only).
    Writer& raw(std::string_view json);

    // The text, or the reason it cannot be produced (a string that is not
    // valid UTF-8).
    std::expected<std::string, std::string> finish() &&;

private:
    void before_value();
    void newline_indent();
    // Writes the pending separator of a compact writer at `p` (at most one
    // byte) and returns the end; the caller appends it with its value in one
    // go.
    char* compact_separator(char* p) {
        if (after_key_) {
            after_key_ = false;
        } else if (depth_ != 0) {
            if (need_comma_) *p++ = ',';
            need_comma_ = true;
        }
        return p;
    }
    // Writes at most `room` bytes straight after the text: `write` gets
    // where to write and returns the end of what it wrote (no staging
    // buffer, no copy).
    template <class Write>
    void emit(std::size_t room, Write write) {
        const std::size_t at = out_.size();
        out_.resize_and_overwrite(at + room, [&](char* d, std::size_t) {
            return static_cast<std::size_t>(write(d + at) - d);
        });
    }
    template <class F>
    void put_number(F v);
    template <class I>
    void put_integer(I v);
    void put_string(std::string_view s, const char* invalid_message, bool as_key);
    // A compact writer's string or member name that needs no escaping, with
    // its separator, in one append.
    void put_plain(std::string_view s, bool as_key);

    std::string out_;
    std::size_t depth_ = 0;
    // Whether the innermost open container already holds a value.
    bool need_comma_ = false;
    bool after_key_ = false;
    bool pretty_;
    std::string error_;
};

}  // namespace kc::json
