// The JSON writer's number and string forms and the record reader's errors.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_value.hpp"
#include "frame/json_writer.hpp"

using namespace kc;

KC_TEST(float_forms) {
    struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {9.99e-6, "9.99e-6"},
        {1e-7, "1e-7"},
        {1.25e-10, "1.25e-10"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {100.0, "100.0"},
        {-2.5e-8, "-2.5e-8"},
    };
    for (const auto& c : cases) CHECK_EQ(json::format_double(c.v), c.text);
    CHECK_EQ(json::format_double(std::nan("")), "null");
    CHECK_EQ(json::format_double(INFINITY), "null");
    CHECK_EQ(json::format_double(-INFINITY), "null");
}

KC_TEST(float32_forms_are_shortest_for_single_precision) {
    CHECK_EQ(json::format_float(0.1f), "0.1");
    CHECK_EQ(json::format_float(1.0f / 3.0f), "0.33333334");
    CHECK_EQ(json::format_float(16777216.0f), "16777216.0");
    CHECK_EQ(json::format_float(1e-7f), "1e-7");
    CHECK_EQ(json::format_float(3e38f), "3e+38");
}

KC_TEST(string_escaping) {
    std::string out;
    json::append_string(out, "a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f é 🙂");
    CHECK_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 🙂\"");
}

KC_TEST(writer_compact_and_pretty) {
    auto build = [](json::Writer w) {
        w.begin_object().key("a").integer(-1).key("b").begin_array().number(1.0).boolean(true).null().end_array();
        w.key("c").begin_object().end_object().key("d").begin_array().end_array().key("e").string("x").end_object();
        return std::move(w).finish().value();
    };
    CHECK_EQ(build(json::Writer()), "{\"a\":-1,\"b\":[1.0,true,null],\"c\":{},\"d\":[],\"e\":\"x\"}");
    CHECK_EQ(build(json::Writer(true)),
             "{\n  \"a\": -1,\n  \"b\": [\n    1.0,\n    true,\n    null\n  ],\n  \"c\": {},\n  \"d\": [],\n"
             "  \"e\": \"x\"\n}");
}

KC_TEST(writer_refuses_invalid_utf8) {
    json::Writer w;
    w.string(std::string_view("\xff", 1));
    CHECK(!std::move(w).finish().has_value());
}

KC_TEST(free_values_sort_keys_and_keep_number_kinds) {
    json::Document doc;
    auto root = doc.parse(R"({"b":1,"a":{"z":[1.0,-2,3e2],"y":"s"},"b":2, "c":null})");
    CHECK(root.has_value());
    CHECK_EQ(json::to_compact_json(json::to_value(*root)), R"({"a":{"y":"s","z":[1.0,-2,300.0]},"b":2,"c":null})");
}

KC_TEST(document_refuses_trailing_text_and_bad_tokens) {
    for (const char* bad : {"{} x", "[1] [2]", "{\"a\":1,}", "[tru]", "{'a':1}", "", "  ", "[1,]", "nul"}) {
        json::Document doc;
        CHECK(!doc.parse(bad).has_value());
    }
    json::Document doc;
    CHECK(doc.parse("  {\"a\": [1, 2]}\n\t ").has_value());
}

KC_TEST(members_strict_reading) {
    json::Document doc;
    auto root = doc.parse(R"({"name":"x","count":3,"ratio":0.5,"flag":true,"extra":1,"none":null,"neg":-4,"frac":1.0})");
    CHECK(root.has_value());
    auto m = json::Members::collect(*root, {"name", "count", "ratio", "flag", "none", "neg", "frac", "absent"});
    CHECK(m.has_value());
    CHECK_EQ(*m->str("name"), "x");
    CHECK_EQ(*m->u64("count"), 3u);
    CHECK_EQ(*m->f64("count"), 3.0);
    CHECK_EQ(*m->f64("ratio"), 0.5);
    CHECK_EQ(*m->boolean("flag"), true);
    CHECK(!m->opt_str("none")->has_value());
    CHECK(!m->opt_u32("absent")->has_value());
    CHECK_EQ(m->str("absent").error(), "missing field `absent`");
    CHECK(!m->str("none").has_value());  // null is not a string
    CHECK(!m->u64("ratio").has_value());  // a fraction is not an integer
    CHECK(!m->u64("frac").has_value());   // nor is 1.0
    CHECK(!m->u64("neg").has_value());
    CHECK_EQ(*m->i64("neg"), -4);
    CHECK(!m->str("count").has_value());

    json::Document dup;
    auto d = dup.parse(R"({"a":1,"a":2})");
    CHECK_EQ(json::Members::collect(*d, {"a"}).error(), "duplicate field `a`");
    // An undeclared repeated member is simply ignored.
    CHECK(json::Members::collect(*d, {"b"}).has_value());
    CHECK_EQ(json::Members::collect(*d, {"b"}, json::Unknown::Refuse).error(), "unknown field `a`");
}

