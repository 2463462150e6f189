#include "frame/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <simdjson.h>

#include "frame/text.hpp"

namespace kc::json {
namespace {

// Writes a finite, non-zero value in the project's float form at `p` and
// returns the end (at most 40 bytes). The shortest significant digits come
// from to_chars' scientific form ("d.ddde±xx"), laid out by hand.
template <class F>
char* layout_number(char* p, F v) {
    char sci[48];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* s = sci;
    if (*s == '-') {
        *p++ = '-';
        ++s;
    }
    // "d[.ddd]e±x": the exponent sits after the last 'e' (at most 5 bytes
    // from the end); the significant digits are the first one and the
    // fraction (at most 17 in all, 9 for a float).
    const char* e = end;
    while (e > s && *(e - 1) != 'e') --e;
    const char* exp_text = e;
    --e;  // at the 'e'
    const char first = s[0];
    const char* frac = s[1] == '.' ? s + 2 : s + 1;
    const int n = 1 + static_cast<int>(e - frac);
    // Copies significant digits [from, to) to p.
    auto digits = [&](int from, int to) {
        if (from >= to) return;
        if (from == 0) {
            *p++ = first;
            ++from;
        }
        p = std::copy(frac + (from - 1), frac + (to - 1), p);
    };
    int exp = 0;
    bool negative_exp = false;
    if (exp_text < end && (*exp_text == '+' || *exp_text == '-')) negative_exp = *exp_text++ == '-';
    for (; exp_text < end; ++exp_text) exp = exp * 10 + (*exp_text - '0');
    if (negative_exp) exp = -exp;

    // The plain range is decided on the value widened to 64 bits.
    const double mag = std::fabs(static_cast<double>(v));
    if (mag < 1e-5 || mag >= 1e16) {
        *p++ = first;
        if (n > 1) {
            *p++ = '.';
            digits(1, n);
        }
        *p++ = 'e';
        *p++ = exp < 0 ? '-' : '+';
        return std::to_chars(p, p + 8, exp < 0 ? -exp : exp).ptr;
    }
    if (exp >= 0) {
        if (n <= exp + 1) {
            digits(0, n);
            p = std::fill_n(p, exp + 1 - n, '0');
            *p++ = '.';
            *p++ = '0';
        } else {
            digits(0, exp + 1);
            *p++ = '.';
            digits(exp + 1, n);
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, -exp - 1, '0');
        digits(0, n);
    }
    return p;
}

// Any value in the project's float form at `p` (at most 40 bytes).
template <class F>
char* put_float_text(char* p, F v) {
    if (!std::isfinite(v)) return std::copy_n("null", 4, p);
    if (v == 0) return std::signbit(v) ? std::copy_n("-0.0", 4, p) : std::copy_n("0.0", 3, p);
    return layout_number(p, v);
}

constexpr std::size_t kNumberRoom = 48;

template <class F>
void append_number(std::string& out, F v) {
    char buf[kNumberRoom];
    out.append(buf, static_cast<std::size_t>(put_float_text(buf, v) - buf));
}

}  // namespace

void append_double(std::string& out, double v) { append_number(out, v); }
void append_float(std::string& out, float v) { append_number(out, v); }

std::string format_double(double v) {
    std::string s;
    append_double(s, v);
    return s;
}

std::string format_float(float v) {
    std::string s;
    append_float(s, v);
    return s;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// True when any of the eight bytes needs escaping: below 0x20, '"' or '\\'.
inline bool needs_escape8(std::uint64_t v) {
    auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
    return (below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0;
}

inline bool plain8(std::uint64_t v) { return (v & kHighs) == 0 && !needs_escape8(v); }

// Whether all of `s` is printable ASCII needing no escape (written as it is,
// and valid UTF-8), as the length of a leading stretch of such bytes: the
// whole size when it is, an earlier point (not always the first offending
// byte) when it is not.
inline std::size_t plain_prefix(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        if (!plain8(v)) return i;
    }
    if (i == n) return n;
    // The tail, as one word of whole bytes of `s`: the last eight (some
    // seen already), or a short text's first and last four, or its few
    // bytes padded with plain ones.
    const char* d = s.data();
    std::uint64_t v;
    if (n >= 8) {
        std::memcpy(&v, d + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, d, 4);
        std::memcpy(&last, d + n - 4, 4);
        v = first | std::uint64_t{last} << 32;
    } else {
        v = kOnes * ' ';
        for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d[k]);
    }
    return plain8(v) ? n : i;
}

// Copies the n bytes at `from` to `to` in overlapping words, inline rather
// than through a call (for the short texts of names and tokens); nothing
// outside either range is touched.
inline char* copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 16) {
        for (std::size_t k = 0; k + 16 < n; k += 16) std::memcpy(to + k, from + k, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else {
        for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
    }
    return to + n;
}

// The escapes of the bytes below 0x20, '"' and '\\', each at most six
// bytes; other bytes have none.
struct EscapeTable {
    char text[0x60][6] = {};
    unsigned char size[0x60] = {};
    constexpr EscapeTable() {
        constexpr char hex[] = "0123456789abcdef";
        for (unsigned c = 0; c < 0x20; ++c) {
            const char named = c == '\b'   ? 'b'
                               : c == '\t' ? 't'
                               : c == '\n' ? 'n'
                               : c == '\f' ? 'f'
                               : c == '\r' ? 'r'
                                           : 0;
            if (named) {
                set(c, {'\\', named});
            } else {
                set(c, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]});
            }
        }
        set('"', {'\\', '"'});
        set('\\', {'\\', '\\'});
    }
    constexpr void set(unsigned c, std::initializer_list<char> t) {
        size[c] = static_cast<unsigned char>(t.size());
        std::size_t k = 0;
        for (char x : t) text[c][k++] = x;
    }
};
constexpr EscapeTable escapes;

}  // namespace

