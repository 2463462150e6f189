// Text and byte helpers shared by every family: string building, Unicode
// white space, UTF-8 validation and walking, hexadecimal, quoting.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- string building -------------------------------------------------------

namespace detail {
inline void cat_one(std::string& out, std::string_view s) { out.append(s); }
inline void cat_one(std::string& out, const char* s) { out.append(s); }
inline void cat_one(std::string& out, const std::string& s) { out.append(s); }
inline void cat_one(std::string& out, char c) { out.push_back(c); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>)
void cat_one(std::string& out, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
}  // namespace detail

// Concatenates texts, characters and integers (decimal) into one string.
template <class... A>
std::string cat(const A&... parts) {
    std::string out;
    (detail::cat_one(out, parts), ...);
    return out;
}

// ---- Unicode white space and UTF-8 ------------------------------------------

// True for exactly the characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `pos` of valid UTF-8 and advances `pos`
// past it. The input must be valid UTF-8 (every Python str is).
inline char32_t next_char(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> len);
    for (int i = 1; i < len && pos + i < s.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    // Never step past the end, even on a truncated sequence: text that
    // breaks the precondition gives odd characters, not out-of-range views.
    pos = std::min(pos + static_cast<std::size_t>(len), s.size());
    return c;
}

// Decodes the character ending just before `end` of valid UTF-8 and moves
// `end` back to its first byte.
inline char32_t prev_char(std::string_view s, std::size_t& end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    char32_t c = next_char(s, p);
    end = start;
    return c;
}

void append_utf8(std::string& out, char32_t c);

// True when every byte is below 0x80 (usable at compile time).
constexpr bool is_ascii(std::string_view s) {
    if !consteval {
        // Words at a time: most texts checked here are long and ASCII. The
        // last word overlaps the ones before it rather than ending in a
        // byte loop.
        const std::size_t n = s.size();
        if (n >= 8) {
            auto word = [&](std::size_t at) {
                std::uint64_t v;
                std::memcpy(&v, s.data() + at, 8);
                return v;
            };
            std::uint64_t any = word(n - 8);
            std::size_t i = 0;
            for (; i + 16 <= n; i += 16) any |= word(i) | word(i + 8);
            if (i + 8 <= n) any |= word(i);
            return (any & 0x8080808080808080ull) == 0;
        }
    }
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// The general case of trim_white_space: decodes each end.
std::string_view trim_white_space_slow(std::string_view s);

// Removes leading and trailing White_Space characters. Most texts begin and
// end with a visible ASCII character: those are settled without decoding.
inline std::string_view trim_white_space(std::string_view s) {
    auto visible_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!s.empty() && visible_ascii(s.front()) && visible_ascii(s.back())) return s;
    return trim_white_space_slow(s);
}

// Hands `f` each piece of `s` between runs of White_Space characters, in
// order; no empty pieces.
template <class F>
void for_each_white_space_word(std::string_view s, F&& f) {
    std::size_t pos = 0, start = 0;
    bool in_word = false;
    while (pos < s.size()) {
        const std::size_t here = pos;
        const bool ws = is_white_space(next_char(s, pos));
        if (ws && in_word) {
            f(s.substr(start, here - start));
            in_word = false;
        } else if (!ws && !in_word) {
            start = here;
            in_word = true;
        }
    }
    if (in_word) f(s.substr(start));
}

// Splits on runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);
// How many pieces split_white_space gives, without keeping them.
std::size_t count_white_space_words(std::string_view s);

// Where and why a byte string is not UTF-8. `error_len` is the length of
// the invalid sequence (1 to 3), or 0 when the input ends inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to;
    int error_len;
    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string describe() const;
};

std::optional<Utf8Error> validate_utf8(ByteView bytes);

// The largest character boundary of valid UTF-8 `s` that is <= n.
inline std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Number of characters (code points) of valid UTF-8.
std::size_t char_count(std::string_view s);

// ---- hexadecimal ------------------------------------------------------------

std::string to_hex(ByteView bytes);
// Value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Decodes an even number of hexadecimal digits of either case; nullopt on
// any other character or an odd length.
std::optional<Bytes> from_hex(std::string_view hex);

// ---- quoting ----------------------------------------------------------------

// The text as a double-quoted literal with backslash escapes for quotation
// marks, backslashes and control characters (\n, \r, \t, \0, else \u{..}).
std::string quote_escaped(std::string_view s);

}  // namespace kc
