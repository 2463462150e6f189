/*
 * Implements the out-of-line text helpers: UTF-8 encoding, white-space trimming, splitting and
 * counting, UTF-8 validation that locates errors, code point counting, hexadecimal conversion and
 * quoting. Splitting and counting both go through the header's for_each_white_space_word, so they
 * always agree on what a word is. quote_escaped decodes with next_char and re-encodes with
 * append_utf8, so its input must be valid UTF-8.
 */
#include "frame/text.hpp"

#include <array>

#include <simdjson.h>

namespace kc {

// Picks 1 to 4 bytes by range. For example, U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes forward from the start, then backward from the end, stopping at begin. All-white-space
// input leaves begin at s.size(), so the result is an empty view.
std::string_view trim_white_space_slow(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t p = begin;
        if (!is_white_space(next_char(s, p))) break;
        begin = p;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t p = end;
        if (!is_white_space(prev_char(s, p))) break;
        end = p;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    for_each_white_space_word(s, [&](std::string_view word) { out.push_back(word); });
    return out;
}

std::size_t count_white_space_words(std::string_view s) {
    std::size_t count = 0;
    for_each_white_space_word(s, [&](std::string_view) { ++count; });
    return count;
}

std::string Utf8Error::describe() const {
    // An error_len of 0 is the agreed mark for input that ended inside a sequence.
    if (error_len == 0) return cat("incomplete utf-8 byte sequence from index ", valid_up_to);
    return cat("invalid utf-8 sequence of ", error_len, " bytes from index ", valid_up_to);
}

// Reports the maximal invalid prefix the way the common validators do: the
// error length counts the bytes that could start a valid sequence.
std::optional<Utf8Error> validate_utf8(ByteView v) {
    // Valid text (the usual case) is confirmed by the vectorised validator;
    // only invalid input is walked byte by byte to say where and why.
    if (simdjson::validate_utf8(reinterpret_cast<const char*>(v.data()), v.size())) return std::nullopt;
    const std::size_t n = v.size();
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const std::uint8_t first = v[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        // The lead byte sets the width. Continuation bytes, C0, C1 and F5 to FF give 0 and are
        // reported as one invalid byte.
        int width = (first >= 0xC2 && first <= 0xDF)   ? 2
                    : (first >= 0xE0 && first <= 0xEF) ? 3
                    : (first >= 0xF0 && first <= 0xF4) ? 4
                                                       : 0;
        if (width == 0) return Utf8Error{start, 1};
        auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
        // A lead byte with nothing after it is incomplete (length 0), not invalid.
        if (i + 1 >= n) return Utf8Error{start, 0};
        std::uint8_t second = v[i + 1];
        bool ok2;
        if (width == 2) {
            ok2 = cont(second);
        } else if (width == 3) {
            // The second byte's allowed range shuts out overlong forms (after E0 and F0),
            // surrogates (after ED) and code points above U+10FFFF (after F4). A failure here
            // counts only the lead byte.
            ok2 = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                  : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                    : cont(second);
        } else {
            ok2 = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                  : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                    : cont(second);
        }
        if (!ok2) return Utf8Error{start, 1};
        // Running out of bytes is incomplete. A bad byte at offset k reports the k bytes before
        // it: E2 82 41 gives length 2 from the E2.
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return Utf8Error{start, 0};
            if (!cont(v[i + k])) return Utf8Error{start, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), which is one per code point;
    // C3 A9 counts 1.
    for (unsigned char b : s) count += (b & 0xC0) != 0x80;
    return count;
}

std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, in lower case: 0xAF becomes "af".
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

namespace {
// Maps all 256 byte values to their hex_value at compile time, -1 for non-digits, so the decode
// loop has no branches.
constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<std::int8_t>(hex_value(static_cast<char>(c)));
    return t;
}
constexpr auto kHexTable = make_hex_table();
}  // namespace

std::optional<Bytes> from_hex(std::string_view hex) {
    // An odd length is rejected before any work. Empty input gives an empty vector.
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(hex.data());
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = kHexTable[in[2 * i]], lo = kHexTable[in[2 * i + 1]];
        bad |= hi | lo;  // any -1 sets the sign bit
        // lo is masked so that a -1 cannot spread into the high nibble. Bytes written from bad
        // digits are thrown away by the check after the loop.
        out[i] = static_cast<std::uint8_t>(static_cast<unsigned>(hi) << 4 | (static_cast<unsigned>(lo) & 0x0F));
    }
    if (bad < 0) return std::nullopt;
    return out;
}

std::string quote_escaped(std::string_view s) {
    std::string out;
    // Room for unescaped text and both quotes; escapes make it grow further.
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next_char(s, pos);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // C0 controls, DEL and the C1 controls U+0080 to U+009F have no short escape.
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u{";
                    bool started = false;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        unsigned d = (c >> shift) & 0xF;
                        if (d || started || shift == 0) {
                            out.push_back(digits[d]);
                            started = true;
                        }
                    }
                    out.push_back('}');
                } else {
                    // Every other character is re-encoded unchanged.
                    append_utf8(out, c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kc
