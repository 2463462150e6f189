#include "extraction/export_parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#if !KC_AVX512_KERNELS && defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "frame/clock.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"
#include "frame/memory.hpp"
#include "frame/sort.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

namespace kc::extraction::gemini {

namespace {

// ---- regular expressions ---------------------------------------------------------------
//
// ICU's \s is [\t\n\f\r\p{Z}], which leaves out U+000B and U+0085; white
// space everywhere else in the library is the White_Space property, so the
// patterns spell it out. \d is \p{Nd} in ICU, as wanted.
//
// The month name's "three or more letters" is written as three letters and
// an open run: ICU keeps a backtrack entry for every repeat of a counted
// loop, so a long run of letters after a day number (a pasted sequence)
// would exhaust its stack and hide the real timestamp further on, where an
// open run of one class is stepped through without growing the stack.

#define WS "\\p{White_Space}"

enum PatternId : int {
    PROMPTED_RE,
    TS_RE,
    BR_LEAD_RE,
    END_RESP_RE,
    BR_RE,
    HR_RE,
    pattern_count,
};

constexpr const char* pattern_texts[pattern_count] = {
    "Prompted" WS,
    "(\\d{1,2})" WS "+(\\p{L}{3}\\p{L}*)" WS "+(\\d{4})," WS "+(\\d{2}):(\\d{2}):(\\d{2})" WS "+\\p{L}+",
    "(?i)^" WS "*<br" WS "*/?>" WS "*",
    "(?s)</div>" WS "*<div class=\"content-cell",
    "(?i)<br" WS "*/?>",
    "(?i)<hr" WS "*/?>",
};

#undef WS

// A text each pattern must match: ICU can report success for a pattern
// whose set-up ran out of memory and that then never matches, so each is
// tried once before it is kept.
constexpr const char* pattern_samples[pattern_count] = {
    "Prompted ", "1 May 2024, 10:11:12 UTC", " <BR/> ", "</div>\n<div class=\"content-cell", "<Br >", "<hr/>",
};

// Compiled once, on first use; a compiled pattern is immutable and shared by
// every thread, each call making its own matchers.
const icu::RegexPattern& pattern(PatternId id) {
    static const auto compiled = [] {
        std::array<std::unique_ptr<icu::RegexPattern>, pattern_count> all;
        for (int i = 0; i < pattern_count; ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where;
            const icu::UnicodeString text = icu::UnicodeString::fromUTF8(pattern_texts[i]);
            if (text.isBogus()) throw std::bad_alloc();
            all[i].reset(icu::RegexPattern::compile(text, 0, where, status));
            // Out of memory fails this call (the next one compiles again);
            // the texts are fixed, so any other failure is a broken build.
            if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
            if (U_FAILURE(status) || !all[i]) std::abort();
            const icu::UnicodeString sample = icu::UnicodeString::fromUTF8(pattern_samples[i]);
            std::unique_ptr<icu::RegexMatcher> m(sample.isBogus() ? nullptr : all[i]->matcher(sample, status));
            if (!m || U_FAILURE(status) || !m->find(status) || U_FAILURE(status)) throw std::bad_alloc();
        }
        return all;
    }();
    return *compiled[id];
}

// ASCII bytes with the White_Space property (U+0009..U+000D, U+0020).
constexpr bool ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Where a match of a pattern could begin, at or after `from`, and where it
// must end by: every match starting at `start` lies within [start, end).
// The patterns here start with a fixed character or a digit, so plain scans
// find the places worth trying, and cheap checks of the ASCII bytes that
// follow pass over places where the pattern cannot match (a byte that is
// ASCII and not white space where the pattern needs white space, or needs
// one fixed character). Where every byte a match would take is ASCII, the
// match is plain to see (ASCII white space is U+0009..U+000D and U+0020,
// no class question arises) and `match_end` says where it ends; ICU decides
// every other place. A start of npos means nowhere.
struct Candidate {
    std::size_t start;
    std::size_t end;
    std::size_t match_end = std::string_view::npos;  // npos: for ICU to decide
};
using Candidates = Candidate (*)(std::string_view text, std::size_t from, std::size_t limit);
constexpr std::size_t nowhere = std::string_view::npos;

bool is_ascii_at(std::string_view t, std::size_t q) { return static_cast<unsigned char>(t[q]) < 0x80; }
bool ascii_space_at(std::string_view t, std::size_t q) { return ascii_white_space(static_cast<unsigned char>(t[q])); }
bool either_case(char c, char lower) { return c == lower || c == static_cast<char>(lower - 'a' + 'A'); }

// "Prompted" and one White_Space character.
Candidate at_prompted(std::string_view t, std::size_t from, std::size_t limit) {
    for (std::size_t p = t.find("Prompted", from); p != nowhere && p + 8 < limit; p = t.find("Prompted", p + 1)) {
        if (!is_ascii_at(t, p + 8)) return {p, limit};
        if (ascii_space_at(t, p + 8)) return {p, limit, p + 9};
    }
    return {nowhere, 0};
}

// The lowest lead byte of a non-ASCII \p{Nd} digit: no character from
// U+0080 to U+065F is one, and U+0660, the first after the ASCII digits,
// begins with 0xD9.
constexpr unsigned char first_digit_lead = 0xD9;

// The first byte at or after `from` and before `limit` that is an ASCII
// digit or a lead byte from first_digit_lead on: the only places a \p{Nd}
// digit can start. `limit` when there is none.
std::size_t next_digit_or_lead(std::string_view t, std::size_t from, std::size_t limit) {
    std::size_t p = from;
#if defined(__SSE2__)
    const __m128i zero_digit = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9),
                  lead = _mm_set1_epi8(static_cast<char>(first_digit_lead));
    for (; p + 16 <= limit; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
        const __m128i d = _mm_sub_epi8(v, zero_digit);
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);  // d <= 9, unsigned
        const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(v, lead), v);   // v >= first_digit_lead
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, high)));
        if (hits) return p + static_cast<std::size_t>(std::countr_zero(hits));
    }
#endif
    for (; p < limit; ++p) {
        const auto b = static_cast<unsigned char>(t[p]);
        if ((b >= '0' && b <= '9') || b >= first_digit_lead) return p;
    }
    return limit;
}

// A decimal digit of any script (\d is \p{Nd}), followed, after at most one
// more digit, by white space.
Candidate at_day(std::string_view t, std::size_t from, std::size_t limit) {
    auto ascii_not_space = [&](std::size_t q) { return q < t.size() && is_ascii_at(t, q) && !ascii_space_at(t, q); };
    auto ascii_digit = [&](std::size_t q) { return q < t.size() && t[q] >= '0' && t[q] <= '9'; };
    for (std::size_t p = next_digit_or_lead(t, from, limit); p < limit; p = next_digit_or_lead(t, p + 1, limit)) {
        const auto b = static_cast<unsigned char>(t[p]);
        if (b >= '0' && b <= '9') {
            // \d{1,2}\s: the next byte, or the one after a second digit,
            // must be able to start white space.
            if (ascii_digit(p + 1) ? ascii_not_space(p + 2) : ascii_not_space(p + 1)) continue;
            return {p, limit};
        }
        if (b >= first_digit_lead) {
            std::size_t q = p;
            if (u_charType(static_cast<UChar32>(next_char(t, q))) == U_DECIMAL_DIGIT_NUMBER) return {p, limit};
        }
    }
    return {nowhere, 0};
}

// Past white space, an optional '/' and the '>' that close "<br" or "<hr"
// at `q`: the end of the tag, nowhere when it cannot close there, or
// `undecided` when a non-ASCII byte comes first (which may be white space).
// The scan stops at the first ASCII byte that is not white space.
constexpr std::size_t undecided = nowhere - 1;
std::size_t close_empty_tag(std::string_view t, std::size_t q, std::size_t limit) {
    bool plain = true;
    while (q < limit && (!is_ascii_at(t, q) || ascii_space_at(t, q))) {
        plain = plain && is_ascii_at(t, q);
        ++q;
    }
    if (q < limit && t[q] == '/') ++q;
    if (q >= limit || t[q] != '>') return nowhere;
    return plain ? q + 1 : undecided;
}

