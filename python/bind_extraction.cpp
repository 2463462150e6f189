// The extraction prompts and the debrief answer parser.
#include "extraction/debrief.hpp"
#include "extraction/prompts.hpp"
#include "families.hpp"

namespace kc::py {
namespace {

PyObject* parse_debrief_response(std::string_view response) {
    const auto items = extraction::parse_debrief_response(response);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        PyObject* dict = make_dict({{"text", to_py(item.text)},
                                    {"type", to_py(extraction::to_token(item.type))},
                                    {"importance", to_py(static_cast<std::uint64_t>(item.importance))}});
        if (!dict) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), dict);
    }
    return list;
}

PyObject* get_debrief_system_prompt() { return to_py(extraction::debrief_system_prompt()); }
PyObject* get_extraction_system_prompt() { return to_py(extraction::extraction_system_prompt()); }
PyObject* get_compaction_system_prompt() { return to_py(extraction::compaction_system_prompt()); }

}  // namespace

std::vector<PyMethodDef> extraction_functions() {
    return {
        def<"parse_debrief_response(response)", parse_debrief_response>(
            "Parse the model's answer to the debrief prompt into at most 5 dicts with the keys text, type\n"
            "(\"summary\" or \"context\") and importance (6 to 10). Bad output gives fewer items, never an error."),
        def<"get_debrief_system_prompt()", get_debrief_system_prompt>(
            "The end-of-conversation debrief prompt; replace its {already_stored_facts} line with the facts\n"
            "stored during the conversation before sending it."),
        def<"get_extraction_system_prompt()", get_extraction_system_prompt>(
            "The per-turn memory extraction prompt (Memory Taxonomy v1, topic-anchored)."),
        def<"get_compaction_system_prompt()", get_compaction_system_prompt>(
            "The extraction prompt used just before a conversation is compacted (importance floor 5)."),
    };
}

}  // namespace kc::py
