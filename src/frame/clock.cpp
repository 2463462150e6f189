#include "frame/clock.hpp"

#include <algorithm>
#include <chrono>

#include "frame/text.hpp"

namespace kc {

UtcTime now_utc() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    UtcTime t;
    t.seconds = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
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
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    CivilTime t;
    t.hour = static_cast<unsigned>(secs / 3600);
    t.minute = static_cast<unsigned>(secs % 3600 / 60);
    t.second = static_cast<unsigned>(secs % 60);
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                   // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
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

static void two_digits(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void append_date_time(std::string& out, const CivilTime& t) {
    if (t.year >= 0 && t.year <= 9999) {
        std::string y = cat(t.year);
        out.append(4 - y.size(), '0');
        out += y;
    } else {
        // ISO 8601 expanded years: explicit sign, at least four digits.
        out.push_back(t.year < 0 ? '-' : '+');
        std::uint64_t mag = t.year < 0 ? 0 - static_cast<std::uint64_t>(t.year) : static_cast<std::uint64_t>(t.year);
        std::string y = cat(mag);
        if (y.size() < 4) out.append(4 - y.size(), '0');
        out += y;
    }
    out.push_back('-');
    two_digits(out, t.month);
    out.push_back('-');
    two_digits(out, t.day);
    out.push_back('T');
    two_digits(out, t.hour);
    out.push_back(':');
    two_digits(out, t.minute);
    out.push_back(':');
    two_digits(out, t.second);
}

double elapsed_days(std::int64_t now, std::int64_t then) {
    __extension__ typedef __int128 I128;
    const double days = static_cast<double>(static_cast<I128>(now) - then) / 86400.0;
    return days > 0.0 ? days : 0.0;
}

std::string format_utc_seconds(std::int64_t unix_seconds) {
    std::string out;
    append_date_time(out, to_civil(unix_seconds));
    out.push_back('Z');
    return out;
}

std::string format_rfc3339_utc(UtcTime t) {
    const std::uint32_t nanos = std::min<std::uint32_t>(t.nanos, 999'999'999);
    const CivilTime c = to_civil(t.seconds);
    std::string out;
    out.reserve(40);
    append_date_time(out, c);
    if (nanos != 0) {
        char digits[10];
        std::uint32_t v = nanos;
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        int len = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(len));
    }
    out += "+00:00";
    return out;
}

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int n, unsigned& out) {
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

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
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
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, day))
        return std::nullopt;
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

    Rfc3339Time out{};
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) nanos *= 10;
        out.fraction_digits = digits;
    }

    std::int32_t offset = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const bool negative = s[pos] == '-';
        ++pos;
        unsigned oh = 0, om = 0;
        if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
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
