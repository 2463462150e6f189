// Reading helpers shared by the knowledge-path records: a whole text read
// with one record reader under a caller's message prefix, and arrays read
// element by element.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "frame/error.hpp"
#include "frame/json_reader.hpp"
#include "frame/text.hpp"

namespace kc::kg {

// Reads every element of a JSON array with `read`; an element's fault is
// reported with its index ("in element 2: …").
template <class T, class ReadOne>
json::Read<std::vector<T>> read_list(json::Element e, std::string_view what, ReadOne read) {
    auto list = json::as_array(e, what);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<T> out;
    out.reserve(list->size());
    std::size_t k = 0;
    for (json::Element v : *list) {
        auto item = read(v);
        if (!item) return json::read_error(cat("in element ", k, ": ", item.error()));
        out.push_back(std::move(*item));
        ++k;
    }
    return out;
}

// Parses `text` as one JSON value, reads it with `read` and puts `prefix`
// before any fault: Parse "{prefix}{description}".
template <class T, class ReadValue>
Result<T> parse_with(std::string_view text, std::string_view prefix, ReadValue read) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(cat(prefix, root.error())));
    auto value = read(*root);
    if (!value) return fail(Error::parse(cat(prefix, value.error())));
    return std::move(*value);
}

}  // namespace kc::kg
