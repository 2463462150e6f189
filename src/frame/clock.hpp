// The one place that reads the wall clock, and the calendar arithmetic
// every date formatter builds on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kc {

struct UtcTime {
    std::int64_t seconds = 0;   // since the Unix epoch
    std::uint32_t nanos = 0;    // 0 .. 999,999,999
};

// The current UTC wall-clock time.
UtcTime now_utc();

struct CivilTime {
    std::int64_t year = 1970;  // proleptic Gregorian; may be before 1 or far in the future
    unsigned month = 1;        // 1..12
    unsigned day = 1;          // 1..31
    unsigned hour = 0, minute = 0, second = 0;
};

// Calendar date and time of Unix seconds (UTC). Total for every int64.
CivilTime to_civil(std::int64_t unix_seconds);

// Unix seconds of a calendar date and time (UTC); the inverse of to_civil.
std::int64_t from_civil(const CivilTime& t);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Appends "YYYY-MM-DDTHH:MM:SS" (no offset). Years outside 0..9999 take the
// expanded form: an explicit sign and at least four digits.
void append_date_time(std::string& out, const CivilTime& t);

// "YYYY-MM-DDTHH:MM:SSZ", with the year rule of append_date_time.
std::string format_utc_seconds(std::int64_t unix_seconds);

// RFC 3339 UTC text with the offset "+00:00" (not Z) and the shortest of 0,
// 3, 6 or 9 fraction digits that shows `t.nanos` exactly, e.g.
// "2025-01-02T03:04:05.123456+00:00"; the year rule of append_date_time.
// Nanoseconds above 999,999,999 are treated as 999,999,999. The one writer
// of offset date-times (tombstones, imported exchange times).
std::string format_rfc3339_utc(UtcTime t);

// Days from `then` to `now` as a double, at least 0: the difference is taken
// exactly (in 128 bits) before it is divided by 86400, so far-apart times
// neither overflow nor shift. Claim ages of the resolution score and of the
// digest share this one rule.
double elapsed_days(std::int64_t now, std::int64_t then);

// An instant read from RFC 3339 text, converted to UTC.
struct Rfc3339Time {
    UtcTime utc;                  // whole seconds and nanoseconds, UTC
    std::int32_t offset_seconds;  // the written offset (Z is 0)
    int fraction_digits;          // digits after the decimal point as written (0: none)
};

// The one RFC 3339 date-time reader of the library:
//   YYYY-MM-DD ("T" | "t") hh:mm:ss [ "." 1*DIGIT ] ( "Z" | "z" | ("+"|"-") hh:mm )
// with a real calendar date, hours < 24, minutes < 60, seconds <= 60 (a
// leap second reads as the last second of its minute, 59, keeping its
// fraction), offsets below 24 hours; fraction digits beyond nanoseconds are
// truncated. Nothing may precede or follow. nullopt on anything else.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace kc