std::string_view escape_of(unsigned char c) {
    return c < 0x60 ? std::string_view(escapes.text[c], escapes.size[c]) : std::string_view();
}

namespace {

std::size_t next_escape_portable(std::string_view s, std::size_t from) {
    const std::size_t n = s.size();
    std::size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const unsigned bits = escape_bits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
        if (bits) return i + static_cast<std::size_t>(std::countr_zero(bits));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        // The word only says whether to look closer: its flags are exact up
        // to the lowest, in memory order on little-endian machines only.
        if (needs_escape8(v)) break;
    }
    for (; i < n; ++i)
        if (!escape_of(static_cast<unsigned char>(s[i])).empty()) return i;
    return n;
}

#if KC_AVX512_KERNELS

// Sixty-four bytes at a time.
KC_AVX512_SCAN std::size_t next_escape_avx512(std::string_view s, std::size_t from) {
    const std::size_t n = s.size();
    for (std::size_t i = from; i < n; i += 64) {
        const std::uint64_t live = live_lanes(n - i);
        const std::uint64_t hits = escape_bits64(_mm512_maskz_loadu_epi8(live, s.data() + i)) & live;
        if (hits) return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
    return n;
}

#endif

}  // namespace

namespace json_internal {

std::size_t next_escape(std::string_view s, std::size_t from, ByteKernel kernel) {
#if KC_AVX512_KERNELS
    if (kernel == ByteKernel::Avx512) return next_escape_avx512(s, from);
#else
    (void)kernel;
#endif
    return next_escape_portable(s, from);
}

}  // namespace json_internal

std::size_t next_escape(std::string_view s, std::size_t from) {
    return json_internal::next_escape(s, from, best_byte_kernel());
}

void append_escaped(std::string& out, std::string_view s, std::size_t from) {
    std::size_t run = 0;
    for (std::size_t e = next_escape(s, from); e < s.size(); e = next_escape(s, e + 1)) {
        out.append(s.data() + run, e - run);
        out.append(escape_of(static_cast<unsigned char>(s[e])));
        run = e + 1;
    }
    out.append(s.data() + run, s.size() - run);
}

