// The conversation-export parser.
#include "extraction/export_parser.hpp"
#include "families.hpp"

namespace kc::py::import_parsers {
namespace {

PyObject* parse_gemini(Utf8Text input) {
    namespace gemini = extraction::gemini;
    // At the size of a whole export, the input's UTF-8 form is worth
    // freeing as soon as the reader is done with it, before the result text
    // is made; the text is then written straight into the str, and the
    // records are freed as the turns quoting them are written.
    gemini::ParseResult result = gemini::parse_gemini(input.view(), [&] { input.release(); }, input.padded());
    input.release();
    auto json = gemini::ResultJson::make(result);
    if (!json) {
        raise(PyExc_RuntimeError, json.error());
        return nullptr;
    }
    return str_from_pieces(json->chars(), json->max_char(),
                           [&](const PieceSink& sink) { json->write_releasing(result, sink); });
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
