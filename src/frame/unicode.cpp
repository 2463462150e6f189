#include "frame/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "frame/text.hpp"

namespace kc {
namespace {

// ICU reports a failed allocation through a status or a bogus string rather
// than by throwing: the call then fails as any allocation would, instead of
// handing back text that was never normalised or mapped.
void check(UErrorCode status) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode data: ") + u_errorName(status));
}

void check(const icu::UnicodeString& s) {
    if (s.isBogus()) throw std::bad_alloc();
}

const icu::Normalizer2* checked(const icu::Normalizer2* n, UErrorCode status) {
    check(status);
    // (ICU gives no instance, with no error, when setting it up ran out of memory.)
    if (n == nullptr) throw std::bad_alloc();
    return n;
}

// ICU puts combining marks into canonical order by insertion, which is
// quadratic in a long run of marks given out of order. Canonical ordering
// is a stable sort of each run of marks (combining class != 0) by class, so
// stably sorting every run first leaves the normal form unchanged and lets
// ICU append each mark in constant time. A run is taken as ICU will see it,
// decomposed by `decomposer`: a starter whose decomposition is marks only
// is part of it. Returns nothing when every run is already in order.
std::optional<std::string> order_combining_runs(std::string_view s, const icu::Normalizer2* decomposer) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = checked(icu::Normalizer2::getNFDInstance(status), status);
    // (getCombiningClass of the NFD data: u_getCombiningClass looks the
    // instance up on every call.)
    auto class_of = [&](UChar32 c) { return static_cast<std::uint8_t>(nfd->getCombiningClass(c)); };
    icu::UnicodeString decomposition;
    // Hands `take` the marks character `c` (at [begin, end) of s; from
    // U+0300 on, the caller settles every character below the first
    // combining mark) brings to a run, in order: itself, or the code points
    // of its decomposition. False when it is a starter, which ends a run: a
    // character with a boundary before it is one. A starter whose
    // decomposition is marks only (the Tibetan vowel signs U+0F73, U+0F75,
    // U+0F81; halfwidth sound marks in the compatibility forms) is not: its
    // marks join the run, each with its own class, or the run would reach
    // ICU out of order however its other marks were sorted.
    auto marks_of = [&](char32_t c, std::size_t begin, std::size_t end, auto&& take) {
        if (decomposer->hasBoundaryBefore(static_cast<UChar32>(c))) return false;
        if (const std::uint8_t cc = class_of(static_cast<UChar32>(c)); cc != 0) {
            take(cc, begin, end, U_SENTINEL);
            return true;
        }
        if (!decomposer->getDecomposition(static_cast<UChar32>(c), decomposition)) return false;
        check(decomposition);
        for (int32_t i = 0; i < decomposition.length(); i = decomposition.moveIndex32(i, 1))
            if (class_of(decomposition.char32At(i)) == 0) return false;
        for (int32_t i = 0; i < decomposition.length(); i = decomposition.moveIndex32(i, 1)) {
            const UChar32 m = decomposition.char32At(i);
            take(class_of(m), begin, end, m);
        }
        return true;
    };