// The start of the text (the pattern is anchored there): white space, "<br"
// in either case, the rest of the tag, and white space.
Candidate at_start_br(std::string_view t, std::size_t from, std::size_t limit) {
    if (from != 0) return {nowhere, 0};
    std::size_t q = 0;
    while (q < limit && ascii_space_at(t, q)) ++q;
    if (q < limit && !is_ascii_at(t, q)) return {0, limit};
    if (q + 2 >= limit || t[q] != '<' || !either_case(t[q + 1], 'b') || !either_case(t[q + 2], 'r')) return {nowhere, 0};
    std::size_t e = close_empty_tag(t, q + 3, limit);
    if (e == nowhere) return {nowhere, 0};
    if (e == undecided) return {0, limit};
    while (e < limit && ascii_space_at(t, e)) ++e;
    if (e < limit && !is_ascii_at(t, e)) return {0, limit};
    return {0, limit, e};
}

// "</div>", white space, then `<div class="content-cell`.
Candidate at_div_close(std::string_view t, std::size_t from, std::size_t limit) {
    constexpr std::string_view next = "<div class=\"content-cell";
    for (std::size_t p = t.find("</div>", from); p != nowhere && p < limit; p = t.find("</div>", p + 1)) {
        std::size_t q = p + 6;
        while (q < limit && ascii_space_at(t, q)) ++q;
        if (q < limit && !is_ascii_at(t, q)) return {p, limit};
        if (t.substr(q, next.size()) != next || q + next.size() > limit) continue;
        return {p, limit, q + next.size()};
    }
    return {nowhere, 0};
}

// '<', two letters in either case ("br", "hr"), white space, an optional
// '/', and '>'. A match ends at the first '>' after the letters.
template <char First>
Candidate at_empty_tag(std::string_view t, std::size_t from, std::size_t limit) {
    for (std::size_t p = t.find('<', from); p != nowhere && p < limit; p = t.find('<', p + 1)) {
        if (p + 2 >= limit || !either_case(t[p + 1], First) || !either_case(t[p + 2], 'r')) continue;
        const std::size_t e = close_empty_tag(t, p + 3, limit);
        if (e == nowhere) continue;
        if (e == undecided) return {p, limit};
        return {p, e, e};
    }
    return {nowhere, 0};
}

// A matcher over UTF-8 text: positions are byte offsets into the text. A
// search tries the pattern (ICU's lookingAt) at each candidate position in
// turn, which yields the leftmost match, as a plain search would, while the
// scanning between candidates runs at memchr speed.
//
// No time limit is set: every pattern here fails fast at each start
// position (its repeated classes are disjoint from what follows them), so a
// search is linear in the text. ICU's default backtrack-stack limit stays,
// bounding memory; should it ever trip, the search reports no match rather
// than failing the call.
class Regex {
public:
    Regex(PatternId id, Candidates candidates) : candidates_(candidates) {
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(pattern(id).matcher(status));
        if (U_FAILURE(status) || !matcher_) throw std::bad_alloc();
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex() { utext_close(&text_); }

    // Starts over on `s` (which must outlive the searches).
    void reset(std::string_view s) {
        view_ = s;
        base_ = 0;
        gave_up_ = false;
        plain_ = false;
    }

    // The leftmost match starting at or after byte `from`.
    bool find(std::size_t from = 0) {
        for (Candidate c = candidates_(view_, from, view_.size()); c.start != nowhere && !gave_up_;
             c = candidates_(view_, c.start + 1, view_.size())) {
            if (c.match_end != nowhere) return plain_match(c);
            if (looking_at(c.start, c.end)) return true;
        }
        return false;
    }

    // A match starting exactly at byte `pos` (a character boundary) and
    // ending by `end`.
    bool looking_at(std::size_t pos, std::size_t end) {
        end = std::min(end, view_.size());
        plain_ = false;
        if (pos > end || gave_up_) return false;
        // The matcher sees only the text from `pos` to `end`: moving a
        // region's start through UTF-8 text costs ICU time in proportion to
        // the distance, which would make a search over many candidates
        // quadratic.
        std::string_view window = view_.substr(pos, end - pos);
        UErrorCode status = U_ZERO_ERROR;
        // A null pointer with length 0 is refused; any valid address will do.
        utext_openUTF8(&text_, window.empty() ? "" : window.data(), static_cast<std::int64_t>(window.size()), &status);
        if (U_FAILURE(status)) throw std::bad_alloc();  // the UText is ours: nothing else can fail here
        matcher_->reset(&text_);
        base_ = pos;
        bool found = matcher_->lookingAt(status);
        // Out of memory fails the call rather than reading as "no match",
        // which would drop the export's entries without a word. Should the
        // engine give up (its backtrack stack full), the search ends
        // without a match rather than retrying at every later candidate.
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(status)) gave_up_ = true;
        return found && !gave_up_;
    }

    // A match at the start of the text, tried when a candidate is there.
    bool looking_at_start() {
        const Candidate c = candidates_(view_, 0, view_.size());
        if (c.start != 0) return false;
        if (c.match_end != nowhere) return plain_match(c);
        return looking_at(0, c.end);
    }

    // Byte offsets into the text given to reset(), of the last match (a
    // plain match has no groups).
    std::size_t start(int group = 0) {
        if (plain_) return plain_start_;
        UErrorCode status = U_ZERO_ERROR;
        return base_ + static_cast<std::size_t>(matcher_->start64(group, status));
    }
    std::size_t end(int group = 0) {
        if (plain_) return plain_end_;
        UErrorCode status = U_ZERO_ERROR;
        return base_ + static_cast<std::size_t>(matcher_->end64(group, status));
    }

private:
    std::unique_ptr<icu::RegexMatcher> matcher_;
    Candidates candidates_;
    UText text_ = UTEXT_INITIALIZER;
    std::string_view view_;
    std::size_t base_ = 0;
    bool gave_up_ = false;
    bool plain_ = false;
    std::size_t plain_start_ = 0, plain_end_ = 0;

    bool plain_match(const Candidate& c) {
        plain_ = true;
        plain_start_ = c.start;
        plain_end_ = c.match_end;
        return true;
    }
};

// A stretch [first, second) of a text.
using Span = std::pair<std::size_t, std::size_t>;

// Each span `next(in, pos)` finds at or after `pos` (nothing when there
// is no more), left to right, replaced by `with`; `in` itself, uncopied,
// when there is none.
template <class Next>
std::string replace_spans(std::string&& in, std::string_view with, Next next) {
    std::string out;
    std::size_t pos = 0;
    bool replaced = false;
    while (const std::optional<Span> span = next(std::string_view(in), pos)) {
        if (!replaced) out.reserve(in.size());
        out.append(in, pos, span->first - pos);
        out.append(with);
        pos = span->second;
        replaced = true;
    }
    if (!replaced) return std::move(in);
    out.append(in, pos);
    return out;
}

// Every match of `re` in `in` replaced by `with`.
std::string replace_all(Regex& re, std::string&& in, std::string_view with) {
    re.reset(in);
    return replace_spans(std::move(in), with, [&](std::string_view text, std::size_t pos) -> std::optional<Span> {
        if (!re.find(pos)) return std::nullopt;
        const std::size_t s = re.start(), e = re.end();
        // None of these patterns matches the empty text; the check only
        // guards the loop's progress.
        if (s < pos || e <= s || e > text.size()) return std::nullopt;
        return Span{s, e};
    });
}

// The patterns without a Unicode class (TAG_RE, BLOCK_END_RE,
// MULTINEWLINE_RE) are plain scans: their matches are fixed ASCII shapes.