namespace {

// `s` in quotes, escaped from byte `plain` on (where its plain stretch
// ended).
void append_quoted(std::string& out, std::string_view s, std::size_t plain) {
    out.push_back('"');
    if (plain == s.size()) {
        out.append(s.data(), s.size());
    } else {
        append_escaped(out, s, plain);
    }
    out.push_back('"');
}

}  // namespace

void append_string(std::string& out, std::string_view s) { append_quoted(out, s, plain_prefix(s)); }

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
    if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    ++depth_;
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_object() {
    const bool had = need_comma_;
    --depth_;
    if (pretty_ && had) newline_indent();
    out_.push_back('}');
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    ++depth_;
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    const bool had = need_comma_;
    --depth_;
    if (pretty_ && had) newline_indent();
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

void Writer::put_plain(std::string_view s, bool as_key) {
    emit(s.size() + 4, [&](char* p) {  // separator, quotes, colon
        p = compact_separator(p);
        *p++ = '"';
        p = copy_short(p, s.data(), s.size());
        *p++ = '"';
        if (as_key) *p++ = ':';
        return p;
    });
    after_key_ = as_key;
}

// Short plain texts (most member names and tokens) go out with their
// separator in a single append; the rest are escaped and checked.
void Writer::put_string(std::string_view s, const char* invalid_message, bool as_key) {
    constexpr std::size_t kShort = 96;
    const std::size_t plain = plain_prefix(s);
    if (!pretty_ && plain == s.size() && s.size() <= kShort) {
        put_plain(s, as_key);
        return;
    }
    before_value();
    if (error_.empty() && !is_ascii(s.substr(plain)) && !simdjson::validate_utf8(s.data(), s.size()))
        error_ = invalid_message;
    append_quoted(out_, s, plain);
    if (as_key) out_.append(pretty_ ? ": " : ":");
    after_key_ = as_key;
}

Writer& Writer::key(Name name) {
    // Checked plain when built: only the pretty layout needs the general path.
    if (pretty_)
        put_string(name.text(), "", true);
    else
        put_plain(name.text(), true);
    return *this;
}

Writer& Writer::string(std::string_view s) {
    put_string(s, "string value is not valid UTF-8", false);
    return *this;
}

template <class F>
void Writer::put_number(F v) {
    if (pretty_) before_value();
    emit(kNumberRoom + 1, [&](char* p) { return put_float_text(pretty_ ? p : compact_separator(p), v); });
}

template <class I>
void Writer::put_integer(I v) {
    constexpr std::size_t room = 1 + std::numeric_limits<I>::digits10 + 2;  // separator, sign, digits
    if (pretty_) before_value();
    emit(room, [&](char* p) {
        p = pretty_ ? p : compact_separator(p);
        return std::to_chars(p, p + room - 1, v).ptr;
    });
}

Writer& Writer::integer(std::int64_t v) {
    put_integer(v);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    put_integer(v);
    return *this;
}

Writer& Writer::number(double v) {
    put_number(v);
    return *this;
}

Writer& Writer::number_f32(float v) {
    put_number(v);
    return *this;
}

Writer& Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::byte_array(std::span<const std::uint8_t> bytes) {
    // Byte arrays carry whole protobuf messages (thousands of elements):
    // each element is copied from a table instead of formatted.
    static const auto table = [] {
        std::array<std::array<char, 4>, 256> t{};  // digits, then the length in the last slot
        for (int v = 0; v < 256; ++v) {
            auto r = std::to_chars(t[v].data(), t[v].data() + 3, v);
            t[v][3] = static_cast<char>(r.ptr - t[v].data());
        }
        return t;
    }();
    before_value();
    out_.reserve(out_.size() + bytes.size() * 4 + 2);
    out_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out_.push_back(',');
        const auto& digits = table[bytes[i]];
        out_.append(digits.data(), static_cast<std::size_t>(digits[3]));
    }
    out_.push_back(']');
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

std::expected<std::string, std::string> Writer::finish() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(out_);
}

}  // namespace kc::json
