// What every fuzz target checks: an operation gives a value or an Error
// (never a crash, a sanitizer report or a partial result), an error carries
// a message, and whatever is written as JSON reads back as JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"
#include "frame/text.hpp"

namespace kc::fuzz {

// Stops the run with a message naming the broken promise; libFuzzer keeps
// the input that did it.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "contract broken: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define KC_FUZZ_CHECK(cond, ...) \
    do {                         \
        if (!(cond)) ::kc::fuzz::broken(#cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// The input split into an operation selector and the rest, so one target
// drives every reader of its family and the corpus keeps each reader's
// records apart (the first byte of every seed names its reader).
struct Input {
    std::uint8_t op;
    std::string_view text;
};

inline Input split(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {0, {}};
    return {data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

// Two texts in one input: split at the first NUL byte.
inline std::pair<std::string_view, std::string_view> halves(std::string_view text) {
    auto cut = text.find('\0');
    if (cut == std::string_view::npos) return {text, {}};
    return {text.substr(0, cut), text.substr(cut + 1)};
}

// A number taken from the front of the input's bytes (removed from
// `text`), or `fallback` when the input is shorter than the number.
template <class T>
T take_leading(std::string_view& text, T fallback) {
    if (text.size() < sizeof(T)) return fallback;
    T v;
    std::memcpy(&v, text.data(), sizeof v);
    text.remove_prefix(sizeof v);
    return v;
}

// Texts reaching the library from Python are valid UTF-8; operations that
// take "valid UTF-8" are only driven with such text.
inline bool is_utf8(std::string_view s) { return !validate_utf8(as_bytes(s)).has_value(); }

// A failure must name its fault; a Parse error shows its text bare, the
// others behind their prefix.
template <class T>
void check_result(const Result<T>& r) {
    if (!r) {
        KC_FUZZ_CHECK(!r.error().message.empty());
        KC_FUZZ_CHECK(!r.error().display().empty());
    }
}

// Written JSON must be one complete JSON value in valid UTF-8.
inline void check_json(std::string_view text) {
    KC_FUZZ_CHECK(is_utf8(text), text);
    json::Document doc;
    KC_FUZZ_CHECK(doc.parse(text).has_value(), text);
}

template <class E>
void check_json(const std::expected<std::string, E>& written) {
    if (written) check_json(*written);
}

}  // namespace kc::fuzz