// `</p>`, `</li>` or `</h1>` … `</h6>`, letters in either case (no other
// character case-folds to these letters alone), replaced by a line feed.
std::string replace_block_ends(std::string&& in) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return replace_spans(std::move(in), "\n", [&](std::string_view text, std::size_t pos) -> std::optional<Span> {
        for (std::size_t p = text.find("</", pos); p != std::string_view::npos; p = text.find("</", p + 1)) {
            auto at = [&](std::size_t k) { return p + k < text.size() ? lower(text[p + k]) : '\0'; };
            if (at(2) == 'p' && at(3) == '>') return Span{p, p + 4};
            if (at(2) == 'l' && at(3) == 'i' && at(4) == '>') return Span{p, p + 5};
            if (at(2) == 'h' && at(3) >= '1' && at(3) <= '6' && at(4) == '>') return Span{p, p + 5};
        }
        return std::nullopt;
    });
}

// `<[^>]+>` removed: a '<', at least one character other than '>', and the
// first '>' after them.
std::string remove_tags(std::string&& in) {
    return replace_spans(std::move(in), "", [](std::string_view text, std::size_t pos) -> std::optional<Span> {
        for (std::size_t p = text.find('<', pos); p != std::string_view::npos; p = text.find('<', p + 1)) {
            const std::size_t q = text.find('>', p + 1);
            // Without a later '>' no later '<' starts a tag either.
            if (q == std::string_view::npos) return std::nullopt;
            if (q != p + 1) return Span{p, q + 1};
        }
        return std::nullopt;
    });
}

// Runs of three or more line feeds cut to two.
std::string collapse_line_feeds(std::string&& in) {
    return replace_spans(std::move(in), "\n\n", [](std::string_view text, std::size_t pos) -> std::optional<Span> {
        const std::size_t p = text.find("\n\n\n", pos);
        if (p == std::string_view::npos) return std::nullopt;
        return Span{p, std::min(text.find_first_not_of('\n', p), text.size())};
    });
}

// The matchers one HTML parse needs, made once per call.
struct HtmlMatchers {
    Regex prompted{PROMPTED_RE, at_prompted};
    Regex ts{TS_RE, at_day};
    Regex br_lead{BR_LEAD_RE, at_start_br};
    Regex end_resp{END_RESP_RE, at_div_close};
    Regex br{BR_RE, at_empty_tag<'b'>};
    Regex hr{HR_RE, at_empty_tag<'h'>};
};

// Which bytes follow a '<' in a text, as far as the markup patterns care.
struct TagStarts {
    bool any = false;    // a '<' at all
    bool b = false;      // "<b" or "<B" (line breaks)
    bool h = false;      // "<h" or "<H" (rules)
    bool slash = false;  // "</" (block ends)
};

TagStarts tag_starts(std::string_view s) {
    TagStarts t;
    const std::size_t n = s.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen '<' candidates at a time, each with the byte after it.
    const __m128i open = _mm_set1_epi8('<'), lower = _mm_set1_epi8(0x20), b = _mm_set1_epi8('b'),
                  h = _mm_set1_epi8('h'), slash = _mm_set1_epi8('/');
    for (; i + 17 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i opens = _mm_cmpeq_epi8(v, open);
        if (_mm_movemask_epi8(opens) == 0) continue;
        t.any = true;
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 1));
        const __m128i folded = _mm_or_si128(next, lower);
        t.b = t.b || _mm_movemask_epi8(_mm_and_si128(opens, _mm_cmpeq_epi8(folded, b))) != 0;
        t.h = t.h || _mm_movemask_epi8(_mm_and_si128(opens, _mm_cmpeq_epi8(folded, h))) != 0;
        t.slash = t.slash || _mm_movemask_epi8(_mm_and_si128(opens, _mm_cmpeq_epi8(next, slash))) != 0;
    }
#endif
    for (; i < n; ++i) {
        if (s[i] != '<') continue;
        t.any = true;
        if (i + 1 == n) break;
        const char c = s[i + 1];
        t.b = t.b || c == 'b' || c == 'B';
        t.h = t.h || c == 'h' || c == 'H';
        t.slash = t.slash || c == '/';
    }
    return t;
}

std::string strip_html_with(HtmlMatchers& m, std::string s) {
    // Every markup pattern starts with '<', and the byte after it tells
    // which can match. A pass only takes '<' out and puts text without one
    // in, so a pattern with no place to start in the text has none after
    // the passes before it either: its pass is left out.
    const TagStarts tags = tag_starts(s);
    if (tags.any) {
        if (tags.b) s = replace_all(m.br, std::move(s), "\n");
        if (tags.slash) s = replace_block_ends(std::move(s));
        if (tags.h) s = replace_all(m.hr, std::move(s), "\n---\n");
        s = remove_tags(std::move(s));
    }
    s = collapse_line_feeds(std::move(s));
    const std::string_view trimmed = trim_white_space(s);
    if (trimmed.size() == s.size()) return s;
    return std::string(trimmed);
}

// ---- text helpers -------------------------------------------------------------------------

void replace_every(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = s.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t last = 0;
    while (pos != std::string::npos) {
        out.append(s, last, pos - last);
        out.append(to);
        last = pos + from.size();
        pos = s.find(from, last);
    }
    out.append(s, last, std::string::npos);
    s = std::move(out);
}

bool shorter_than_3_chars(std::string_view s) { return s.size() < 3 || char_count(s) < 3; }

// Value of a run of decimal digits of any script (\d matches them all).
std::optional<unsigned> digits_value(std::string_view s) {
    unsigned v = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        int d = u_charDigitValue(static_cast<UChar32>(next_char(s, pos)));
        if (d < 0 || d > 9 || v > 100000) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(d);
    }
    return v;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

Entry make_entry(TextStore& texts, std::string_view user, std::string_view response,
                 const std::optional<UtcTime>& when) {
    Entry e{texts.add(user), texts.add(response), std::nullopt, 0};
    if (when) {
        e.ts_iso = format_rfc3339_utc(*when);
        e.ts_unix = when->seconds;
    }
    return e;
}

void sort_entries(std::vector<Entry>& entries, TextStore& texts) {
    // Exports usually come in time order (or its reverse); sorted entries
    // stay as they are.
    const auto later = [](const Entry& a, const Entry& b) { return b.ts_unix < a.ts_unix; };
    const auto earlier = [](const Entry& a, const Entry& b) { return a.ts_unix < b.ts_unix; };
    if (std::adjacent_find(entries.begin(), entries.end(), later) == entries.end()) return;
    // In any other order than those two, the texts are copied again in
    // the new order: the result is written out, and its store freed, in
    // that order, a block at a time.
    const bool repack = std::adjacent_find(entries.begin(), entries.end(), earlier) != entries.end();
    // The keys are sorted with their positions, then the entries moved once.
    std::vector<std::pair<std::int64_t, std::size_t>> keys(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) keys[k] = {entries[k].ts_unix, k};
    stable_sort(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
    if (!repack) return;
    TextStore in_order;
    for (Entry& e : entries) {
        e.user = in_order.add(e.user);
        e.response = in_order.add(e.response);
    }
    texts = std::move(in_order);
}

// ---- JSON export -----------------------------------------------------------------------------

// Subtitle names joined by single spaces (made in `joined`), else the
// description.
std::string_view extract_json_response(json::Element record, std::string& joined) {
    if (auto subtitles = json::find(record, "subtitles"); subtitles && subtitles->is_array()) {
        joined.clear();
        json::Array arr = subtitles->get_array().value_unsafe();
        for (json::Element item : arr) {
            auto name = json::find(item, "name");
            if (!name) continue;
            auto s = json::string_of(*name);
            if (!s) continue;
            std::string_view t = trim_white_space(*s);
            if (t.empty()) continue;
            if (!joined.empty()) joined.push_back(' ');
            joined.append(t);
        }
        if (!joined.empty()) return trim_white_space(joined);
    }
    return trim_white_space(json::string_or(record, "description", ""));
}

// "Prompted" and a white-space character start the prompt's own text.
std::string_view json_user_text(std::string_view title) {
    constexpr std::string_view prefix = "Prompted";
    if (title.starts_with(prefix) && title.size() > prefix.size()) {
        std::size_t pos = prefix.size();
        if (is_white_space(next_char(title, pos))) return trim_white_space(title.substr(prefix.size()));
    }
    return title;
}

}  // namespace

