// Lower-casing and the normal forms against ICU's own UTF-16 functions
// (the text taken whole into UTF-16 and back), which is what the library
// must give.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "check.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

using namespace kc;

namespace {

std::string icu_lower(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::vector<UChar> out(static_cast<std::size_t>(u.length()) * 3 + 16);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), u.getBuffer(), u.length(), "", &status);
    std::string r;
    icu::UnicodeString(out.data(), n).toUTF8String(r);
    return r;
}

std::string icu_normal(std::string_view s, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string r;
    n->normalize(u, status).toUTF8String(r);
    return r;
}

std::string utf8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

}  // namespace

KC_TEST(lower_case_of_every_character) {
    // Each character between cased ASCII letters and after a barrier, and
    // on either side of a sigma that follows a letter (whether it counts
    // as cased, ignorable or neither decides the sigma's form).
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string ch = utf8(c);
        for (const std::string& s : {"Ab" + ch + "C. " + ch, "a" + ch + "\u03a3", "a\u03a3" + ch})
            CHECK_EQ(to_lower(s), icu_lower(s));
    }
}

KC_TEST(lower_case_of_sigma_in_every_context) {
    // A capital sigma is final or not by the cased letters and case-
    // ignorable characters around it, ASCII or not; every arrangement of
    // three neighbours on each side.
    const std::vector<std::string> pieces = {
        "A", "z", "1", " ", "'", ".", ":", "^", "`", "-",
        "\u00e9", "\u0307", "\u00ad", "\u02b0", "\u03a3", "\u03c2", "\u0130", "\U00010400", "\u3000",
    };
    for (const auto& a : pieces)
        for (const auto& b : pieces)
            for (const auto& c : pieces)
                for (const auto& d : pieces)
                    for (const std::string& s : {a + b + "\u03a3" + c + d, a + "\u03a3" + b + c + d})
                        CHECK_EQ(to_lower(s), icu_lower(s));
    // Long texts: sigmas far from the ends, among plain words.
    const std::string long_text = "THE WORD \u039f\u0394\u039f\u03a3 AND \u03a3\u039f\u03a6\u039f\u03a3. CAF\u00c9 "
                                  "\u0130STANBUL \u03a3 x\u03a3y 'A\u03a3' \u0391\u03a3\u0307\u00ad\u03a3";
    CHECK_EQ(to_lower(long_text), icu_lower(long_text));
}

KC_TEST(lower_case_of_text_that_is_not_utf8) {
    for (std::string_view s : {std::string_view("AB\xff\xce\xa3"), std::string_view("\xce\xa3\xce"),
                               std::string_view("\xc0\xafX\xc3\x89")})
        CHECK_EQ(to_lower(s), icu_lower(s));
}

KC_TEST(normal_forms_of_every_character) {
    // Each character alone, after a letter and before marks of two
    // classes given out of order.
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string s = "e" + utf8(c) + "\u0301\u0316 " + utf8(c);
        CHECK_EQ(nfc(s), icu_normal(s, true));
        CHECK_EQ(nfkd(s), icu_normal(s, false));
    }
}

KC_TEST(normal_forms_of_mark_runs_and_bad_bytes) {
    // Runs of marks in every order of four classes, around starters that
    // compose with them or not, and text that is not UTF-8.
    const std::vector<std::string> pieces = {"a", "e", "\u00e9", "\u0301", "\u0316", "\u0327", "\u0345",
                                             "\u1100", "\u1161", "\u11a8", "\ufb01", " "};
    for (const auto& a : pieces)
        for (const auto& b : pieces)
            for (const auto& c : pieces)
                for (const auto& d : pieces) {
                    const std::string s = a + b + c + d;
                    CHECK_EQ(nfc(s), icu_normal(s, true));
                    CHECK_EQ(nfkd(s), icu_normal(s, false));
                }
    for (std::string_view s : {std::string_view("e\xcc\x81\xff"), std::string_view("\xe0\x80" "e\xcc\x81"),
                               std::string_view("\xc3")}) {
        CHECK_EQ(nfc(s), icu_normal(s, true));
        CHECK_EQ(nfkd(s), icu_normal(s, false));
    }
}
