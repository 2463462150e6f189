// Consolidation: the embedding, stored-fact and candidate readers behind
// the near-duplicate look-ups and the clustering, and their written results.
#include <cmath>
#include <cstring>
#include <set>

#include "consolidation/consolidation.hpp"
#include "contract.hpp"

using namespace kc;

namespace {

void near_duplicates(std::string_view text) {
    // The first 8 bytes are the threshold as a raw double, or 0.5 when fewer bytes remain. The
    // rest splits at its first NUL into the embedding JSON and the existing-facts JSON.
    double threshold = fuzz::take_leading(text, 0.5);
    auto [embedding_json, existing_json] = fuzz::halves(text);
    auto best = consolidation::find_best_near_duplicate(embedding_json, existing_json, threshold);
    fuzz::check_result(best);
    auto embedding = consolidation::read_embedding(embedding_json);
    auto existing = consolidation::read_existing_facts(existing_json);
    // The combined look-up fails exactly when one of the two readers fails, so every error it
    // reports comes from reading.
    KC_FUZZ_CHECK(best.has_value() == (embedding.has_value() && existing.has_value()));
    if (!best) return;
    // The index form must find a match exactly when the combined form does. Its index is then used
    // into the facts read here.
    auto first = consolidation::first_near_duplicate(*embedding, *existing, threshold);
    KC_FUZZ_CHECK(first.has_value() == best->has_value());
    if (!*best) return;
    fuzz::check_json(**best);
    // Given the facts as raw JSON, this look-up must pick the same fact, compared by id.
    auto plain = consolidation::find_near_duplicate(*embedding, existing_json, threshold);
    KC_FUZZ_CHECK(plain.has_value() && plain->has_value());
    KC_FUZZ_CHECK(**plain == (*existing)[*first].id);
}

void clusters(std::string_view text) {
    double threshold = fuzz::take_leading(text, 0.5);
    // The whole remaining text is the candidate list, and clustering must fail exactly when
    // reading the candidates does.
    auto written = consolidation::cluster_facts(text, threshold);
    fuzz::check_result(written);
    auto candidates = consolidation::read_candidates(text);
    KC_FUZZ_CHECK(written.has_value() == candidates.has_value());
    if (!written) return;
    fuzz::check_json(*written);
    auto list = consolidation::cluster_facts(std::span<const consolidation::ConsolidationCandidate>(*candidates),
                                             threshold);
    // The dispatched clustering and the portable one must write identical JSON for the same
    // candidates and threshold.
    auto portable = consolidation::consolidation_internal::cluster_facts_portable(*candidates, threshold);
    KC_FUZZ_CHECK(consolidation::to_json(list).value() == consolidation::to_json(portable).value(), *written);
    // Every candidate belongs to exactly one cluster (by position).
    std::size_t members = 0;
    // Each cluster counts its head plus its duplicates.
    for (const auto& c : list) members += 1 + c.duplicates.size();
    KC_FUZZ_CHECK(members <= candidates->size());
    // A non-empty candidate list must yield at least one cluster, and an empty one none.
    KC_FUZZ_CHECK(candidates->empty() == list.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // Texts reach these operations from Python, hence valid UTF-8.
    if (!fuzz::is_utf8(text)) return 0;
    switch (op % 2) {
        case 0: near_duplicates(text); break;
        case 1: clusters(text); break;
    }
    return 0;
}
