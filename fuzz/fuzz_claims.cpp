// Claims: the compact claim (strict and tolerant readers, canonical
// writer), the Memory Taxonomy v1 claim, pins, entity names and the lossy
// token parsers.
#include <cstring>

#include "claims/claim.hpp"
#include "claims/memory_v1.hpp"
#include "claims/pins.hpp"
#include "contract.hpp"

using namespace kc;

namespace {

// Failures of the strict reader must carry a message. An accepted claim is written, read again and
// written again, and the two writings must match, so the writer's first output is already its
// fixed form even when the input text was not canonical.
void compact_claim(std::string_view text) {
    auto claim = claims::parse_claim(text);
    fuzz::check_result(claim);
    if (!claim) return;
    // Canonical JSON reads back to itself.
    auto written = claims::to_json(*claim);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    auto reread = claims::parse_claim(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    KC_FUZZ_CHECK(claims::to_json(*reread).value() == *written, *written);
}

void legacy_claim(std::string_view text) {
    if (!fuzz::is_utf8(text)) return;
    // parse_claim_or_legacy has no error path: for any UTF-8 text it yields a claim, and that
    // claim, once written, must pass the strict reader.
    auto written = claims::to_json(claims::parse_claim_or_legacy(text));
    KC_FUZZ_CHECK(written.has_value());
    KC_FUZZ_CHECK(claims::parse_claim(*written).has_value(), *written);
    (void)claims::is_pinned_claim_json(text);
}

void v1_claim(std::string_view text) {
    auto claim = claims::validate_memory_claim_v1(text);
    fuzz::check_result(claim);
    if (!claim) return;
    auto written = claims::to_json(*claim);
    KC_FUZZ_CHECK(written.has_value());
    auto reread = claims::validate_memory_claim_v1(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    KC_FUZZ_CHECK(claims::to_json(*reread).value() == *written, *written);
    // This is reached only for a claim that validated. The quick pin test on the raw text must
    // agree with the pin status the validator read.
    KC_FUZZ_CHECK(claims::is_pinned_claim_json(text) == (claim->pin_status == claims::PinStatus::Pinned));
}

void pins(std::string_view text) {
    // The first 8 bytes, in native byte order, are the clock. Shorter inputs are skipped, and both
    // pin readers then see the same remaining text.
    if (text.size() < 8) return;
    std::int64_t now = 0;
    std::memcpy(&now, text.data(), 8);
    std::string_view rest = text.substr(8);
    auto tier = claims::parse_pin_tier(rest);
    auto config = claims::parse_pin_config(rest);
    fuzz::check_result(tier);
    fuzz::check_result(config);
    // Some time relative to `now` (negated with wrap-around: the smallest
    // value has no negative).
    const auto then = static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(now));
    // An unreadable tier becomes a Soft tier dated at the negated clock, so pin_boost runs on
    // every input. For now = 100, then = -100.
    auto t = tier ? *tier : claims::PinTier{claims::PinTier::Kind::Soft, then};
    auto c = config ? *config : claims::default_pin_config();
    (void)claims::pin_boost(t, now, c);
    if (config) fuzz::check_json(claims::to_json(*config));
}

void names(std::string_view text) {
    if (!fuzz::is_utf8(text)) return;
    std::string n = claims::normalize_entity_name(text);
    KC_FUZZ_CHECK(fuzz::is_utf8(n));
    // For any UTF-8 name the entity id is 16 characters long. The lossy parsers below are run only
    // to catch crashes, and their results are dropped.
    KC_FUZZ_CHECK(claims::deterministic_entity_id(text).size() == 16);
    (void)claims::parse_memory_type_lossy(text);
    (void)claims::parse_memory_source_lossy(text);
    (void)claims::parse_pin_status_lossy(text);
    (void)claims::map_type_to_category(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // The first byte modulo 5 picks the reader, so selector byte 7 drives v1_claim. An empty input
    // gives selector 0 and empty text.
    switch (op % 5) {
        case 0: compact_claim(text); break;
        case 1: legacy_claim(text); break;
        case 2: v1_claim(text); break;
        case 3: pins(text); break;
        case 4: names(text); break;
    }
    return 0;
}
