/*
 * Reads the wall clock and converts between Unix seconds and proleptic Gregorian dates with
 * integer day arithmetic, floored so that times before 1970 land on the right day. to_civil and
 * days_from_civil are inverses built on 400-year eras of 146097 days. put_date_time writes the
 * shared date-time text, which append_date_time, format_utc_seconds and format_rfc3339_utc each
 * finish in their own way. parse_rfc3339 reads strictly left to right, moving one position through
 * small helpers, and builds its result only after every field and the calendar date pass their
 * checks.
 */
#include "frame/clock.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "frame/text.hpp"

namespace kc {

UtcTime now_utc() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    UtcTime t;
    t.seconds = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Truncating division leaves a negative remainder before the epoch; borrowing one second
    // floors it, e.g. -1 ns gives seconds -1, nanos 999999999.
    if (rem < 0) {
        rem += 1'000'000'000;
        t.seconds -= 1;
    }
    t.nanos = static_cast<std::uint32_t>(rem);
    return t;
}

// Howard Hinnant's civil-from-days, in 128-bit-safe steps: every int64 of
// seconds maps to a date without overflow.
CivilTime to_civil(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // Same flooring for days: -1 second gives days -1 and 86399 seconds, 1969-12-31T23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    CivilTime t;
    t.hour = static_cast<unsigned>(secs / 3600);
    t.minute = static_cast<unsigned>(secs % 3600 / 60);
    t.second = static_cast<unsigned>(secs % 60);
    // Shifting by 719468 days makes day 0 fall on 0000-03-01, so each leap day ends its shifted
    // year; subtracting 146096 first makes the era division floor for negative days. For unix 0, z
    // is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
    // Months count from March; 153 days cover each five-month run of 31/30 days, so mp 0 is March
    // and 11 is February.
    const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February sit at the end of the shifted year, so they belong to the next civil
    // year.
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // The same March-based year: 1970-01-01 becomes year 1969, doy 306, doe 135080, and 4 * 146097
    // + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t from_civil(const CivilTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

namespace {

char* two_digits(char* p, unsigned v) {
    // Only the last two decimal digits of v are written.
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// "YYYY-MM-DDTHH:MM:SS" at `p` (at most 32 bytes); returns the end. Built in
// a buffer and appended once: these times are written for every record.
char* put_date_time(char* p, const CivilTime& t) {
    if (t.year >= 0 && t.year <= 9999) {
        const auto y = static_cast<unsigned>(t.year);
        p = two_digits(p, y / 100);
        p = two_digits(p, y % 100);
    } else {
        // ISO 8601 expanded years: explicit sign, at least four digits.
        *p++ = t.year < 0 ? '-' : '+';
        // Negating in unsigned arithmetic keeps the most negative year defined. Year -5 is written
        // as "-0005", and 12345 as "+12345".
        const std::uint64_t mag =
            t.year < 0 ? 0 - static_cast<std::uint64_t>(t.year) : static_cast<std::uint64_t>(t.year);
        char digits[20];
        const char* end = std::to_chars(digits, digits + sizeof digits, mag).ptr;
        for (auto n = end - digits; n < 4; ++n) *p++ = '0';
        p = std::copy(static_cast<const char*>(digits), end, p);
    }
    *p++ = '-';
    p = two_digits(p, t.month);
    *p++ = '-';
    p = two_digits(p, t.day);
    *p++ = 'T';
    p = two_digits(p, t.hour);
    *p++ = ':';
    p = two_digits(p, t.minute);
    *p++ = ':';
    return two_digits(p, t.second);
}

}  // namespace

void append_date_time(std::string& out, const CivilTime& t) {
    char buf[32];
    out.append(buf, static_cast<std::size_t>(put_date_time(buf, t) - buf));
}

double elapsed_days(std::int64_t now, std::int64_t then) {
    __extension__ typedef __int128 I128;
    const double days = static_cast<double>(static_cast<I128>(now) - then) / 86400.0;
    // Times where `then` is later than `now` count as zero days, e.g. now 172800 and then 0 gives
    // 2.0, the reverse 0.0.
    return days > 0.0 ? days : 0.0;
}

std::string format_utc_seconds(std::int64_t unix_seconds) {
    char buf[32];
    char* p = put_date_time(buf, to_civil(unix_seconds));
    *p++ = 'Z';
    return std::string(buf, p);
}

std::string format_rfc3339_utc(UtcTime t) {
    const std::uint32_t nanos = std::min<std::uint32_t>(t.nanos, 999'999'999);
    char buf[48];
    char* p = put_date_time(buf, to_civil(t.seconds));
    if (nanos != 0) {
        char digits[9];
        std::uint32_t v = nanos;
        // All nine digits, zero-padded from the right, so a prefix of them is the fraction.
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        // 123000000 ns gives "123", 123456000 gives "123456", and 5 gives "000000005".
        const int len = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
        *p++ = '.';
        p = std::copy(digits, digits + len, p);
    }
    p = std::copy_n("+00:00", 6, p);
    return std::string(buf, p);
}

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int n, unsigned& out) {
    // On any failure `pos` and `out` are left unchanged.
    if (pos + n > s.size()) return false;
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// 2000 is a leap year, 1900 is not.
bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month must be 1..12; parse_rfc3339 checks the range first so the table index stays valid.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Exactly four year digits, so years run 0..9999.
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, day))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
        return std::nullopt;
    // Short-circuit order matters: the month range is tested before days_in_month indexes by it.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    Rfc3339Time out{};
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but dropped; fraction_digits still counts them.
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
        out.fraction_digits = digits;
    }

    std::int32_t offset = 0;
    // An offset or Z is required; a bare local time is rejected.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const bool negative = s[pos] == '-';
        ++pos;
        unsigned oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // "+05:30" gives 19800 seconds; subtracting it below turns 10:00+05:30 into 04:30 UTC.
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
        if (negative) offset = -offset;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    CivilTime civil;
    civil.year = year;
    civil.month = month;
    civil.day = day;
    civil.hour = hour;
    civil.minute = minute;
    civil.second = second == 60 ? 59 : second;
    out.utc.seconds = from_civil(civil) - offset;
    out.utc.nanos = nanos;
    out.offset_seconds = offset;
    return out;
}

}  // namespace kc