// ---- public operations -------------------------------------------------------------------------

namespace {
// Small texts share blocks of this size, apart from the rest of the heap:
// small enough that a block still held at the end of a write costs little.
constexpr std::size_t text_block_bytes = std::size_t{64} << 10;
}  // namespace

std::string_view TextStore::add(std::string_view text) {
    if (text.empty()) return {};
    by_address_.clear();
    char* at = nullptr;
    if (text.size() > text_block_bytes / 4) {
        // A large text gets a block of its own; small ones keep filling theirs.
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(text.size()), text.size(), text.size()});
        at = blocks_.back().data.get();
    } else {
        if (!filling_ || blocks_[*filling_].size - blocks_[*filling_].used < text.size()) {
            blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(text_block_bytes), text_block_bytes, 0});
            filling_ = blocks_.size() - 1;
        }
        Block& b = blocks_[*filling_];
        at = b.data.get() + b.used;
        b.used += text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

std::optional<std::size_t> TextStore::block_of(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    if (by_address_.empty()) {
        by_address_.reserve(blocks_.size());
        for (std::size_t i = 0; i < blocks_.size(); ++i)
            by_address_.emplace_back(reinterpret_cast<std::uintptr_t>(blocks_[i].data.get()), i);
        std::sort(by_address_.begin(), by_address_.end());
    }
    const auto p = reinterpret_cast<std::uintptr_t>(text.data());
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), std::pair{p, SIZE_MAX});
    if (it == by_address_.begin()) return std::nullopt;
    --it;
    const Block& b = blocks_[it->second];
    if (p - it->first >= b.used || text.size() > b.used - (p - it->first)) return std::nullopt;
    return it->second;
}

std::size_t TextStore::release(std::size_t block) {
    if (block >= blocks_.size()) return 0;
    Block& b = blocks_[block];
    const std::size_t size = b.size;
    b.data.reset();
    b.size = b.used = 0;
    if (filling_ == block) filling_.reset();
    return size;
}

std::string decode_entities(std::string_view text) {
    std::string s(text);
    if (s.find('&') == std::string::npos) return s;
    // &amp; goes before &lt; and &gt;: a doubly escaped tag becomes a tag.
    replace_every(s, "&#39;", "'");
    replace_every(s, "&quot;", "\"");
    replace_every(s, "&amp;", "&");
    replace_every(s, "&lt;", "<");
    replace_every(s, "&gt;", ">");
    replace_every(s, "&nbsp;", " ");
    return s;
}

std::string strip_html(std::string_view text) {
    HtmlMatchers m;
    return strip_html_with(m, std::string(text));
}

unsigned month_from_name(std::string_view name) {
    std::string lower = to_lower(name);
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= lower.size()) return 0;
        next_char(lower, pos);
    }
    std::string_view key = std::string_view(lower).substr(0, pos);
    struct Row {
        std::string_view key;
        unsigned month;
    };
    static constexpr Row table[] = {
        {"jan", 1},  {"gen", 1},  {"feb", 2},  {"fev", 2},  {"fév", 2},  {"mar", 3},  {"mär", 3},
        {"apr", 4},  {"abr", 4},  {"avr", 4},  {"may", 5},  {"mai", 5},  {"mag", 5},  {"jun", 6},
        {"giu", 6},  {"jui", 6},  {"jul", 7},  {"lug", 7},  {"aug", 8},  {"ago", 8},  {"aou", 8},
        {"aoû", 8},  {"sep", 9},  {"set", 9},  {"oct", 10}, {"okt", 10}, {"ott", 10}, {"out", 10},
        {"nov", 11}, {"dec", 12}, {"dez", 12}, {"dic", 12}, {"déc", 12},
    };
    for (const Row& r : table) {
        if (r.key != key) continue;
        // French shares "jui" between juin and juillet; the fourth letter
        // tells them apart.
        if (key == "jui" && pos < lower.size() && lower[pos] == 'l') return 7;
        return r.month;
    }
    return 0;
}

void entries_to_chunks(std::vector<Entry>&& entries, ParseResult& out) {
    // At most one turn per entry; room made once rather than by doubling.
    out.turns.reserve(out.turns.size() + entries.size());
    std::size_t i = 0;
    while (i < entries.size()) {
        // One session: entries while each follows the previous by less than
        // the gap.
        std::size_t end = i + 1;
        while (end < entries.size()) {
            std::int64_t prev = entries[end - 1].ts_unix, cur = entries[end].ts_unix;
            // Sorted, so cur >= prev; compare without overflowing.
            if (cur > prev && static_cast<std::uint64_t>(cur) - static_cast<std::uint64_t>(prev) >=
                                  static_cast<std::uint64_t>(session_gap_seconds))
                break;
            ++end;
        }

        std::vector<ParsedMessage> messages;
        const std::size_t chunk_base = out.chunks.size();
        // Taken before the entries' timestamps move into their turns.
        const std::optional<std::string> timestamp = entries[i].ts_iso;
        std::vector<ParsedTurn> turns;
        for (std::size_t k = i; k < end; ++k) {
            Entry& e = entries[k];
            const std::size_t s = messages.size();
            ParsedTurn t;
            t.has_user = !e.user.empty();
            t.has_assistant = !e.response.empty();
            // The messages quote the texts; the turn finds them there.
            if (t.has_user) messages.push_back({"user", e.user});
            if (t.has_assistant) messages.push_back({"assistant", e.response});
            const std::size_t added = messages.size() - s;
            if (added == 0) continue;
            t.ts_iso = std::move(e.ts_iso);
            if (t.ts_iso) {
                if (auto back = parse_rfc3339(*t.ts_iso)) t.ts_unix = back->utc.seconds;
            }
            t.chunk_index = chunk_base + s / max_chunk_messages;
            t.chunk_msg_start = s % max_chunk_messages;
            t.chunk_msg_end = std::min(s % max_chunk_messages + added, max_chunk_messages);
            turns.push_back(std::move(t));
        }
        if (!messages.empty()) {
            const std::size_t n = (messages.size() + max_chunk_messages - 1) / max_chunk_messages;
            for (std::size_t c = 0; c < n; ++c) {
                ParsedChunk chunk;
                chunk.title = n == 1 ? std::string("Gemini session") : cat("Gemini session (part ", c + 1, "/", n, ")");
                const std::size_t from = c * max_chunk_messages;
                const std::size_t to = std::min(from + max_chunk_messages, messages.size());
                chunk.messages.assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(from)),
                                      std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(to)));
                chunk.timestamp = timestamp;
                out.chunks.push_back(std::move(chunk));
            }
            out.total_messages += messages.size();
            for (auto& t : turns) out.turns.push_back(std::move(t));
        }
        i = end;
    }
    // The chunks grew by doubling; a large export's result is held while
    // its text is written.
    out.chunks.shrink_to_fit();
}

namespace {

// Records nested deeper than this are left to the whole-document read,
// whose own depth limit (counting the array) then decides.
constexpr std::size_t record_depth_max = 1000;

}  // namespace

