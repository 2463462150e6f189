// The shared readers and writers: JSON documents and free values, base64,
// hex, RFC 3339 date-times, White_Space and UTF-8 helpers, normalisation and
// the float formats.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "contract.hpp"
#include "frame/base64.hpp"
#include "frame/clock.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_value.hpp"
#include "frame/json_writer.hpp"
#include "frame/unicode.hpp"

using namespace kc;

namespace {

void json_document(std::string_view text) {
    json::Document doc;
    auto root = doc.parse(text);
    // An array read one element at a time reads as it does whole.
    std::size_t elements = 0;
    bool parsed = true;
    const bool shaped = json::for_each_element(text, 64, [&](std::string_view element) {
        json::Document one;
        parsed = parsed && one.parse(element).has_value();
        ++elements;
        return true;
    });
    // Every splitter kernel hands over the same elements.
    std::vector<std::string_view> portable;
    const bool portable_shaped = json::json_internal::for_each_element(
        text, 64, [&](std::string_view e) { return portable.push_back(e), true; },
        kc::ByteKernel::Portable);
    for (auto kernel : kc::byte_kernels()) {
        std::vector<std::string_view> got;
        const bool got_shaped = json::json_internal::for_each_element(
            text, 64, [&](std::string_view e) { return got.push_back(e), true; }, kernel);
        KC_FUZZ_CHECK(got_shaped == portable_shaped && (!got_shaped || got == portable), text);
    }
    if (shaped) {
        KC_FUZZ_CHECK(parsed == root.has_value(), text);
        if (root) KC_FUZZ_CHECK(root->is_array() && root->get_array().size() == elements, text);
    }
    if (!root) {
        KC_FUZZ_CHECK(!root.error().empty());
        return;
    }
    // A free value written compactly reads back to the same text.
    std::string once = json::to_compact_json(json::to_value(*root));
    fuzz::check_json(once);
    json::Document again;
    auto reread = again.parse(once);
    KC_FUZZ_CHECK(reread.has_value(), once);
    KC_FUZZ_CHECK(json::to_compact_json(json::to_value(*reread)) == once, once);
}

void base64(std::string_view text) {
    // The decoder is canonical, so whatever it accepts encodes back to the
    // same text; and every byte string survives encode then decode.
    auto decoded = base64_decode(text);
    if (decoded) {
        KC_FUZZ_CHECK(base64_encode(*decoded) == text, text);
    } else {
        KC_FUZZ_CHECK(!decoded.error().empty());
    }
    std::string encoded = base64_encode(as_bytes(text));
    auto back = base64_decode(encoded);
    KC_FUZZ_CHECK(back && as_text(*back) == text, encoded);
}

void hex(std::string_view text) {
    auto bytes = from_hex(text);
    if (bytes) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        KC_FUZZ_CHECK(to_hex(*bytes) == lower, text);
    }
    auto back = from_hex(to_hex(as_bytes(text)));
    KC_FUZZ_CHECK(back && as_text(*back) == text);
}

void rfc3339(std::string_view text) {
    auto t = parse_rfc3339(text);
    if (!t) return;
    KC_FUZZ_CHECK(t->utc.nanos <= 999'999'999u, text);
    KC_FUZZ_CHECK(t->offset_seconds > -86400 && t->offset_seconds < 86400, text);
    // The UTC instant formats and reads back to the same whole second.
    std::string utc = format_utc_seconds(t->utc.seconds);
    auto again = parse_rfc3339(utc);
    if (utc.size() == 20) KC_FUZZ_CHECK(again && again->utc.seconds == t->utc.seconds, utc);
}

void unicode_text(std::string_view text) {
    if (!fuzz::is_utf8(text)) return;
    std::string_view trimmed = trim_white_space(text);
    KC_FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
    auto words = split_white_space(text);
    for (std::string_view w : words) KC_FUZZ_CHECK(!w.empty());
    for (std::size_t n : {std::size_t{0}, text.size() / 2, text.size(), text.size() + 7}) {
        std::size_t b = floor_char_boundary(text, n);
        KC_FUZZ_CHECK(b <= text.size() && b <= n);
        KC_FUZZ_CHECK(fuzz::is_utf8(text.substr(0, b)));
    }
    KC_FUZZ_CHECK(char_count(text) <= text.size());
    std::string composed = nfc(text);
    KC_FUZZ_CHECK(fuzz::is_utf8(composed));
    KC_FUZZ_CHECK(nfc(composed) == composed);
    std::string decomposed = nfkd(text);
    KC_FUZZ_CHECK(fuzz::is_utf8(decomposed));
    // The phrase readers count words without normalising: the count must
    // agree with the normalised text's.
    KC_FUZZ_CHECK(nfkd_word_count(text) == split_white_space(decomposed).size(), text);
    KC_FUZZ_CHECK(fuzz::is_utf8(to_lower(text)));
    KC_FUZZ_CHECK(fuzz::is_utf8(to_upper(text)));
    KC_FUZZ_CHECK(fuzz::is_utf8(quote_escaped(text)));
}

void floats(std::string_view text) {
    // Every finite value's shortest text reads back to the same bits.
    if (text.size() < 12) return;
    double d;
    float f;
    std::memcpy(&d, text.data(), sizeof d);
    std::memcpy(&f, text.data() + 8, sizeof f);
    std::string ds = json::format_double(d);
    std::string fs = json::format_float(f);
    if (!std::isfinite(d)) {
        KC_FUZZ_CHECK(ds == "null", ds);
    } else {
        double back = 0;
        auto r = std::from_chars(ds.data(), ds.data() + ds.size(), back);
        KC_FUZZ_CHECK(r.ec == std::errc() && r.ptr == ds.data() + ds.size(), ds);
        KC_FUZZ_CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(d), ds);
        fuzz::check_json(ds);
    }
    if (std::isfinite(f)) {
        float back = 0;
        auto r = std::from_chars(fs.data(), fs.data() + fs.size(), back);
        KC_FUZZ_CHECK(r.ec == std::errc() && r.ptr == fs.data() + fs.size(), fs);
        KC_FUZZ_CHECK(std::bit_cast<std::uint32_t>(back) == std::bit_cast<std::uint32_t>(f), fs);
    }
    // Strings: any valid UTF-8 is written as a JSON string that reads back.
    std::string_view rest = text.substr(12);
    if (fuzz::is_utf8(rest)) {
        std::string lit;
        json::append_string(lit, rest);
        json::Document doc;
        auto e = doc.parse(lit);
        KC_FUZZ_CHECK(e.has_value(), lit);
        auto s = json::as_string(*e, "s");
        KC_FUZZ_CHECK(s && *s == rest, lit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    switch (op % 6) {
        case 0: json_document(text); break;
        case 1: base64(text); break;
        case 2: hex(text); break;
        case 3: rfc3339(text); break;
        case 4: unicode_text(text); break;
        case 5: floats(text); break;
    }
    return 0;
}
