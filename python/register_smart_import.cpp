// Smart import: summaries, profile and triage prompts with their answer
// parsers, and the profile-enriched extraction prompt.
#include "extraction/smart_import.hpp"
#include "families.hpp"

namespace kc::py::smart_import {
namespace {

namespace ex = kc::extraction;

// This is the first step of the smart-import chain: its JSON output is the summaries_json that
// build_profile_batch_prompt and build_triage_prompt take. ret_json gets a lambda so that the
// summary vector is serialised with summaries_to_json.
PyObject* chunks_to_summaries(std::string_view chunks_json) {
    return ret_json(ex::chunks_to_summaries(chunks_json),
                    [](const std::vector<ex::ChunkSummary>& s) { return ex::summaries_to_json(s); });
}

// The build_* functions return prompt text through ret. Each batch of summaries gets its own
// prompt, and each answer is read back by parse_profile_batch_response.
PyObject* build_profile_batch_prompt(std::string_view summaries_json) {
    return ret(ex::build_profile_batch_prompt(summaries_json));
}

// The parse_* functions turn the library's parsed value into JSON with to_json before ret_json
// returns it. The library reads the model's text forgivingly, so content alone does not raise.
PyObject* parse_profile_batch_response(std::string_view llm_output) {
    return ret_json(ex::to_json(ex::parse_profile_batch_response(llm_output)));
}

// partials_json carries the partial profiles gathered from parse_profile_batch_response over all
// batches. The resulting merge prompt's answer is read by parse_profile_response.
PyObject* build_profile_merge_prompt(std::string_view partials_json) {
    return ret(ex::build_profile_merge_prompt(partials_json));
}

// The merged profile returned here is the profile_json that build_triage_prompt and
// enrich_extraction_prompt take.
PyObject* parse_profile_response(std::string_view llm_output) {
    return ret_json(ex::to_json(ex::parse_profile_response(llm_output)));
}

// The prompt combines the merged profile with the same summaries that fed the profile batches. Its
// answer goes to parse_triage_response.
PyObject* build_triage_prompt(std::string_view profile_json, std::string_view summaries_json) {
    return ret(ex::build_triage_prompt(profile_json, summaries_json));
}

// Elements of the answer that cannot be read are dropped rather than failing the call, so the
// returned decisions may cover fewer chunks than were sent.
PyObject* parse_triage_response(std::string_view llm_output) {
    return ret_json(ex::to_json(ex::parse_triage_response(llm_output)));
}

// This is the last step of the chain: it prefixes a caller-supplied extraction prompt with the
// merged profile.
PyObject* enrich_extraction_prompt(std::string_view profile_json, std::string_view base_prompt) {
    return ret(ex::enrich_extraction_prompt(profile_json, base_prompt));
}

}  // namespace

// Registers the eight functions in the order a caller uses them. A negative return from
// add_functions makes register_all fail the import.
int register_python_functions(PyObject* module) {
    return add_functions(
        module,
        {
            def<"chunks_to_summaries(chunks_json)", chunks_to_summaries>(
                "Summarise a JSON array of conversation chunks (title, first user message, last message, "
                "count) for profiling and triage."),
            def<"build_profile_batch_prompt(summaries_json)", build_profile_batch_prompt>(
                "The prompt asking the model for a partial user profile from one batch of summaries."),
            def<"parse_profile_batch_response(llm_output)", parse_profile_batch_response>(
                "Read a model's partial profile answer forgivingly; unusable fields are null. Never raises."),
            def<"build_profile_merge_prompt(partials_json)", build_profile_merge_prompt>(
                "The prompt asking the model to merge partial profiles into one."),
            def<"parse_profile_response(llm_output)", parse_profile_response>(
                "Read a model's merged profile answer forgivingly; missing lists are empty. Never raises."),
            def<"build_triage_prompt(profile_json, summaries_json)", build_triage_prompt>(
                "The prompt asking the model to mark each conversation EXTRACT or SKIP."),
            def<"parse_triage_response(llm_output)", parse_triage_response>(
                "Read a model's triage answer into chunk decisions; unusable elements are dropped. Never "
                "raises."),
            def<"enrich_extraction_prompt(profile_json, base_prompt)", enrich_extraction_prompt>(
                "Prefix an extraction prompt with the user's profile."),
        });
}

}  // namespace kc::py::smart_import