ParseResult parse_gemini_json(std::string_view input, const std::function<void()>& input_read, bool input_padded) {
    ParseResult out;
    out.format = "gemini-my-activity-json";
    std::vector<Entry> entries;
    std::string joined;
    auto read_record = [&](json::Element record) {
        if (!record.is_object()) return;
        std::string_view header = trim_white_space(json::string_or(record, "header", ""));
        if (!header.empty() && to_lower(header).find("gemini") == std::string::npos) {
            ++out.skipped;
            return;
        }
        std::string_view user = json_user_text(trim_white_space(json::string_or(record, "title", "")));
        std::string_view response = extract_json_response(record, joined);
        if (shorter_than_3_chars(user) && shorter_than_3_chars(response)) return;
        std::optional<UtcTime> when;
        if (auto t = parse_rfc3339(trim_white_space(json::string_or(record, "time", "")))) when = t->utc;
        entries.push_back(make_entry(out.texts, user, response, when));
    };

    // An array of records, the usual export, is read a record at a time: the
    // document of one record is small, where the whole export's would hold a
    // copy of every string beside the input. Anything else, and an array
    // with a record that does not parse, is read whole (which gives the
    // reader's own error).
    std::uint64_t count = 0;
    bool read = false;
    {
        json::Document doc;
        read = json::for_each_element(input, record_depth_max, [&](std::string_view text) {
            // In place when the reader's padding is readable after the record.
            auto record = doc.parse(text, input_padded || json::padding_follows(input, text));
            if (!record) return false;
            ++count;
            read_record(*record);
            return true;
        });
    }
    if (read) {
        out.records_count = count;
        if (input_read) input_read();
    } else {
        // What the records before a fault left is dropped.
        std::vector<Entry>().swap(entries);
        out.texts = TextStore();
        out.skipped = 0;
        count = 0;
        json::Document doc;
        auto root = doc.parse(input, input_padded);
        // The document holds its own copy of every string.
        if (input_read) input_read();
        if (!root) {
            out.errors.push_back(cat("Failed to parse Gemini MyActivity JSON: ", root.error()));
            return out;
        }
        std::optional<json::Array> records;
        std::optional<json::Element> single;
        if (root->is_array()) {
            records = root->get_array().value_unsafe();
        } else if (auto items = json::find(*root, "items"); items && items->is_array()) {
            records = items->get_array().value_unsafe();
        } else if (json::find(*root, "title")) {
            single = *root;
        } else {
            out.errors.push_back(
                "Unrecognized Gemini JSON format. Expected a \"My Activity\" array of activity records "
                "(MyActivity.json).");
            return out;
        }
        if (records) {
            // Counted while read: the reader's own array size stops at
            // 2^24 - 1 (it serves only as a hint here).
            entries.reserve(records->size());
            for (json::Element record : *records) {
                read_record(record);
                ++count;
            }
            out.records_count = count;
        } else {
            out.records_count = 1;
            read_record(*single);
        }
    }
    if (entries.empty()) {
        out.warnings.push_back("No Gemini activity records found in the JSON file.");
        return out;
    }
    sort_entries(entries, out.texts);
    entries_to_chunks(std::move(entries), out);
    return out;
}

void compile_patterns() { (void)pattern(PROMPTED_RE); }

ParseResult parse_gemini_html(std::string_view input) {
    ParseResult out;
    out.format = "gemini-takeout-html";
    constexpr std::string_view marker = "<div class=\"outer-cell";
    std::vector<std::size_t> starts;
    for (std::size_t at = detail::find(input, marker, 0); at != std::string_view::npos;
         at = detail::find(input, marker, at + marker.size()))
        starts.push_back(at);
    out.records_count = starts.size();
    if (starts.empty()) {
        out.warnings.push_back("No conversation entries found in the HTML file.");
        return out;
    }

    HtmlMatchers m;
    std::vector<Entry> entries;
    entries.reserve(starts.size());
    for (std::size_t b = 0; b < starts.size(); ++b) {
        const std::size_t block_end = b + 1 < starts.size() ? starts[b + 1] : input.size();
        std::string_view block = input.substr(starts[b], block_end - starts[b]);
        m.prompted.reset(block);
        if (!m.prompted.find()) continue;
        std::string_view rest = block.substr(m.prompted.end());

        m.ts.reset(rest);
        if (!m.ts.find()) {
            std::string user = strip_html_with(m, decode_entities(rest));
            if (!shorter_than_3_chars(user)) entries.push_back(make_entry(out.texts, user, "", std::nullopt));
            continue;
        }
        const std::size_t ts_start = m.ts.start(), ts_end = m.ts.end();
        auto group = [&](int g) { return rest.substr(m.ts.start(g), m.ts.end(g) - m.ts.start(g)); };
        std::optional<UtcTime> when;
        {
            auto day = digits_value(group(1));
            unsigned month = month_from_name(group(2));
            auto year = digits_value(group(3));
            auto hour = digits_value(group(4));
            auto minute = digits_value(group(5));
            auto second = digits_value(group(6));
            // The zone word after the time is ignored: the time is read as UTC.
            if (day && year && hour && minute && second && month != 0 && *day >= 1 &&
                *day <= days_in_month(*year, month) && *hour < 24 && *minute < 60 && *second < 60) {
                CivilTime c{static_cast<std::int64_t>(*year), month, *day, *hour, *minute, *second};
                when = UtcTime{from_civil(c), 0};
            }
        }

        std::string_view after = rest.substr(ts_end);
        m.br_lead.reset(after);
        if (m.br_lead.looking_at_start()) after = after.substr(m.br_lead.end());
        m.end_resp.reset(after);
        if (m.end_resp.find()) after = after.substr(0, m.end_resp.start());

        std::string user = strip_html_with(m, decode_entities(rest.substr(0, ts_start)));
        std::string response = strip_html_with(m, decode_entities(after));
        if (shorter_than_3_chars(user) && shorter_than_3_chars(response)) continue;
        entries.push_back(make_entry(out.texts, user, response, when));
    }
    if (entries.empty()) {
        out.warnings.push_back("No conversation entries found in the HTML file.");
        return out;
    }
    sort_entries(entries, out.texts);
    entries_to_chunks(std::move(entries), out);
    return out;
}

ParseResult parse_gemini_saved_info(std::string_view input) {
    ParseResult out;
    out.format = "gemini-saved-info-text";
    std::vector<std::string_view> items;
    std::size_t pos = 0;
    while (pos <= input.size()) {
        std::size_t lf = input.find('\n', pos);
        if (lf == std::string_view::npos) lf = input.size();
        std::string_view line = trim_white_space(input.substr(pos, lf - pos));
        pos = lf + 1;
        if (line.empty()) continue;
        ++out.records_count;

        std::string_view heading = line;
        while (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
        std::string h = to_lower(trim_white_space(heading));
        if (h == "saved info" || h == "personal context" || h == "gemini saved info" || h == "things gemini knows")
            continue;

        // One list marker ("-", "*", "•", or digits and "." or ")") and the
        // white space after it.
        std::string_view item = line;
        std::size_t after_marker = 0;
        if (line.starts_with("-") || line.starts_with("*")) {
            after_marker = 1;
        } else if (line.starts_with("\xE2\x80\xA2")) {
            after_marker = 3;
        } else {
            std::size_t d = 0;
            while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
            if (d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')')) after_marker = d + 1;
        }
        if (after_marker > 0 && after_marker < line.size()) {
            std::size_t p = after_marker;
            if (is_white_space(next_char(line, p))) item = trim_white_space(line.substr(after_marker));
        }
        if (shorter_than_3_chars(item)) continue;
        items.push_back(item);
    }
    if (items.empty()) {
        out.warnings.push_back("No saved-info items found in the pasted text.");
        return out;
    }
    for (std::size_t from = 0; from < items.size(); from += max_chunk_messages) {
        const std::size_t to = std::min(from + max_chunk_messages, items.size());
        ParsedChunk chunk;
        chunk.title = cat("Gemini saved info (", from + 1, "-", to, ")");
        for (std::size_t k = from; k < to; ++k) chunk.messages.push_back({"user", out.texts.add(items[k])});
        out.chunks.push_back(std::move(chunk));
    }
    out.total_messages = items.size();
    return out;
}