    struct Mark {
        std::uint8_t cc;
        bool own;                // in `pieces` rather than in s
        std::size_t begin, end;  // byte range
    };
    std::string out;
    bool changed = false;
    // A run in order so far is only followed (its last class); its marks
    // are listed once it turns out of order.
    bool in_run = false, disordered = false;
    std::uint8_t last = 0;
    std::vector<Mark> run;
    std::string pieces;  // marks taken out of decompositions, in UTF-8
    std::size_t run_begin = 0, run_end = 0;  // the bytes of s the run covers
    std::size_t copied = 0;                   // bytes of s already in out
    auto follow = [&](std::uint8_t cc, std::size_t, std::size_t, UChar32) {
        if (cc < last) disordered = true;
        last = cc;
    };
    auto list = [&](std::uint8_t cc, std::size_t begin, std::size_t end, UChar32 m) {
        if (m == U_SENTINEL) {
            run.push_back(Mark{cc, false, begin, end});
            return;
        }
        const std::size_t at = pieces.size();
        icu::UnicodeString(m).toUTF8String(pieces);
        run.push_back(Mark{cc, true, at, pieces.size()});
    };
    auto end_run = [&]() {
        if (in_run && disordered) {
            if (!changed) out.reserve(s.size());
            changed = true;
            out.append(s.substr(copied, run_begin - copied));
            std::stable_sort(run.begin(), run.end(), [](const Mark& a, const Mark& b) { return a.cc < b.cc; });
            for (const Mark& m : run) out.append((m.own ? std::string_view(pieces) : s).substr(m.begin, m.end - m.begin));
            copied = run_end;
        }
        in_run = disordered = false;
        last = 0;
        run.clear();
        pieces.clear();
    };
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t begin = pos;
        const char32_t c = next_char(s, pos);
        if (c < 0x300) {
            // A starter: the usual case, settled before anything is asked
            // of ICU.
            if (in_run) end_run();
            continue;
        }
        bool mark = false;
        if (disordered) {
            mark = marks_of(c, begin, pos, list);
        } else {
            mark = marks_of(c, begin, pos, follow);
            if (mark && !in_run) run_begin = begin;
            if (mark && disordered) {
                // The first step back: list the run so far, this character included.
                for (std::size_t p = run_begin; p < pos;) {
                    const std::size_t b = p;
                    const char32_t earlier = next_char(s, p);
                    marks_of(earlier, b, p, list);
                }
            }
        }
        if (!mark) {
            if (in_run) end_run();
            continue;
        }
        in_run = true;
        run_end = pos;
    }
    end_run();
    if (!changed) return std::nullopt;
    out.append(s.substr(copied));
    return out;
}

// `decomposer`: the decomposition `n` starts from (NFD for NFC).
std::string normalize(const icu::Normalizer2* n, const icu::Normalizer2* decomposer, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    auto piece = [](std::string_view v) { return icu::StringPiece(v.data(), static_cast<int32_t>(v.size())); };
    std::optional<std::string> ordered = order_combining_runs(text, decomposer);
    std::string_view s = ordered ? std::string_view(*ordered) : text;
    if (!validate_utf8(as_bytes(s))) {
        // Text in canonical order and already in the form (most text) comes
        // back as it is. Only such text is checked: ICU's check, too, puts
        // marks in order one insertion at a time.
        if (!ordered && n->isNormalizedUTF8(piece(s), status) && U_SUCCESS(status)) return std::string(s);
        status = U_ZERO_ERROR;
        // The rest is normalised in UTF-8, without the round trip through
        // UTF-16.
        std::string result;
        icu::StringByteSink<std::string> sink(&result, static_cast<int32_t>(s.size()));
        n->normalizeUTF8(0, piece(s), sink, nullptr, status);
        check(status);
        return result;
    }
    // Not UTF-8: ICU's substitutions for the bad bytes.
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(piece(s));
    check(src);
    icu::UnicodeString out = n->normalize(src, status);
    check(status);
    check(out);
    std::string result;
    out.toUTF8String(result);
    return result;
}

// u_strToLower / u_strToUpper with the root locale: the full default
// mappings, final sigma included.
template <class Fn>
std::string map_case(std::string_view s, Fn fn) {
    icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    check(src);
    std::vector<UChar> dest(static_cast<std::size_t>(src.length()) * 3 + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = fn(dest.data(), static_cast<int32_t>(dest.size()), src.getBuffer(), src.length(), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        dest.resize(static_cast<std::size_t>(len) + 1);
        status = U_ZERO_ERROR;
        len = fn(dest.data(), static_cast<int32_t>(dest.size()), src.getBuffer(), src.length(), "", &status);
    }
    check(status);
    const icu::UnicodeString mapped(dest.data(), len);
    check(mapped);
    std::string out;
    mapped.toUTF8String(out);
    return out;
}

}  // namespace

