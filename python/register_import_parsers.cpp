// The conversation-export parser.
#include "extraction/export_parser.hpp"
#include "families.hpp"

namespace kc::py::import_parsers {
namespace {

PyObject* parse_gemini(std::string_view input) {
    std::expected<std::string, std::string> text;
    {
        // The records go before the Python text is made: at the size of a
        // whole export, holding both would double the peak.
        const auto result = extraction::gemini::parse_gemini(input);
        text = extraction::gemini::to_json(result);
    }
    return ret_json(text);
}

}  // namespace

int register_python_functions(PyObject* module) {
    return add_functions(
        module,
        {
            def<"parse_gemini(input)", parse_gemini>(
                "Read a Gemini export (activity JSON, activity HTML page or saved-info text) into conversation "
                "chunks, turns, counts, warnings and errors. Never raises for the content."),
        });
}

}  // namespace kc::py::import_parsers
