// The stable sort under consistent and inconsistent comparisons, and the
// calendar arithmetic with its RFC 3339 reader and writer.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "check.hpp"
#include "frame/clock.hpp"
#include "frame/sort.hpp"

using namespace kc;

KC_TEST(stable_sort_keeps_ties_in_input_order) {
    std::vector<std::pair<int, int>> v;
    // Keys (i*37) % 7 repeat every 7 inputs, so i = 0 and i = 7 both get key 0 and must keep that
    // order.
    for (int i = 0; i < 100; ++i) v.push_back({(i * 37) % 7, i});
    stable_sort(v, [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < v.size(); ++i) {
        CHECK(v[i - 1].first <= v[i].first);
        if (v[i - 1].first == v[i].first) CHECK(v[i - 1].second < v[i].second);
    }
}

KC_TEST(stable_sort_survives_nan_and_random_comparisons) {
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<double> v;
        // Every fifth value is NaN, the rest 0..9, from a fixed seed so each round repeats.
        for (int i = 0; i < 97; ++i) v.push_back(i % 5 == 0 ? std::nan("") : static_cast<double>(rng() % 10));
        auto sorted = v;
        // NaN compares equal to everything: not a strict weak ordering.
        stable_sort(sorted, [](double a, double b) { return a > b; });
        CHECK_EQ(sorted.size(), v.size());
        // An outright random comparison must still give a permutation.
        std::vector<int> ids(64);
        for (int i = 0; i < 64; ++i) ids[i] = i;
        // A fresh coin per call lets the comparison contradict itself.
        stable_sort(ids, [&](int, int) { return rng() % 2 == 0; });
        std::vector<bool> seen(64, false);
        for (int id : ids) {
            CHECK(id >= 0 && id < 64);
            if (id >= 0 && id < 64) seen[id] = true;
        }
        for (bool s : seen) CHECK(s);
    }
}

KC_TEST(civil_dates) {
    CHECK_EQ(format_utc_seconds(0), "1970-01-01T00:00:00Z");
    // 951782400 s is 11016 days; 30*365 + 7 leap days = 10957 reach 2000-01-01, leaving day 59
    // (0-based), February 29, since 2000 is a leap century year.
    CHECK_EQ(format_utc_seconds(951782400), "2000-02-29T00:00:00Z");
    CHECK_EQ(format_utc_seconds(1700000000), "2023-11-14T22:13:20Z");
    CHECK_EQ(format_utc_seconds(-1), "1969-12-31T23:59:59Z");
    CHECK_EQ(format_utc_seconds(253402300799), "9999-12-31T23:59:59Z");
    // -62167219200 is 366 days before 0001-01-01 at -62135596800, so year 0 exists and is leap;
    // the second before it is written -0001.
    CHECK_EQ(format_utc_seconds(-62167219200), "0000-01-01T00:00:00Z");
    CHECK_EQ(format_utc_seconds(-62167219201), "-0001-12-31T23:59:59Z");
    // Years past 9999 take a leading + and a fifth digit.
    CHECK_EQ(format_utc_seconds(253402300800), "+10000-01-01T00:00:00Z");
    CivilTime far = to_civil(8210298412799);  // the last second of year 262143
    CHECK_EQ(far.year, 262143);
    CHECK_EQ(far.month, 12u);
    CHECK_EQ(far.day, 31u);
    for (std::int64_t s : {0LL, 86399LL, -86401LL, 1700000000LL, 8210298412799LL, -62135596800LL})
        CHECK_EQ(from_civil(to_civil(s)), s);
    // At the int64 extremes only the month and day ranges are checked.
    CivilTime extreme = to_civil(INT64_MIN);
    CHECK(extreme.month >= 1 && extreme.month <= 12);
    extreme = to_civil(INT64_MAX);
    CHECK(extreme.day >= 1 && extreme.day <= 31);
}