ParseResult parse_gemini(std::string_view input, const std::function<void()>& input_read, bool input_padded) {
    std::string_view lead = trim_white_space(input);
    if (!lead.empty()) {
        if (lead.front() == '<') return parse_gemini_html(input);
        if (lead.front() == '[' || lead.front() == '{') return parse_gemini_json(input, input_read, input_padded);
    }
    if (input.find("outer-cell") != std::string_view::npos) return parse_gemini_html(input);
    return parse_gemini_saved_info(input);
}

namespace {

struct MessageAt {
    std::size_t chunk;
    std::size_t index;
};

// Where a turn's user and assistant messages are: the user's at the turn's
// start, the assistant's right after it (which may open the next chunk).
std::optional<MessageAt> user_message(const ParsedTurn& t) {
    if (!t.has_user) return std::nullopt;
    return MessageAt{static_cast<std::size_t>(t.chunk_index), static_cast<std::size_t>(t.chunk_msg_start)};
}

std::optional<MessageAt> assistant_message(const ParsedTurn& t) {
    if (!t.has_assistant) return std::nullopt;
    MessageAt at{static_cast<std::size_t>(t.chunk_index), static_cast<std::size_t>(t.chunk_msg_start)};
    if (t.has_user && ++at.index == max_chunk_messages) {
        ++at.chunk;
        at.index = 0;
    }
    return at;
}

const ParsedMessage* message(const ParseResult& r, std::optional<MessageAt> at) {
    if (!at || at->chunk >= r.chunks.size() || at->index >= r.chunks[at->chunk].messages.size()) return nullptr;
    return &r.chunks[at->chunk].messages[at->index];
}

}  // namespace

std::string_view user_text(const ParseResult& r, const ParsedTurn& t) {
    const ParsedMessage* m = message(r, user_message(t));
    return m ? std::string_view(m->text) : std::string_view();
}

std::string_view assistant_text(const ParseResult& r, const ParsedTurn& t) {
    const ParsedMessage* m = message(r, assistant_message(t));
    return m ? std::string_view(m->text) : std::string_view();
}

namespace {

using detail::TextInfo;

// A pass over a text: its continuation bytes, its largest byte, whether any
// byte needs escaping and by how many characters escaping lengthens it.
struct TextScan {
    std::size_t continuation = 0;
    std::uint8_t max_byte = 0;
    bool escape = false;
    std::size_t escape_growth = 0;
};

// What escaping the byte `c` adds to the text's length.
std::size_t escape_growth_of(unsigned char c) { return json::escape_of(c).size() - 1; }

// The same for every ASCII byte, as a table (looked up without a call).
const std::array<std::uint8_t, 128>& escape_growth_table() {
    static const std::array<std::uint8_t, 128> table = [] {
        std::array<std::uint8_t, 128> t{};
        for (unsigned c = 0; c < t.size(); ++c) t[c] = static_cast<std::uint8_t>(escape_growth_of(static_cast<unsigned char>(c)));
        return t;
    }();
    return table;
}

#if defined(__SSE2__)
// The largest of sixteen bytes: the halves folded down to one byte.
inline std::uint8_t largest_lane(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(v) & 0xFF);
}
#endif

TextScan scan_portable(std::string_view s) {
    std::size_t continuation = 0;
    bool escape = false;
    std::uint8_t max_byte = 0;
    const std::size_t n = s.size();
#if defined(__SSE2__)
    // Every length goes through whole sixteen-byte vectors: a tail or a
    // short text is loaded as overlapping pieces of itself, so no byte is
    // read outside the text. Bytes seen twice change neither the largest
    // byte nor the escape flag; continuation bytes are counted on the
    // lanes seen for the first time only (`fresh`).
    auto load8 = [&](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + at, 8);
        return v;
    };
    auto load4 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, s.data() + at, 4);
        return v;
    };
    __m128i max16 = _mm_setzero_si128();
    unsigned escape16 = 0;
    // 0xFF in the lanes holding a continuation byte (10xxxxxx).
    auto continuation_lanes = [](__m128i v) {
        return _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                              _mm_set1_epi8(static_cast<char>(0x80)));
    };
    auto take = [&](__m128i v, unsigned fresh) {
        max16 = _mm_max_epu8(max16, v);
        escape16 |= json::escape_bits16(v);
        // Bits set among sixteen, inline: the portable build has no
        // population-count instruction and would call the runtime for it.
        unsigned x = static_cast<unsigned>(_mm_movemask_epi8(continuation_lanes(v))) & fresh;
        x -= (x >> 1) & 0x5555u;
        x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
        x = (x + (x >> 4)) & 0x0F0Fu;
        continuation += (x + (x >> 8)) & 0x1Fu;
    };
    std::size_t i = 0;
    if (n >= 16) {
        while (i + 16 <= n) {
            // Continuation bytes counted per byte lane, summed before a
            // lane could overflow.
            __m128i lanes = _mm_setzero_si128();
            for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
                max16 = _mm_max_epu8(max16, v);
                escape16 |= json::escape_bits16(v);
                lanes = _mm_sub_epi8(lanes, continuation_lanes(v));
            }
            const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
            continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                            static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        }
        // The last sixteen bytes; the lanes before n - i were counted.
        if (i < n)
            take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + n - 16)),
                 0xFFFFu << (16 - (n - i)) & 0xFFFFu);
    } else if (n >= 8) {
        // Lanes 0-7: the first eight bytes; 8-15: the last eight, of which
        // the first 16 - n were seen in lanes 0-7.
        take(_mm_set_epi64x(static_cast<long long>(load8(n - 8)), static_cast<long long>(load8(0))),
             0x00FFu | (0xFF00u << (16 - n) & 0xFF00u));
    } else if (n >= 4) {
        const auto first = static_cast<int>(load4(0)), last = static_cast<int>(load4(n - 4));
        take(_mm_set_epi32(first, first, last, first), 0x000Fu | (0x00F0u << (8 - n) & 0x00F0u));
    } else if (n > 0) {
        // Bytes 0, n / 2 and n - 1 are all of them; lane 3 repeats byte 0.
        const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(s[at])); };
        const auto word = static_cast<int>(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(0) << 24);
        take(_mm_set1_epi32(word), (1u << n) - 1);
    }
    max_byte = largest_lane(max16);
    escape = escape16 != 0;
#else
    for (std::size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        max_byte = std::max<std::uint8_t>(max_byte, c);
        continuation += (c & 0xC0) == 0x80;
        escape = escape || c < 0x20 || c == '"' || c == '\\';
    }
#endif
    // Each escaped byte (always ASCII) grows by what the writer makes of
    // it, less itself.
    std::size_t growth = 0;
    if (escape) {
        using json::json_internal::next_escape;
        for (std::size_t e = next_escape(s, 0, ByteKernel::Portable); e < n;
             e = next_escape(s, e + 1, ByteKernel::Portable))
            growth += escape_growth_of(static_cast<unsigned char>(s[e]));
    }
    return {continuation, max_byte, escape, growth};
}

#if KC_AVX512_KERNELS

