// The export reader's text store: copies that stay put while more are added,
// the block each text lies in, and blocks freed one at a time.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "extraction/export_parser.hpp"
#include "frame/json_writer.hpp"
#include "frame/text.hpp"

using kc::extraction::gemini::TextStore;

KC_TEST(text_store_keeps_every_text_in_place_and_knows_its_block) {
    TextStore store;
    std::vector<std::string> originals;
    std::vector<std::string_view> views;
    // Small texts share blocks; a text above a quarter of a block gets one
    // of its own, between small ones, without ending the block they fill.
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t size = i % 97 == 5 ? 20000 + i : 1 + (i * 37) % 700;
        originals.push_back(std::string(size, static_cast<char>('a' + i % 26)));
        views.push_back(store.add(originals.back()));
    }
    CHECK(store.add("").empty());
    CHECK(!store.block_of({}).has_value());
    CHECK(!store.block_of(originals[0]).has_value());  // not the store's copy

    std::vector<std::size_t> texts_in(store.block_count());
    std::optional<std::size_t> last_small;
    for (std::size_t i = 0; i < views.size(); ++i) {
        CHECK_EQ(std::string(views[i]), originals[i]);
        auto b = store.block_of(views[i]);
        CHECK(b.has_value() && *b < store.block_count());
        if (!b) continue;
        ++texts_in[*b];
        // A text's last byte lies in the same block as its first.
        CHECK(store.block_of(views[i].substr(views[i].size() - 1)) == b);
        if (views[i].size() < 16384) {
            // Small texts fill one block after another.
            CHECK(!last_small || *b >= *last_small);
            last_small = b;
        } else {
            CHECK_EQ(texts_in[*b], std::size_t{1});
        }
    }
    CHECK(store.block_count() > 30);

    // Freeing a block leaves the others' texts readable and its own unknown.
    const auto freed_block = *store.block_of(views[100]);
    CHECK(store.release(freed_block) >= views[100].size());
    CHECK_EQ(store.release(freed_block), std::size_t{0});
    CHECK_EQ(store.release(store.block_count()), std::size_t{0});
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (i == 100) {
            CHECK(!store.block_of(views[i]).has_value());
            continue;
        }
        auto b = store.block_of(views[i]);
        if (b == std::nullopt) continue;  // the other texts of the freed block
        CHECK(*b != freed_block);
        CHECK_EQ(std::string(views[i]), originals[i]);
    }

    // A store moved from is empty and takes texts again.
    TextStore moved = std::move(store);
    CHECK_EQ(store.block_count(), std::size_t{0});
    CHECK_EQ(std::string(store.add("again")), std::string("again"));
    CHECK_EQ(store.block_count(), std::size_t{1});
    CHECK_EQ(std::string(views[2999]), originals[2999]);
    store = std::move(moved);

    // Adding after the filling block is freed starts a new one.
    const auto last = *store.block_of(views[2999]);
    store.release(last);
    const std::size_t before = store.block_count();
    CHECK_EQ(std::string(store.add("after")), std::string("after"));
    CHECK_EQ(store.block_count(), before + 1);
}

// How a text is written inside a JSON string, with every scan kernel, against
// what the JSON writer makes of it: texts of every short length with a wide
// or escaped character at each position, and longer mixed ones.
KC_TEST(text_description_matches_the_writer_with_every_kernel) {
    std::vector<std::string> texts = {""};
    for (std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        for (std::size_t n = 1; n < 140; n += (n < 70 ? 1 : 7))
            for (std::size_t at = 0; at < n; at += (n < 20 ? 1 : 5))
                texts.push_back(std::string(at, 'x') + special + std::string(n - 1 - at, 'y'));
    std::string mixed;
    for (int i = 0; i < 3000; ++i) mixed += i % 7 == 0 ? "\xc3\xa9" : i % 11 == 0 ? "\t\"" : i % 13 == 0 ? "\xe6\xbc\xa2" : "ab";
    for (std::size_t cut : {63u, 64u, 65u, 127u, 128u, 129u, 1000u}) texts.push_back(mixed.substr(0, cut));
    texts.push_back(mixed);
    for (kc::ByteKernel kernel : kc::byte_kernels()) {
        for (const std::string& text : texts) {
            kc::json::Writer w;
            w.string(text);
            auto written = std::move(w).finish();
            CHECK(written.has_value());
            if (!written) continue;
            const std::string inside = written->substr(1, written->size() - 2);
            auto info = kc::extraction::gemini::detail::describe_with(text, kernel);
            CHECK(info.has_value());
            if (!info) continue;
            CHECK_EQ(info->chars, kc::char_count(inside));
            CHECK_EQ(info->escaped, inside != text);
            unsigned char max_byte = 0;
            for (unsigned char c : text) max_byte = std::max(max_byte, c);
            if (inside != text) max_byte = std::max<unsigned char>(max_byte, '\\');
            CHECK_EQ(static_cast<unsigned>(info->max_byte), static_cast<unsigned>(max_byte));
        }
        // Not UTF-8: a stray continuation byte, a cut sequence, a surrogate.
        for (const std::string& bad : {std::string("\x80"), std::string("ab\xc3"), std::string(70, 'a') + "\xed\xa0\x80", std::string(64, 'b') + "\xff"})
            CHECK(!kc::extraction::gemini::detail::describe_with(bad, kernel).has_value());
    }
}

// The search for the HTML blocks' marker, with every kernel, against the
// standard library's: the needle at every position across the 64-byte steps,
// near misses (first and last bytes matching), overlaps and the text's end.
KC_TEST(text_search_matches_the_standard_find_with_every_kernel) {
    const std::string needle = "<div class=\"outer-cell";
    std::vector<std::string> texts = {"", "<", needle, needle.substr(0, 21), "<<<<" + needle + needle};
    for (std::size_t at = 0; at < 150; ++at) {
        std::string t(at, '<');
        t += "<div class=\"outer-cexl" + needle.substr(0, at % 22);  // a near miss, then part of it
        texts.push_back(t + needle + std::string(at % 70, 'x'));
        texts.push_back(t);
    }
    for (kc::ByteKernel kernel : kc::byte_kernels()) {
        for (const std::string& text : texts) {
            for (std::string_view n : {std::string_view(needle), std::string_view("<d"), std::string_view("ll")}) {
                for (std::size_t from : {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size(), text.size() + 1}) {
                    const std::size_t expected = std::string_view(text).find(n, from);
                    CHECK_EQ(kc::extraction::gemini::detail::find_with(text, n, from, kernel), expected);
                }
            }
        }
    }
}
