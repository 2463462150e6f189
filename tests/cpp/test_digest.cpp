// The digest prompt against a fixed clock (the binding reads the real one),
// and the age texts at their boundaries.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "check.hpp"
#include "digest/digest.hpp"
#include "frame/clock.hpp"

using namespace kc;

namespace {

constexpr std::int64_t now = 1714564800;  // 2024-05-01T12:00:00Z
constexpr std::int64_t day = 86400;

// Only the text, category, confidence and last field vary between claims; the remaining fields are
// fixed, so they cannot change the prompt lines.
claims::Claim make_claim(std::string text, claims::ClaimCategory c, double cf, std::optional<std::string> ea) {
    claims::Claim claim;
    claim.t = std::move(text);
    claim.c = c;
    claim.cf = cf;
    claim.i = 5;
    claim.sa = "agent";
    claim.ea = std::move(ea);
    return claim;
}

}  // namespace

KC_TEST(digest_prompt_lines_use_the_given_time) {
    using C = claims::ClaimCategory;
    // The comments give each claim's age against now; the last claim checks that an explicit
    // +00:00 offset is accepted like Z.
    std::vector<claims::Claim> list = {
        make_claim("Likes tea", C::Pref, 0.9, "2024-03-17T12:00:00Z"),          // 45 days
        make_claim("Chose Rust", C::Dec, 1.0, std::nullopt),
        make_claim("Met Bob", C::Epi, 0.125, "2022-02-19T12:00:00Z"),           // 802 days
        make_claim("Soon", C::Goal, 0.005, "2024-05-01T13:00:00Z"),             // an hour ahead
        make_claim("Yesterday", C::Sum, 0.994, "2024-04-30T12:00:00Z"),         // exactly one day
        make_claim("Old digest", C::Dig, 0.995, "2023-03-28T12:00:00+00:00"),   // 400 days
    };
    auto prompt = digest::build_digest_prompt(list, now);
    CHECK(prompt.has_value());
    // The expected text rounds confidence to two places: 0.125 gives 0.12 and 0.005 gives 0.01,
    // while both 0.994 and 0.995 give 0.99. Ages go by whole periods, so 45 days gives 1 month and
    // 802 days gives 2 years.
    const std::string lines =
        "\n\n[1] (preference, conf 0.90, 1 month ago) Likes tea\n"
        "[2] (decision, conf 1.00, unknown) Chose Rust\n"
        "[3] (episodic, conf 0.12, 2 years ago) Met Bob\n"
        "[4] (goal, conf 0.01, today) Soon\n"
        "[5] (summary, conf 0.99, yesterday) Yesterday\n"
        "[6] (digest, conf 0.99, 1 year ago) Old digest\n"
        "\nProduce a JSON object";
    // Matching one contiguous substring also checks the numbering, the claim order and the text on
    // either side.
    CHECK(prompt->find(lines) != std::string::npos);

    auto empty = digest::build_digest_prompt(std::span<const claims::Claim>(), now);
    CHECK(!empty.has_value());
    CHECK_EQ(empty.error().display(), std::string("build_digest_prompt requires at least one claim"));
}

// The expected texts follow floor steps: under one day is today, then yesterday, then N days up to
// 29, months as days / 30 from 30 days (364 days gives 12), and years as days / 365 from 365 days.
// A negative age, meaning a time in the future, also gives today.
KC_TEST(age_text_boundaries) {
    struct {
        std::int64_t ago;
        const char* age;
    } cases[] = {
        {-3600, "today"},          {day - 1, "today"},           {day, "yesterday"},
        {2 * day - 1, "yesterday"}, {2 * day, "2 days ago"},      {30 * day - 1, "29 days ago"},
        {30 * day, "1 month ago"},  {59 * day, "1 month ago"},    {60 * day, "2 months ago"},
        {364 * day, "12 months ago"}, {365 * day, "1 year ago"}, {729 * day, "1 year ago"},
        {730 * day, "2 years ago"},
    };
    for (const auto& c : cases) {
        // The timestamps are built from now rather than written as literals, so each case's age is
        // exactly ago seconds.
        std::string ts = format_utc_seconds(now - c.ago);
        CHECK_EQ(digest::format_age(ts, now), std::string(c.age));
    }
    CHECK_EQ(digest::format_age(std::nullopt, now), std::string("unknown"));
    // A date-only text without a time part reads as unknown, the same as a missing value.
    CHECK_EQ(digest::format_age("2024-05-01", now), std::string("unknown"));
    // Differences beyond 64 bits are exact, not wrapped.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Subtracting a year-one timestamp from the largest int64 now would overflow 64 bits, yet the
    // expected count is exact.
    CHECK_EQ(digest::format_age("0001-01-01T00:00:00Z", max), std::string("292471210647 years ago"));
    // With the smallest int64 now, the difference is hugely negative and lands in the future case,
    // giving today.
    CHECK_EQ(digest::format_age("9999-12-31T23:59:59Z", min), std::string("today"));
}