std::string nfc(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc_instance = checked(icu::Normalizer2::getNFCInstance(status), status);
    const icu::Normalizer2* nfd_instance = checked(icu::Normalizer2::getNFDInstance(status), status);
    return normalize(nfc_instance, nfd_instance, s);
}

void load_normalisers() {
    UErrorCode status = U_ZERO_ERROR;
    (void)checked(icu::Normalizer2::getNFCInstance(status), status);
    (void)checked(icu::Normalizer2::getNFDInstance(status), status);
    (void)checked(icu::Normalizer2::getNFKDInstance(status), status);
}

std::string nfkd(std::string_view s) {
    if (is_ascii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd_instance = checked(icu::Normalizer2::getNFKDInstance(status), status);
    return normalize(nfkd_instance, nfkd_instance, s);
}

namespace {

// Whether the capital sigma occupying [at, after) of valid UTF-8 `s` is
// final: a cased letter before it and none after it, skipping the
// case-ignorable characters on either side (as ICU decides it; a
// character both cased and case-ignorable counts as ignorable).
bool final_sigma(std::string_view s, std::size_t at, std::size_t after) {
    auto cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0; };
    auto ignorable = [](char32_t c) {
        return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0;
    };
    bool before = false;
    for (std::size_t p = at; p > 0;) {
        const char32_t c = prev_char(s, p);
        if (ignorable(c)) continue;
        before = cased(c);
        break;
    }
    if (!before) return false;
    for (std::size_t p = after; p < s.size();) {
        const char32_t c = next_char(s, p);
        if (ignorable(c)) continue;
        return !cased(c);
    }
    return true;
}

// Appends `run` (ASCII) lower-cased.
void append_ascii_lower(std::string& out, std::string_view run) {
    const std::size_t at = out.size();
    out.resize(at + run.size());
    char* d = out.data() + at;
    for (std::size_t k = 0; k < run.size(); ++k) {
        const auto c = static_cast<unsigned char>(run[k]);
        d[k] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
}

}  // namespace

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out;
        append_ascii_lower(out, s);
        return out;
    }
    // Text that is not UTF-8 keeps ICU's handling of the bad bytes.
    if (validate_utf8(as_bytes(s))) return map_case(s, u_strToLower);
    // In the root locale the full lower case of a character is its simple
    // one, except U+0130 (two characters) and the capital sigma (final or
    // not by its context): characters are mapped one at a time, without
    // the round trip through UTF-16.
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t run = pos;
        while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
        append_ascii_lower(out, s.substr(pos, run - pos));
        if (run == s.size()) break;
        pos = run;
        const char32_t c = next_char(s, pos);
        if (c == 0x3A3)
            out += final_sigma(s, run, pos) ? "\u03c2" : "\u03c3";
        else if (c == 0x130)
            out += "i\u0307";
        else
            append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    return out;
}

std::string to_upper(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return map_case(s, u_strToUpper);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_alphabetic(c) || is_numeric(c);
}

std::size_t nfkd_word_count(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = checked(icu::Normalizer2::getNFKDInstance(status), status);
    std::size_t words = 0;
    bool in_word = false;
    auto see = [&](char32_t c) {
        const bool white = is_white_space(c);
        if (!white && !in_word) ++words;
        in_word = !white;
    };
    icu::UnicodeString decomposition;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_char(s, pos);
        if (c < 0x80 || !n->getDecomposition(static_cast<UChar32>(c), decomposition)) {
            see(c);
            continue;
        }
        check(decomposition);
        for (int32_t i = 0; i < decomposition.length();) {
            const UChar32 d = decomposition.char32At(i);
            see(static_cast<char32_t>(d));
            i += U16_LENGTH(d);
        }
    }
    return words;
}

}  // namespace kc