// Sixty-four bytes at a time, the last block loaded under a mask (no byte
// outside the text is read); the escaped bytes, few in most texts, are
// looked up one by one as they are found.
KC_AVX512_SCAN TextScan scan_avx512(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    const __m512i top2 = _mm512_set1_epi8(static_cast<char>(0xC0)), cont = _mm512_set1_epi8(static_cast<char>(0x80));
    const std::array<std::uint8_t, 128>& growth_of = escape_growth_table();
    __m512i max64 = _mm512_setzero_si512();
    std::size_t continuation = 0, growth = 0;
    bool escape = false;
    for (std::size_t i = 0; i < n; i += 64) {
        const std::uint64_t live = live_lanes(n - i);
        const __m512i v = _mm512_maskz_loadu_epi8(live, p + i);
        max64 = _mm512_max_epu8(max64, v);
        continuation +=
            static_cast<std::size_t>(std::popcount(_mm512_cmpeq_epi8_mask(_mm512_and_si512(v, top2), cont)));
        std::uint64_t escapes = json::escape_bits64(v) & live;
        escape = escape || escapes != 0;
        // The bytes escaped are all ASCII.
        for (; escapes; escapes &= escapes - 1) growth += growth_of[p[i + std::countr_zero(escapes)] & 0x7F];
    }
    const __m256i max32 = _mm256_max_epu8(_mm512_castsi512_si256(max64), _mm512_extracti64x4_epi64(max64, 1));
    const __m128i max16 = _mm_max_epu8(_mm256_castsi256_si128(max32), _mm256_extracti128_si256(max32, 1));
    return {continuation, largest_lane(max16), escape, growth};
}

// Where `needle` (two bytes or more) first occurs in `t` at or after
// `from`: positions where its first and last bytes both match, 64 at a
// time, are the only ones compared whole.
KC_AVX512_SCAN std::size_t find_avx512(std::string_view t, std::string_view needle, std::size_t from) {
    const std::size_t m = needle.size(), n = t.size();
    if (m > n) return std::string_view::npos;
    const std::size_t starts = n - m + 1;  // the positions a match can begin at
    const __m512i first = _mm512_set1_epi8(needle.front()), last = _mm512_set1_epi8(needle.back());
    for (std::size_t i = from; i < starts; i += 64) {
        const std::uint64_t live = live_lanes(starts - i);
        const __m512i head = _mm512_maskz_loadu_epi8(live, t.data() + i);
        const __m512i tail = _mm512_maskz_loadu_epi8(live, t.data() + i + m - 1);
        std::uint64_t candidates =
            _mm512_cmpeq_epi8_mask(head, first) & _mm512_cmpeq_epi8_mask(tail, last) & live;
        for (; candidates; candidates &= candidates - 1) {
            const std::size_t p = i + static_cast<std::size_t>(std::countr_zero(candidates));
            if (std::memcmp(t.data() + p + 1, needle.data() + 1, m - 2) == 0) return p;
        }
    }
    return std::string_view::npos;
}

#endif

}  // namespace

namespace detail {

std::size_t find_with(std::string_view text, std::string_view needle, std::size_t from, ByteKernel kernel) {
    if (from > text.size()) return std::string_view::npos;
#if KC_AVX512_KERNELS
    if (kernel == ByteKernel::Avx512 && needle.size() >= 2) return find_avx512(text, needle, from);
#else
    (void)kernel;
#endif
    // The standard search stops at every occurrence of the first byte;
    // memmem skips ahead.
    if (needle.empty()) return from;
    const void* found = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
}

std::size_t find(std::string_view text, std::string_view needle, std::size_t from) {
    return find_with(text, needle, from, best_byte_kernel());
}

std::optional<TextInfo> describe_with(std::string_view s, ByteKernel kernel) {
#if KC_AVX512_KERNELS
    const TextScan scan = kernel == ByteKernel::Avx512 ? scan_avx512(s) : scan_portable(s);
#else
    (void)kernel;
    const TextScan scan = scan_portable(s);
#endif
    if (scan.max_byte >= 0x80 && validate_utf8(as_bytes(s))) return std::nullopt;
    TextInfo info;
    info.escaped = scan.escape;
    info.max_byte = scan.max_byte;
    info.chars = s.size() - scan.continuation;
    if (scan.escape) {
        info.chars += scan.escape_growth;
        info.max_byte = std::max<std::uint8_t>(info.max_byte, '\\');
    }
    return info;
}

}  // namespace detail

namespace {

// What writing a text as the inside of a JSON string gives (its largest
// byte tells the largest character: below 0x80 ASCII, below 0xC4 Latin-1,
// below 0xF0 the BMP); nothing when it is not UTF-8.
std::optional<TextInfo> describe(std::string_view s) {
    return detail::describe_with(s, best_byte_kernel());
}

}  // namespace

namespace detail {

// The JSON text of a result, handed to a sink in pieces of whole
// characters: a small buffer collects the structure and the strings and
// is passed on whenever it fills. Strings go through the writer's escaping
// only when they hold a byte it escapes; the others are copied as they are.
// Without a sink it only measures: the text's length in characters and its
// largest byte (the structure, ASCII, is counted rather than written). The
// text is known to be UTF-8.
class PieceWriter {
public:
    explicit PieceWriter(const std::function<void(std::string_view)>* sink) : sink_(sink) {
        if (sink_) buf_.reserve(flush_at + 4096);
    }

    void raw(std::string_view json) {
        if (!sink_) {
            chars_ += json.size();
            return;
        }
        buf_.append(json);
    }

    void unsigned_integer(std::uint64_t v) { number(v); }
    void integer(std::int64_t v) { number(v); }

    // A whole JSON string.
    void string(std::string_view s) { string(s, info_of(s)); }
    void string(std::string_view s, const TextInfo& info) {
        if (!sink_) {
            chars_ += 2;
            body(s, info);
            return;
        }
        buf_.push_back('"');
        body(s, info);
        buf_.push_back('"');
        if (buf_.size() >= flush_at) flush();
    }

    // Part of a JSON string: its characters, escaped.
    void body(std::string_view s) { body(s, info_of(s)); }
    void body(std::string_view s, const TextInfo& info) {
        if (!sink_) {
            chars_ += info.chars;
            max_byte_ = std::max(max_byte_, info.max_byte);
        } else if (info.escaped) {
            json::append_escaped(buf_, s);
        } else if (s.size() >= flush_at) {
            // A long text goes to the sink directly rather than through
            // the buffer.
            flush();
            (*sink_)(s);
        } else {
            buf_.append(s);
        }
    }

    void finish() { flush(); }
    std::size_t chars() const { return chars_; }
    std::uint8_t max_byte() const { return max_byte_; }

private:
    static constexpr std::size_t flush_at = 64 * 1024;

    TextInfo info_of(std::string_view s) {
        // Texts reaching here were checked when the result JSON was made.
        return describe(s).value_or(TextInfo{});
    }

