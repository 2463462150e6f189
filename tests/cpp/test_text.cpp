// White space, UTF-8, hex and base64 helpers.
#include "check.hpp"
#include "frame/base64.hpp"
#include "frame/text.hpp"

#include <unicode/uchar.h>

using namespace kc;

KC_TEST(white_space_trim_and_split) {
    CHECK_EQ(trim_white_space("\n\t a b \u3000\u00a0"), "a b");
    CHECK_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
    CHECK_EQ(trim_white_space(" \u2028\u0085 "), "");
    // One visible ASCII end is not enough to leave the text whole.
    CHECK_EQ(trim_white_space("x\u00a0"), "x");
    CHECK_EQ(trim_white_space("\u3000x"), "x");
    CHECK_EQ(trim_white_space("a\t"), "a");
    CHECK_EQ(trim_white_space("\vb"), "b");
    CHECK_EQ(trim_white_space("~"), "~");
    CHECK_EQ(trim_white_space("\x7f z\x7f"), "\x7f z\x7f");
    CHECK_EQ(trim_white_space(""), "");
    auto parts = split_white_space("  one\u2003two\t\tthree\u202f");
    CHECK_EQ(parts.size(), 3u);
    CHECK_EQ(parts[0], "one");
    CHECK_EQ(parts[1], "two");
    CHECK_EQ(parts[2], "three");
    CHECK(split_white_space(" \t ").empty());
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        CHECK(is_white_space(c));
    for (char32_t c : {0x08, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x41}) CHECK(!is_white_space(c));
}

KC_TEST(ascii_test_sees_every_byte) {
    // A byte of 0x80 or above at any place of any length up to three words
    // and a half, so every word and the overlapping last one are covered.
    for (std::size_t n = 0; n <= 28; ++n) {
        std::string s(n, 'a');
        CHECK(is_ascii(s));
        for (std::size_t at = 0; at < n; ++at) {
            for (char high : {'\x80', '\xff'}) {
                s[at] = high;
                CHECK(!is_ascii(s));
            }
            s[at] = '\x7f';
            CHECK(is_ascii(s));
            s[at] = 'a';
        }
    }
    static_assert(is_ascii("plain") && !is_ascii("caf\xc3\xa9"));
}

KC_TEST(utf8_validation_reasons) {
    auto check = [](std::string_view bytes, const char* reason) {
        auto e = validate_utf8(as_bytes(bytes));
        if (!reason) {
            CHECK(!e.has_value());
            return;
        }
        CHECK(e.has_value());
        if (e) CHECK_EQ(e->describe(), reason);
    };
    check("plain é 🙂", nullptr);
    check("ab\xff", "invalid utf-8 sequence of 1 bytes from index 2");
    check("\xc3", "incomplete utf-8 byte sequence from index 0");
    check("a\xe2\x82", "incomplete utf-8 byte sequence from index 1");
    check("\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0");
    check("\xf0\x9f\x99x", "invalid utf-8 sequence of 3 bytes from index 0");
    check("\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
    check("\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
    check("\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0");
}

KC_TEST(char_boundaries) {
    std::string_view s = "aé🙂";  // 1 + 2 + 4 bytes
    CHECK_EQ(floor_char_boundary(s, 2), 1u);
    CHECK_EQ(floor_char_boundary(s, 3), 3u);
    CHECK_EQ(floor_char_boundary(s, 6), 3u);
    CHECK_EQ(floor_char_boundary(s, 99), 7u);
    CHECK_EQ(char_count(s), 3u);
}

KC_TEST(hex_codec) {
    std::uint8_t raw[] = {0x00, 0xab, 0xff};
    CHECK_EQ(to_hex(raw), "00abff");
    CHECK(from_hex("00ABff").has_value());
    CHECK(!from_hex("0").has_value());
    CHECK(!from_hex("0g").has_value());
}

KC_TEST(base64_round_trip_rfc4648_vectors) {
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* coded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) {
        CHECK_EQ(base64_encode(as_bytes(plain[i])), coded[i]);
        auto back = base64_decode(coded[i]);
        CHECK(back.has_value());
        if (back) CHECK_EQ(std::string(as_text(*back)), plain[i]);
    }
}

KC_TEST(base64_refusal_reasons) {
    struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},
        {"Zm9v_w==", "Invalid symbol 95, offset 4."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        CHECK(!r.has_value());
        if (!r) CHECK_EQ(r.error(), c.reason);
    }
}

// Found by fuzzing: a stray continuation byte or a sequence cut off by the
// end of the text stepped past the end and threw from substr. Such text is
// outside the helpers' contract; they must still stay inside it.
KC_TEST(broken_utf8_stays_in_bounds) {
    for (std::string_view s : {std::string_view("\x89"), std::string_view("a\xe2"), std::string_view("\xf0\x9f"),
                               std::string_view("\x89 x \xc2"), std::string_view(" \xe3\x80")}) {
        std::string_view t = trim_white_space(s);
        CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
        std::size_t total = 0;
        for (std::string_view w : split_white_space(s)) {
            CHECK(w.data() >= s.data() && w.data() + w.size() <= s.data() + s.size());
            total += w.size();
        }
        CHECK(total <= s.size());
        CHECK(char_count(s) <= s.size());
        CHECK(floor_char_boundary(s, s.size()) <= s.size());
    }
}

// The export reader looks for \p{Nd} digits only at ASCII digits and at lead
// bytes from 0xD9 on: no character from U+0080 to U+065F may be a digit in
// the ICU the module is built with.
KC_TEST(no_decimal_digit_between_ascii_and_arabic_indic) {
    for (UChar32 c = 0x80; c < 0x660; ++c) CHECK(u_charType(c) != U_DECIMAL_DIGIT_NUMBER);
    CHECK(u_charType(0x660) == U_DECIMAL_DIGIT_NUMBER);
}