// Records of more members than are kept in place read the same way.
KC_TEST(members_of_large_records) {
    json::Document doc;
    auto root = doc.parse(R"({"m19":19,"m0":0,"m7":7,"m16":16,"other":1})");
    CHECK(root.has_value());
    auto m = json::Members::collect(*root, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10",
                                            "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19"});
    CHECK(m.has_value());
    CHECK_EQ(m->i64("m19").value(), 19);
    CHECK_EQ(m->i64(std::string("m16")).value(), 16);
    CHECK_EQ(m->opt_i64("m7").value(), std::optional<std::int64_t>(7));
    CHECK(!m->find("m18").has_value());
    CHECK_EQ(m->require("m1").error(), "missing field `m1`");
    auto dup = doc.parse(R"({"m17":1,"m17":2})");
    auto refused = json::Members::collect(*dup, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10",
                                                 "m11", "m12", "m13", "m14", "m15", "m16", "m17"});
    CHECK_EQ(refused.error(), "duplicate field `m17`");
}

KC_TEST(integer_ranges) {
    json::Document doc;
    auto root = doc.parse(R"({"big":18446744073709551615,"u32":4294967296,"i":9223372036854775807})");
    CHECK(root.has_value());
    auto m = json::Members::collect(*root, {"big", "u32", "i"});
    CHECK_EQ(*m->u64("big"), 18446744073709551615ull);
    CHECK(!m->i64("big").has_value());
    CHECK(!m->u32("u32").has_value());
    CHECK_EQ(*m->u64("u32"), 4294967296ull);
    CHECK_EQ(*m->i64("i"), 9223372036854775807ll);
}

KC_TEST(two_documents_stay_valid_together) {
    json::Document a, b;
    auto ra = a.parse(R"({"k":"first"})");
    auto rb = b.parse(R"({"k":"second"})");
    CHECK_EQ(json::string_or(*ra, "k", ""), "first");
    CHECK_EQ(json::string_or(*rb, "k", ""), "second");
}

KC_TEST(tolerant_access) {
    json::Document doc;
    auto root = doc.parse(R"({"s":"v","n":2,"b":false,"wrong":[1]})");
    CHECK_EQ(json::string_or(*root, "s", "d"), "v");
    CHECK_EQ(json::string_or(*root, "wrong", "d"), "d");
    CHECK_EQ(json::string_or(*root, "missing", "d"), "d");
    CHECK_EQ(json::number_or(*root, "n", 0.5), 2.0);
    CHECK_EQ(json::number_or(*root, "s", 0.5), 0.5);
    CHECK_EQ(json::bool_or(*root, "b", true), false);
}

namespace {

// The escaping rule written out, byte by byte: the named escapes, \u00xx
// (lower case) for the other control bytes, nothing for the rest.
std::string reference_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
    }
    if (c >= 0x20) return "";
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return buf;
}

// `s` as a string literal by that rule.
std::string reference_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        const std::string e = reference_escape(c);
        out += e.empty() ? std::string(1, static_cast<char>(c)) : e;
    }
    return out + "\"";
}

}  // namespace

// The writer skips clean stretches eight bytes at a time; compare it with a
// byte-by-byte rendering of the escaping rule at every alignment.
KC_TEST(string_escaping_matches_the_byte_rule_at_every_position) {
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', ' ', '!', '\x7f', '\xc3', '\xa9', '#', '[', ']'};
    for (std::size_t len = 0; len < 40; ++len) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            for (char sp : specials) {
                std::string s(len, 'a');
                s[pos] = sp;
                if (len > 3) s[len - 1 - pos % 3] = '"';
                std::string got;
                json::append_string(got, s);
                CHECK_EQ(got, reference_literal(s));
            }
        }
    }
}

