// Index confirmation and the recall block.
#include "extraction/segmentation.hpp"
#include "families.hpp"
#include "search/recall.hpp"

namespace kc::py {
namespace {

PyObject* confirm_indexed_query() { return to_py(search::confirm_indexed_query()); }

// Unlike the plain getters here, the parser's outcome goes through ret, the same path
// segment_sessions uses for its result.
PyObject* confirm_indexed_parse(std::string_view response_json) {
    return ret(search::parse_indexed_response(response_json));
}

// Both defaults leave as Python ints through a C long, so they have to fit in a long on every
// platform the module is built for.
PyObject* confirm_indexed_default_poll_ms() { return PyLong_FromLong(search::confirm_indexed_default_poll_ms); }
PyObject* confirm_indexed_default_timeout_ms() {
    return PyLong_FromLong(search::confirm_indexed_default_timeout_ms);
}

// created_at_unix arrives as a signed 64-bit int; a Python int outside that range raises
// OverflowError before this runs.
PyObject* format_memory_date(std::int64_t created_at_unix) {
    return to_py(search::format_memory_date(created_at_unix));
}

PyObject* recall_context_header(std::int64_t now_unix) { return to_py(search::recall_context_header(now_unix)); }

// items_json borrows the UTF-8 of the caller's str for the duration of the call; the finished
// block is copied into a new str by to_py.
PyObject* format_recall_context(std::string_view items_json, std::int64_t now_unix) {
    return to_py(search::format_recall_context(items_json, now_unix));
}

// The converters accept None in timestamps as an empty optional, and each embedding may be any
// sequence of numbers, read as 64-bit floats.
PyObject* segment_sessions(std::vector<std::optional<double>> timestamps, std::vector<Floats64> embeddings,
                           double gap_seconds, double sim_threshold) {
    std::vector<std::vector<double>> vectors;
    vectors.reserve(embeddings.size());
    // Each Floats64 is a std::vector<double> underneath, so its storage is moved, not copied;
    // embeddings is left holding empty vectors and is not read again.
    for (Floats64& e : embeddings) vectors.push_back(std::move(static_cast<std::vector<double>&>(e)));
    return ret(extraction::segment_sessions(timestamps, vectors, gap_seconds, sim_threshold));
}

}  // namespace

// add_functions copies every definition into storage of its own, so this returned vector may be a
// temporary.
std::vector<PyMethodDef> recall_functions() {
    return {
        def<"confirm_indexed_query()", confirm_indexed_query>(
            "The ConfirmIndexed GraphQL query ($id) the host polls after submitting a fact."),
        def<"confirm_indexed_parse(response_json)", confirm_indexed_parse>(
            "True when the indexer's answer ({\"data\": {\"fact\": ...}} or {\"fact\": ...}) shows the fact "
            "indexed and active."),
        def<"confirm_indexed_default_poll_ms()", confirm_indexed_default_poll_ms>(
            "Default polling interval of the confirmation loop, in milliseconds."),
        def<"confirm_indexed_default_timeout_ms()", confirm_indexed_default_timeout_ms>(
            "Default total timeout of the confirmation loop, in milliseconds."),
        def<"format_memory_date(created_at_unix)", format_memory_date>(
            "UTC date YYYY-MM-DD of Unix seconds; empty for 0 or less and beyond year 262142."),
        def<"recall_context_header(now_unix)", recall_context_header>(
            "The header of the recall block, stating the date of now_unix; ends with a line feed."),
        def<"format_recall_context(items_json, now_unix)", format_recall_context>(
            "The recall block: the header, then one line per memory of the JSON item array "
            "({category, text, created_at}); unreadable items give the header alone."),
        def<"segment_sessions(timestamps, embeddings, gap_seconds=1800.0, sim_threshold=0.55)", segment_sessions>(
            "Split a time-ordered turn stream into sessions (lists of consecutive turn indices): a new session "
            "starts when the pause exceeds gap_seconds or the turn's similarity to the running topic direction "
            "falls below sim_threshold. Timestamps may be None; embeddings must cover every timestamp."),
    };
}

}  // namespace kc::py