KC_TEST(rfc3339_reads_any_offset_as_utc) {
    struct {
        const char* text;
        std::int64_t seconds;
        std::uint32_t nanos;
    } ok[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2024-05-01T12:00:00Z", 1714564800, 0},
        {"2024-05-01t12:00:00z", 1714564800, 0},
        {"2024-05-01T14:30:00+02:30", 1714564800, 0},
        {"2024-05-01T07:00:00-05:00", 1714564800, 0},
        {"2024-05-01T12:00:00.5Z", 1714564800, 500000000},
        {"2024-05-01T12:00:00.123456789123Z", 1714564800, 123456789},
        {"2024-02-29T00:00:00Z", 1709164800, 0},
        {"1969-12-31T23:59:59Z", -1, 0},
        {"2016-12-31T23:59:60Z", 1483228799, 0},  // leap second reads as :59
        {"0000-01-01T00:00:00Z", -62167219200, 0},
    };
    // Lower-case t and z pass, offsets are taken off (14:30+02:30 and 07:00-05:00 both give 12:00
    // UTC), fraction digits past the ninth are dropped and second 60 reads as 59.
    for (const auto& c : ok) {
        auto t = parse_rfc3339(c.text);
        CHECK(t.has_value());
        if (!t) continue;
        CHECK_EQ(t->utc.seconds, c.seconds);
        CHECK_EQ(t->utc.nanos, c.nanos);
    }
    // -01:30 is kept as -5400 s, and .120 counts 3 fraction digits, its trailing zero included.
    auto t = parse_rfc3339("2024-05-01T12:00:00.120-01:30");
    CHECK(t && t->offset_seconds == -5400 && t->fraction_digits == 3);
}

KC_TEST(rfc3339_refuses_other_forms) {
    const char* bad[] = {
        "",
        "2024-05-01",
        "2024-05-01T12:00:00",        // no offset
        "2024-05-01 12:00:00Z",       // space separator
        "2024-05-01T12:00Z",          // no seconds
        "2024-05-01T12:00:00.Z",      // empty fraction
        "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z",
        "2024-05-01T12:00:61Z",
        "2023-02-29T00:00:00Z",       // not a leap year
        "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-05-01T12:00:00+0200",
        "2024-05-01T12:00:00+24:00",
        "2024-05-01T12:00:00Z ",
        " 2024-05-01T12:00:00Z",
        "+2024-05-01T12:00:00Z",
        "24-05-01T12:00:00Z",
        "2024-05-01T12:00:00UTC",
        "2024-05-01T1:00:00Z",
    };
    for (const char* s : bad) {
        // report is called directly so the message names the accepted text.
        if (parse_rfc3339(s)) ::kc::test::report(__FILE__, __LINE__, std::string("accepted: ") + s);
    }
}

KC_TEST(rfc3339_utc_writer_fraction_digits_and_years) {
    struct {
        std::int64_t seconds;
        std::uint32_t nanos;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1735787045, 0, "2025-01-02T03:04:05+00:00"},
        {1735787045, 123'000'000, "2025-01-02T03:04:05.123+00:00"},
        {1735787045, 100'000'000, "2025-01-02T03:04:05.100+00:00"},
        {1735787045, 1'000'000, "2025-01-02T03:04:05.001+00:00"},
        {1735787045, 123'456'000, "2025-01-02T03:04:05.123456+00:00"},
        {1735787045, 1'000, "2025-01-02T03:04:05.000001+00:00"},
        {1735787045, 123'456'789, "2025-01-02T03:04:05.123456789+00:00"},
        {1735787045, 1, "2025-01-02T03:04:05.000000001+00:00"},
        {1735787045, 999'999'999, "2025-01-02T03:04:05.999999999+00:00"},
        {951868799, 500'000'000, "2000-02-29T23:59:59.500+00:00"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
        {-62167219200, 0, "0000-01-01T00:00:00+00:00"},
        {-62167219201, 0, "-0001-12-31T23:59:59+00:00"},
        {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
    };
    // The writer always ends in +00:00, leaves out a zero fraction and otherwise writes 3, 6 or 9
    // digits, the fewest that hold it: 1,000 ns is .000001.
    for (const auto& c : cases)
        CHECK_EQ(format_rfc3339_utc(UtcTime{c.seconds, c.nanos}), std::string(c.text));
    // Out-of-range nanoseconds are held at the last representable value.
    CHECK_EQ(format_rfc3339_utc(UtcTime{0, 4'000'000'000u}),
             std::string("1970-01-01T00:00:00.999999999+00:00"));
    // Extreme ends of the clock format without trouble.
    CHECK(!format_rfc3339_utc(UtcTime{std::numeric_limits<std::int64_t>::min(), 0}).empty());
    CHECK(!format_rfc3339_utc(UtcTime{std::numeric_limits<std::int64_t>::max(), 0}).empty());
}
