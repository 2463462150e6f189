// Consolidation: near duplicates, clusters and supersession. Registers
// itself after the knowledge-graph family.
#include "consolidation/consolidation.hpp"
#include "families.hpp"

namespace kc::py::consolidation {
namespace {

namespace lib = kc::consolidation;

// Takes the new embedding already converted to Floats32, unlike find_best_near_duplicate, which
// takes it as JSON text. The library does the search, and ret turns its result into the Python
// return value.
PyObject* find_near_duplicate(Floats32 new_embedding, std::string_view existing_json, double threshold) {
    return ret(lib::find_near_duplicate(new_embedding, existing_json, threshold));
}

// Both embeddings arrive as JSON text and are handed to the library unparsed. The choice of the
// most similar entry, with the earliest winning ties, happens in the library call.
PyObject* find_best_near_duplicate(std::string_view new_embedding_json, std::string_view existing_json,
                                   double threshold) {
    return ret(lib::find_best_near_duplicate(new_embedding_json, existing_json, threshold));
}

// threshold is passed through unchecked. The library makes the greedy clustering and picks each
// cluster's representative.
PyObject* cluster_facts(std::string_view candidates_json, double threshold) {
    return ret(lib::cluster_facts(candidates_json, threshold));
}

// The library returns a plain value, so it goes through to_py rather than ret. Any comparison with
// NaN is false, which is how the registered description can promise False for a NaN importance on
// either side.
PyObject* should_supersede(double new_importance, double existing_importance) {
    return to_py(lib::should_supersede(new_importance, existing_importance));
}

}  // namespace

// Registers the four wrappers in this list's order. Each def binds a Python signature string to
// its C++ function. A negative return from add_functions is passed up, so register_all stops and
// PyInit_kelvane_core fails the import.
int register_python_functions(PyObject* module) {
    return add_functions(
        module,
        {
            def<"find_near_duplicate(new_embedding, existing_json, threshold)", find_near_duplicate>(
                "The id of the first entry of the JSON array existing_json ([{id, embedding}]) whose cosine "
                "similarity with new_embedding is at least threshold, or None. Deprecated: "
                "find_best_near_duplicate picks the most similar entry."),
            def<"find_best_near_duplicate(new_embedding_json, existing_json, threshold)", find_best_near_duplicate>(
                "The most similar entry of existing_json whose similarity with the JSON array new_embedding_json "
                "is at least threshold, as JSON {\"fact_id\", \"similarity\"} (the earliest among equals), or "
                "None."),
            def<"cluster_facts(candidates_json, threshold)", cluster_facts>(
                "Greedy clustering of the JSON candidate array ([{id, text, embedding, importance, decay_score, "
                "created_at, version?}]): each candidate joins the first cluster whose seed it matches. Returns "
                "the JSON array of {representative, duplicates}; the representative has the largest decay_score, "
                "then created_at, then text length."),
            def<"should_supersede(new_importance, existing_importance)", should_supersede>(
                "True when the new fact's importance is at least the existing one's; False when either is NaN."),
        });
}

}  // namespace kc::py::consolidation
