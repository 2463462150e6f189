// The extraction prompts and the debrief answer parser.
#include "extraction/debrief.hpp"
#include "extraction/prompts.hpp"
#include "families.hpp"

namespace kc::py {
namespace {

// The item keys and type values as interned strings, made once per
// process and never released (like the interpreter's own interned
// names): with their hashes cached, filling each dict is a few stores.
enum ItemString { Text, Type, Importance, Summary, Context, ItemStringCount };

PyObject* const* item_strings() {
    static PyObject* strings[ItemStringCount] = {};
    if (!strings[ItemStringCount - 1]) {
        static constexpr const char* texts[ItemStringCount] = {"text", "type", "importance", "summary", "context"};
        for (int i = 0; i < ItemStringCount; ++i)
            if (!strings[i] && !(strings[i] = PyUnicode_InternFromString(texts[i]))) return nullptr;
    }
    return strings;
}

// The item dicts differ only in their text: one filled dict per type and
// importance, made once per process, is copied (a copy of a small table
// costs less than building one key by key) and the text set in the copy.
PyObject* debrief_item(PyObject* const* s, const extraction::DebriefItemView& item) {
    constexpr std::size_t importance_count = 11;  // 0 to 10; the parser gives 6 to 10
    static PyObject* templates[2][importance_count] = {};
    const int t = item.type == extraction::DebriefType::Summary ? 0 : 1;
    if (item.importance >= importance_count) {
        PyErr_SetString(PyExc_SystemError, "debrief importance out of range");
        return nullptr;
    }
    PyObject*& model = templates[t][item.importance];
    if (!model) {
        PyObject* dict = PyDict_New();
        PyObject* importance = dict ? PyLong_FromLong(item.importance) : nullptr;
        const bool ok = importance && PyDict_SetItem(dict, s[Text], Py_None) == 0 &&
                        PyDict_SetItem(dict, s[Type], t == 0 ? s[Summary] : s[Context]) == 0 &&
                        PyDict_SetItem(dict, s[Importance], importance) == 0;
        Py_XDECREF(importance);
        if (!ok) {
            Py_XDECREF(dict);
            return nullptr;
        }
        model = dict;
    }
    PyObject* text = to_py(item.text);
    if (!text) return nullptr;
    PyObject* dict = PyDict_Copy(model);
    if (dict && PyDict_SetItem(dict, s[Text], text) != 0) Py_CLEAR(dict);
    Py_DECREF(text);
    return dict;
}

PyObject* parse_debrief_response(std::string_view response) {
    PyObject* const* strings = item_strings();
    if (!strings) return nullptr;
    json::Document doc;
    std::array<extraction::DebriefItemView, extraction::debrief_items_max> items;
    const std::size_t count = extraction::parse_debrief_views(response, doc, items);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* dict = debrief_item(strings, items[i]);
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