// The writer sends short plain texts out in one piece and falls back to
// escaping and UTF-8 checking otherwise: member names and values of every
// length around its cut-offs, plain and with one special piece at each
// position, against the byte rule.
KC_TEST(writer_names_and_values_at_every_length) {
    const std::string_view pieces[] = {"", "\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xf0\x9f\x99\x82"};
    for (std::size_t len = 0; len < 110; ++len) {
        for (std::string_view piece : pieces) {
            for (std::size_t pos = 0; pos <= len; pos += piece.empty() ? len + 1 : 1) {
                std::string s(len, 'k');
                s.insert(pos, piece);
                json::Writer w;
                w.begin_array().begin_object().key(s).string(s).key("n").integer(1).end_object().string(s).end_array();
                auto got = std::move(w).finish();
                CHECK(got.has_value());
                const std::string r = reference_literal(s);
                CHECK_EQ(*got, "[{" + r + ":" + r + ",\"n\":1}," + r + "]");
            }
        }
    }
    for (std::size_t len = 0; len < 20; ++len) {
        std::string bad(len, 'k');
        bad += '\xff';
        json::Writer names, values;
        names.begin_object().key(bad).null().end_object();
        values.begin_array().string(bad).end_array();
        CHECK(!std::move(names).finish().has_value());
        CHECK(!std::move(values).finish().has_value());
    }
}

KC_TEST(byte_arrays) {
    json::Writer w;
    std::uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
    w.begin_object().key("b").byte_array(bytes).key("e").byte_array({}).end_object();
    CHECK_EQ(std::move(w).finish().value(), "{\"b\":[0,9,10,99,100,255],\"e\":[]}");
}

// Found by fuzzing: an empty view with a null pointer reached memcpy in the
// parser (undefined behaviour the sanitizer build reports).
KC_TEST(empty_views_parse_as_empty_documents) {
    for (std::string_view text : {std::string_view{}, std::string_view("", 0)}) {
        json::Document doc;
        auto r = doc.parse(text);
        CHECK(!r.has_value());
        CHECK(!r.error().empty());
    }
}

KC_TEST(member_names_compare_at_every_length_and_position) {
    // Names of every length up to three words, equal or differing in one
    // byte at each position, compared as they sit in a larger buffer (the
    // word compares must neither read past a name nor miss a byte).
    for (std::size_t n = 0; n <= 24; ++n) {
        const std::string base = "(" + std::string(n, 'k') + ")";
        const std::string_view a = std::string_view(base).substr(1, n);
        CHECK(json::same_name(a, std::string(n, 'k')));
        CHECK(!json::same_name(a, std::string(n + 1, 'k')));
        for (std::size_t at = 0; at < n; ++at) {
            std::string other(n, 'k');
            other[at] = 'K';
            CHECK(!json::same_name(a, other));
            CHECK(!json::same_name(other, a));
        }
    }
}

KC_TEST(escape_of_every_byte) {
    // The writer's escape table, and a one-byte literal, against the rule.
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<unsigned char>(c);
        CHECK_EQ(std::string(json::escape_of(b)), reference_escape(b));
        std::string written;
        json::append_string(written, std::string(1, static_cast<char>(c)));
        if (c < 0x80) CHECK_EQ(written, reference_literal(std::string(1, static_cast<char>(c))));
    }
}

namespace {

// The elements for_each_element hands over, when it accepts the text: the
// same with every kernel (checked here), or none.
std::optional<std::vector<std::string_view>> split_array(std::string_view text, std::size_t max_depth) {
    std::optional<std::vector<std::string_view>> first;
    bool agree = true;
    for (auto kernel : kc::byte_kernels()) {
        std::vector<std::string_view> elements;
        std::optional<std::vector<std::string_view>> got;
        if (json::json_internal::for_each_element(text, max_depth, [&](std::string_view e) {
                elements.push_back(e);
                return true;
            }, kernel))
            got = std::move(elements);
        if (kernel == kc::ByteKernel::Portable)
            first = got;
        else
            agree = agree && got == first;
    }
    CHECK(agree);
    return first;
}

}  // namespace