    template <class Int>
    void number(Int v) {
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    void flush() {
        if (sink_ && !buf_.empty()) (*sink_)(buf_);
        buf_.clear();
    }

    const std::function<void(std::string_view)>* sink_;
    std::string buf_;
    std::size_t chars_ = 0;
    std::uint8_t max_byte_ = 0;
};

}  // namespace detail

using detail::PieceWriter;

std::expected<ResultJson, std::string> ResultJson::make(const ParseResult& r) {
    ResultJson out(r);
    const std::unexpected<std::string> not_utf8(std::string("string value is not valid UTF-8"));
    // Every message text shows three times (in its chunk, in its turn and
    // in the turn's joined text); it is looked at once, here.
    out.first_message_.resize(r.chunks.size());
    std::size_t messages = 0;
    for (const auto& c : r.chunks) messages += c.messages.size();
    out.texts_.reserve(messages);
    for (std::size_t ci = 0; ci < r.chunks.size(); ++ci) {
        out.first_message_[ci] = out.texts_.size();
        for (const auto& m : r.chunks[ci].messages) {
            auto info = describe(m.text);
            if (!info || !describe(m.role)) return not_utf8;
            out.texts_.push_back(*info);
        }
    }
    // The other texts are short; they are looked at as they are written.
    bool valid = describe(r.format).has_value();
    for (const auto& c : r.chunks) {
        valid = valid && describe(c.title);
        if (c.timestamp) valid = valid && describe(*c.timestamp);
    }
    for (const auto& t : r.turns)
        if (t.ts_iso) valid = valid && describe(*t.ts_iso);
    for (const auto* list : {&r.warnings, &r.errors})
        for (const auto& s : *list) valid = valid && describe(s);
    if (!valid) return not_utf8;
    PieceWriter measure(nullptr);
    out.write_to(measure);
    out.chars_ = measure.chars();
    const std::uint8_t b = measure.max_byte();
    out.max_char_ = b < 0x80 ? 0x7F : b < 0xC4 ? 0xFF : b < 0xF0 ? 0xFFFF : 0x10FFFF;
    return out;
}

void ResultJson::write(const std::function<void(std::string_view)>& sink) const {
    PieceWriter w(&sink);
    write_to(w);
}

void ResultJson::write_releasing(ParseResult& r, const std::function<void(std::string_view)>& sink) {
    if (&r != result_) return write(sink);
    PieceWriter w(&sink);
    write_chunks(w);
    // Each turn takes out its texts (they stay in the store) and how they
    // are written, and the chunks and the rest of the turns go; a block of
    // the store goes once the last turn quoting it is written, and the
    // turns a block of them at a time.
    // A turn's text, how it is written, and the store block holding it.
    struct Quote {
        std::string_view text;
        TextInfo info;
        std::optional<std::size_t> block;
    };
    struct Pending {
        ParsedTurn turn;
        Quote user, assistant;
    };
    std::vector<std::uint32_t> quotes(r.texts.block_count());
    constexpr std::size_t block_turns = 512;
    std::vector<std::vector<Pending>> blocks;
    for (std::size_t ti = 0; ti < r.turns.size(); ++ti) {
        if (ti % block_turns == 0) blocks.emplace_back().reserve(std::min(block_turns, r.turns.size() - ti));
        Pending p{std::move(r.turns[ti]), {}, {}};
        auto take = [&](std::optional<MessageAt> at, Quote& q) {
            const ParsedMessage* m = message(r, at);
            if (!m) return;
            q = {m->text, texts_[first_message_[at->chunk] + at->index], r.texts.block_of(m->text)};
            if (q.block) ++quotes[*q.block];
        };
        take(user_message(p.turn), p.user);
        take(assistant_message(p.turn), p.assistant);
        blocks.back().push_back(std::move(p));
    }
    // Handing pages back walks the allocator's free lists (the whole
    // process's): worth it once a few hundred kilobytes have been freed,
    // never for a small export.
    constexpr std::size_t return_every = std::size_t{256} << 10;
    std::size_t freed = r.turns.capacity() * sizeof(ParsedTurn) + r.chunks.capacity() * sizeof(ParsedChunk) +
                        texts_.capacity() * sizeof(TextInfo);
    auto hand_back = [&] {
        if (freed < return_every) return;
        return_free_memory();
        freed = 0;
    };
    for (const ParsedChunk& c : r.chunks) freed += c.messages.capacity() * sizeof(ParsedMessage);
    std::vector<ParsedTurn>().swap(r.turns);
    std::vector<ParsedChunk>().swap(r.chunks);
    std::vector<TextInfo>().swap(texts_);
    std::vector<std::size_t>().swap(first_message_);
    // Texts no turn quotes (saved info has no turns) were written with
    // their chunks.
    for (std::size_t b = 0; b < quotes.size(); ++b)
        if (quotes[b] == 0) freed += r.texts.release(b);
    hand_back();
    auto written = [&](const Quote& q) {
        if (q.block && --quotes[*q.block] == 0) freed += r.texts.release(*q.block);
    };
    bool first = true;
    for (auto& block : blocks) {
        for (const Pending& p : block) {
            write_turn(w, p.turn, p.user.text, p.user.info, p.assistant.text, p.assistant.info, first);
            first = false;
            written(p.user);
            written(p.assistant);
            freed += p.turn.ts_iso ? p.turn.ts_iso->capacity() : 0;
        }
        freed += block.capacity() * sizeof(Pending);
        std::vector<Pending>().swap(block);
        hand_back();
    }
    r.texts = TextStore();
    write_rest(w);
}

void ResultJson::write_to(PieceWriter& w) const {
    const ParseResult& r = *result_;
    auto text_of = [&](std::optional<MessageAt> at) -> std::pair<std::string_view, TextInfo> {
        const ParsedMessage* m = message(r, at);
        if (!m) return {{}, TextInfo{}};
        return {m->text, texts_[first_message_[at->chunk] + at->index]};
    };
    write_chunks(w);
    for (std::size_t ti = 0; ti < r.turns.size(); ++ti) {
        const ParsedTurn& t = r.turns[ti];
        const auto [user, user_info] = text_of(user_message(t));
        const auto [assistant, assistant_info] = text_of(assistant_message(t));
        write_turn(w, t, user, user_info, assistant, assistant_info, ti == 0);
    }
    write_rest(w);
}

void ResultJson::write_chunks(PieceWriter& w) const {
    const ParseResult& r = *result_;
    w.raw("{\"chunks\":[");
    for (std::size_t ci = 0; ci < r.chunks.size(); ++ci) {
        const ParsedChunk& c = r.chunks[ci];
        w.raw(ci ? ",{\"title\":" : "{\"title\":");
        w.string(c.title);
        w.raw(",\"messages\":[");
        for (std::size_t mi = 0; mi < c.messages.size(); ++mi) {
            w.raw(mi ? ",{\"role\":" : "{\"role\":");
            w.string(c.messages[mi].role);
            w.raw(",\"text\":");
            w.string(c.messages[mi].text, texts_[first_message_[ci] + mi]);
            w.raw("}");
        }
        w.raw("]");
        if (c.timestamp) {
            w.raw(",\"timestamp\":");
            w.string(*c.timestamp);
        }
        w.raw("}");
    }
    w.raw("],\"turns\":[");
}

void ResultJson::write_turn(PieceWriter& w, const ParsedTurn& t, std::string_view user, const TextInfo& user_info,
                            std::string_view assistant, const TextInfo& assistant_info, bool first) const {
    w.raw(first ? "{\"user_text\":" : ",{\"user_text\":");
    w.string(user, user_info);
    w.raw(",\"assistant_text\":");
    w.string(assistant, assistant_info);
    // Both texts joined by a line feed when both are present, else the one
    // present.
    w.raw(",\"text\":\"");
    w.body(user, user_info);
    if (!user.empty() && !assistant.empty()) w.body("\n");
    w.body(assistant, assistant_info);
    w.raw("\"");
    if (t.ts_iso) {
        w.raw(",\"ts_iso\":");
        w.string(*t.ts_iso);
    }
    if (t.ts_unix) {
        w.raw(",\"ts_unix\":");
        w.integer(*t.ts_unix);
    }
    w.raw(",\"chunk_index\":");
    w.unsigned_integer(t.chunk_index);
    w.raw(",\"chunk_msg_start\":");
    w.unsigned_integer(t.chunk_msg_start);
    w.raw(",\"chunk_msg_end\":");
    w.unsigned_integer(t.chunk_msg_end);
    w.raw("}");
}

void ResultJson::write_rest(PieceWriter& w) const {
    const ParseResult& r = *result_;
    w.raw("],\"total_messages\":");
    w.unsigned_integer(r.total_messages);
    auto strings = [&](const std::vector<std::string>& list) {
        w.raw("[");
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (k) w.raw(",");
            w.string(list[k]);
        }
        w.raw("]");
    };
    w.raw(",\"warnings\":");
    strings(r.warnings);
    w.raw(",\"errors\":");
    strings(r.errors);
    w.raw(",\"format\":");
    w.string(r.format);
    w.raw(",\"records_count\":");
    w.unsigned_integer(r.records_count);
    w.raw(",\"skipped\":");
    w.unsigned_integer(r.skipped);
    w.raw("}");
    w.finish();
}

std::expected<std::string, std::string> to_json(const ParseResult& r) {
    auto json = ResultJson::make(r);
    if (!json) return std::unexpected(std::move(json.error()));
    std::string out;
    out.reserve(json->chars());
    json->write([&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace kc::extraction::gemini
