// Retrieval: the indexer answer readers, the candidate reader with the
// reranker, decrypt-and-rerank, the expansion merge, the recall block, the
// confirmation reader and the hex-blob conversion.
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "contract.hpp"
#include "frame/base64.hpp"
#include "search/blind_search.hpp"
#include "search/decrypt_rerank.hpp"
#include "search/expansion.hpp"
#include "search/recall.hpp"
#include "search/reranker.hpp"

using namespace kc;

namespace {

// decrypt_rerank uses this one key for every input. Aggregate initialisation sets its first byte
// to 7 and leaves the other 31 at zero.
constexpr std::array<std::uint8_t, 32> kKey = {7};

// Written fact lists read back to the same list.
void check_facts(const std::vector<search::SubgraphFact>& facts) {
    auto written = search::to_json(facts);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    json::Document doc;
    auto reread = search::read_subgraph_facts(doc.parse(*written).value());
    KC_FUZZ_CHECK(reread.has_value(), *written);
    KC_FUZZ_CHECK(search::to_json(*reread).value() == *written, *written);
}

void search_response(std::string_view text) {
    auto facts = search::parse_search_response(text);
    fuzz::check_result(facts);
    if (!facts) return;
    std::set<std::string> ids;
    for (const auto& f : *facts) {
        // insert() returns false for an id already seen, so a duplicate id fails the check and is
        // shown in the report.
        KC_FUZZ_CHECK(ids.insert(f.id).second, f.id);
        // A fact may leave is_active out or set it to true, but no fact in the result may be
        // marked false.
        KC_FUZZ_CHECK(f.is_active != std::optional<bool>(false));
    }
    check_facts(*facts);
}

void broadened_response(std::string_view text) {
    auto facts = search::parse_broadened_response(text);
    fuzz::check_result(facts);
    if (facts) check_facts(*facts);
}

void rerank(std::string_view text) {
    // Leading bytes: top_k and the query embedding's length.
    if (text.size() < 2) return;
    // The values 0 to 6 are used as given, and 7 means no limit. A first byte of 0x8F gives 15 % 8
    // = 7, so every candidate is kept; its high bit also turns source weights on at the config
    // step.
    std::uint64_t top_k = static_cast<std::uint8_t>(text[0]) % 8;
    if (top_k == 7) top_k = ~std::uint64_t{0};
    // The query embedding gets 0 to 3 components, each 0.25, so both empty and short embeddings
    // are exercised.
    std::vector<float> query(static_cast<std::uint8_t>(text[1]) % 4, 0.25f);
    auto candidates = search::parse_candidates(text.substr(2));
    fuzz::check_result(candidates);
    if (!candidates) return;
    search::RerankConfig config;
    config.apply_source_weights = (text[0] & 0x80) != 0;
    auto ranked = search::rerank_with_config("query words", query, *candidates, top_k, config);
    // The result holds exactly min(top_k, count) entries: top_k 2 over 5 candidates gives 2, and
    // top_k 0 gives an empty list.
    KC_FUZZ_CHECK(ranked.size() == std::min<std::uint64_t>(top_k, candidates->size()));
    fuzz::check_json(search::to_json(ranked));
}

void decrypt_rerank(std::string_view text) {
    auto facts = search::parse_subgraph_fact_array(text);
    fuzz::check_result(facts);
    if (!facts) return;
    std::array<float, 2> query = {0.5f, -1.0f};
    // No limit is set, so ranked may hold fewer facts than the input but never more.
    auto ranked = search::decrypt_and_rerank_with_key(*facts, "query", query, kKey, ~std::uint64_t{0});
    KC_FUZZ_CHECK(ranked.size() <= facts->size());
    fuzz::check_json(search::to_json(ranked));
}

void merge(std::string_view text) {
    if (text.empty()) return;
    // The first byte chooses the constant passed to the merge: an ordinary 60, zero, a negative
    // value, a huge one and negative zero.
    const double k[] = {60.0, 0.0, -1.0, 1e308, -0.0};
    auto merged = search::merge_expansion_results_json(text.substr(1), k[static_cast<std::uint8_t>(text[0]) % 5]);
    fuzz::check_result(merged);
    if (merged) check_facts(*merged);
}

void recall(std::string_view text) {
    if (text.size() < 8 || !fuzz::is_utf8(text.substr(8))) return;
    std::int64_t now = 0;
    // now is copied from the first 8 bytes in host byte order.
    std::memcpy(&now, text.data(), 8);
    std::string block = search::format_recall_context(text.substr(8), now);
    KC_FUZZ_CHECK(fuzz::is_utf8(block));
    // Whatever the input, the block must open with the header for the same now.
    KC_FUZZ_CHECK(block.starts_with(search::recall_context_header(now)));
    std::string date = search::format_memory_date(now);
    // The date text is either empty or at least 10 characters long.
    KC_FUZZ_CHECK(date.empty() || date.size() >= 10, date);
}

void confirm(std::string_view text) {
    auto r = search::parse_indexed_response(text);
    fuzz::check_result(r);
    // An error message must display as UTF-8 unless the input itself was not UTF-8.
    if (!r) KC_FUZZ_CHECK(fuzz::is_utf8(r.error().display()) || !fuzz::is_utf8(text));
}

void hex_blob(std::string_view text) {
    auto bytes = search::hex_blob_bytes(text);
    auto b64 = search::hex_blob_to_base64(text);
    // Both calls read the same hex text, so they succeed or fail together. The base64 form must
    // then decode to exactly the same bytes.
    KC_FUZZ_CHECK(bytes.has_value() == b64.has_value());
    if (b64) {
        auto back = base64_decode(*b64);
        KC_FUZZ_CHECK(back && *back == *bytes, *b64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // This target has no UTF-8 filter before dispatch, so every operation also receives arbitrary
    // bytes.
    switch (op % 8) {
        case 0: search_response(text); break;
        case 1: broadened_response(text); break;
        case 2: rerank(text); break;
        case 3: decrypt_rerank(text); break;
        case 4: merge(text); break;
        case 5: recall(text); break;
        case 6: confirm(text); break;
        case 7: hex_blob(text); break;
    }
    return 0;
}
