// Latin-1 and UTF-8 conversions, every kernel against ICU's ISO-8859-1
// converter, over texts whose wide characters fall on and around the
// kernels' block edges.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "check.hpp"
#include "frame/latin1.hpp"

using kc::ByteKernel;

namespace {

std::string icu_convert(const char* to, const char* from, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(text.size() * 2 + 16, '\0');
    const int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
    CHECK(U_SUCCESS(status));
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string to_utf8(const std::string& latin1) { return icu_convert("UTF-8", "ISO-8859-1", latin1); }

const auto* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Latin-1 texts: all ASCII, all wide, wide characters alone at each offset
// of two blocks, and random mixes of several densities.
std::vector<std::string> latin1_texts() {
    std::vector<std::string> texts = {"", "a", "\xE9", std::string(200, 'x'), std::string(200, '\xFF'),
                                      std::string(130, '\x80')};
    for (std::size_t at = 0; at < 140; ++at) {
        std::string t(140, 'a');
        t[at] = static_cast<char>(0xC0 + at % 64);
        texts.push_back(t);
    }
    std::mt19937 rng(20261214);
    for (int density : {1, 8, 50, 95})
        for (std::size_t size : {31u, 32u, 33u, 63u, 64u, 65u, 127u, 500u, 4099u}) {
            std::string t(size, '\0');
            for (char& c : t)
                c = static_cast<char>(static_cast<int>(rng() % 100) < density ? 0x80 + rng() % 128 : 1 + rng() % 127);
            texts.push_back(t);
        }
    return texts;
}

}  // namespace

KC_TEST(latin1_to_utf8_matches_icu_with_every_kernel) {
    for (ByteKernel kernel : kc::byte_kernels(kc::ByteKernelUse::Compress)) {
        for (const std::string& text : latin1_texts()) {
            const std::string expected = to_utf8(text);
            // The exact room the header promises, and not a byte more.
            std::string out(expected.size(), '\0');
            char* end = kc::latin1_internal::latin1_to_utf8(bytes(text), text.size(), out.data(), kernel);
            CHECK_EQ(static_cast<std::size_t>(end - out.data()), expected.size());
            CHECK_EQ(out, expected);
        }
    }
}

KC_TEST(utf8_to_latin1_converts_whole_latin1_texts_with_every_kernel) {
    for (ByteKernel kernel : kc::byte_kernels(kc::ByteKernelUse::Compress)) {
        for (const std::string& text : latin1_texts()) {
            const std::string utf8 = to_utf8(text);
            std::string out(text.size(), '\0');
            auto run = kc::latin1_internal::utf8_to_latin1_prefix(
                bytes(utf8), utf8.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size(), 0xFF, kernel);
            CHECK_EQ(run.read, utf8.size());
            CHECK_EQ(run.written, text.size());
            CHECK_EQ(out, text);
            CHECK_EQ(icu_convert("ISO-8859-1", "UTF-8", utf8), text);
        }
    }
}

KC_TEST(utf8_to_latin1_stops_before_what_it_cannot_write) {
    for (ByteKernel kernel : kc::byte_kernels(kc::ByteKernelUse::Compress)) {
        auto convert = [&](const std::string& utf8, std::size_t room, char32_t max_char, std::string& out) {
            out.assign(room, '\0');
            auto run = kc::latin1_internal::utf8_to_latin1_prefix(
                bytes(utf8), utf8.size(), reinterpret_cast<std::uint8_t*>(out.data()), room, max_char, kernel);
            out.resize(run.written);
            return run;
        };
        std::string out;
        for (std::size_t at = 0; at < 140; ++at) {
            // A character beyond Latin-1 (U+0100, U+20AC, U+1F600) or a
            // malformed byte at `at`, after a Latin-1 text: converted up to it.
            const std::string head = std::string(at / 2, 'b') + std::string(at - at / 2, '\xE8');
            const std::string head_utf8 = to_utf8(head);
            for (const std::string stop : {"\xC4\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xC3z",
                                           "\xC1\xBF"}) {
                const std::string utf8 = head_utf8 + stop + std::string(100, 'c');
                auto run = convert(utf8, utf8.size(), 0xFF, out);
                CHECK_EQ(run.read, head_utf8.size());
                CHECK_EQ(out, head);
            }
            // A lead byte as the very last byte is a sequence cut short.
            const std::string cut = to_utf8(std::string(at, 'd')) + "\xC3";
            auto run = convert(cut, cut.size(), 0xFF, out);
            CHECK_EQ(run.read, cut.size() - 1);
            // An ASCII-only str stops at the first Latin-1 character.
            const std::string mixed = std::string(at, 'e') + "\xC3\xA9" + std::string(70, 'e');
            run = convert(mixed, mixed.size(), 0x7F, out);
            CHECK_EQ(run.read, at);
            CHECK_EQ(out, std::string(at, 'e'));
        }
        // Too little room: a whole prefix of the characters, never a byte
        // past the room.
        const std::string text = latin1_texts().back();
        const std::string utf8 = to_utf8(text);
        for (std::size_t room : {0u, 1u, 63u, 64u, 65u, 1000u, 4098u}) {
            std::string buffer(room + 64, '#');
            auto run = kc::latin1_internal::utf8_to_latin1_prefix(
                bytes(utf8), utf8.size(), reinterpret_cast<std::uint8_t*>(buffer.data()), room, 0xFF, kernel);
            CHECK_EQ(run.written, room);
            CHECK_EQ(buffer.substr(0, room), text.substr(0, room));
            CHECK_EQ(buffer.substr(room), std::string(64, '#'));
            CHECK_EQ(run.read, to_utf8(text.substr(0, room)).size());
        }
    }
}