KC_TEST(each_element_of_an_array_is_found) {
    using List = std::vector<std::string_view>;
    const std::pair<std::string_view, std::optional<List>> cases[] = {
        {"[]", List{}},
        {" \n[ \t]\r\n ", List{}},
        {"[1]", List{"1"}},
        {"[ 1 , \"a\" ,{\"b\":[1,{}]},[] ,null]", List{"1", "\"a\"", "{\"b\":[1,{}]}", "[]", "null"}},
        // brackets, commas and escaped quotes inside strings are text
        {R"([ "a,]}" , "q\"]" ])", List{R"("a,]}")", R"("q\"]")"}},
        // an escaped reverse solidus just before the closing quote
        {R"(["a\\",{"k\\":"\\\""}])", List{R"("a\\")", R"({"k\\":"\\\""})"}},
        {"[\"\x01,\x1f\"]", List{"\"\x01,\x1f\""}},
        // what the element holds is for its own parse to judge
        {"[1 2, [}]", List{"1 2", "[}"}},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[", std::nullopt},
        {"[1", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1,,2]", std::nullopt},
        {"[1]]", std::nullopt},
        {"[1] x", std::nullopt},
        {"[1}", std::nullopt},
        {"[\"open]", std::nullopt},
        {"[\"a\\\"]", std::nullopt},
        {"[\"a\\", std::nullopt},
        {"[{\"a\":1]", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto got = split_array(text, 4);
        CHECK(got.has_value() == expected.has_value());
        if (got && expected) CHECK(*got == *expected);
    }
    // A false visit stops the walk there.
    for (auto kernel : kc::byte_kernels()) {
        std::size_t visits = 0;
        CHECK(!json::json_internal::for_each_element(
            "[1, 2, 3]", 4, [&](std::string_view) { return ++visits < 2; }, kernel));
        CHECK(visits == 2);
    }
    // The depth limit counts levels inside an element.
    CHECK(split_array("[[[[[1]]]]]", 4).has_value());
    CHECK(!split_array("[[[[[[1]]]]]]", 4).has_value());
    CHECK(!split_array("[{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}]", 4).has_value());
}

KC_TEST(array_elements_skip_strings_of_every_length) {
    // Strings read in 16- or 64-byte steps: the closing quote and an escape
    // at every position of strings that cross those steps.
    for (std::size_t n = 0; n < 140; ++n) {
        for (std::size_t at = 0; at <= n; ++at) {
            for (std::string_view escape : {"\\\"", "\\\\", "\\u005d", "]", ","}) {
                std::string s = "\"" + std::string(at, 'x') + std::string(escape) + std::string(n - at, 'y') + "\"";
                const std::string text = "[" + s + "," + s + "]";
                const auto got = split_array(text, 4);
                CHECK(got && got->size() == 2 && (*got)[0] == s && (*got)[1] == s);
            }
        }
    }
}

KC_TEST(next_escape_finds_the_first_escaped_byte_with_every_kernel) {
    // An escaped byte at every position of texts crossing the 16- and
    // 64-byte steps, searched from before it, at it and after it.
    for (auto kernel : kc::byte_kernels()) {
        for (std::size_t n = 1; n < 150; ++n) {
            for (std::size_t at = 0; at < n; ++at) {
                for (char escaped : {'"', '\\', '\n', '\x01', '\x1f'}) {
                    std::string s(n, 'a');
                    s[at] = escaped;
                    s[n - 1 - (n - 1 - at) / 2] = at == n - 1 ? escaped : '\x7f';  // DEL and é stay plain
                    if (at + 1 < n) s[at + 1] = '\xc3';
                    for (std::size_t from : {std::size_t{0}, at, at + 1}) {
                        const std::size_t expected = from <= at ? at : n;
                        CHECK_EQ(json::json_internal::next_escape(s, from, kernel), expected);
                    }
                }
            }
        }
        CHECK_EQ(json::json_internal::next_escape("", 0, kernel), std::size_t{0});
    }
}
