// Clustering internals no Python function reaches: the portable and the
// vectorised dot-product loops give identical clusters, and both agree with
// a one-seed-at-a-time reference over the shared cosine, on generated sets
// with thresholds placed on similarities the clustering actually compares.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "consolidation/consolidation.hpp"
#include "search/reranker.hpp"

using namespace kc;
using namespace kc::consolidation;

namespace {

// Seed indices each candidate joins, compared one by one; `trace` collects
// every similarity compared.
std::vector<std::size_t> reference_assignment(const std::vector<ConsolidationCandidate>& cands, double threshold,
                                              std::vector<double>* trace) {
    std::vector<std::size_t> seeds, out;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        std::size_t joined = seeds.size();
        for (std::size_t k = 0; k < seeds.size(); ++k) {
            const double s = search::cosine_similarity(cands[i].embedding, cands[seeds[k]].embedding);
            if (trace) trace->push_back(s);
            if (threshold <= s) {
                joined = k;
                break;
            }
        }
        if (joined == seeds.size()) seeds.push_back(i);
        out.push_back(joined);
    }
    return out;
}

// The clusters' member lists, as the reference sees them (representatives
// aside, every member's id is distinct here, so members are the
// representative plus the duplicates).
std::vector<std::vector<std::string>> members_of(const std::vector<ConsolidationCluster>& clusters) {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : clusters) {
        std::vector<std::string> m = c.duplicates;
        m.push_back(c.representative);
        std::sort(m.begin(), m.end());
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::vector<std::string>> reference_members(const std::vector<ConsolidationCandidate>& cands,
                                                        double threshold) {
    const std::vector<std::size_t> joined = reference_assignment(cands, threshold, nullptr);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (joined[i] == out.size()) out.emplace_back();
        out[joined[i]].push_back(cands[i].id);
    }
    for (auto& m : out) std::sort(m.begin(), m.end());
    return out;
}

std::vector<ConsolidationCandidate> generated(std::mt19937_64& rng, std::size_t count, std::size_t dims) {
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> centers(12, std::vector<double>(dims));
    for (auto& c : centers)
        for (double& x : c) x = normal(rng);
    std::vector<ConsolidationCandidate> out;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& c = centers[rng() % centers.size()];
        ConsolidationCandidate cand;
        cand.id = "c" + std::to_string(k);
        for (double x : c) cand.embedding.push_back(static_cast<float>(x + 0.6 * normal(rng)));
        if (rng() % 50 == 0) cand.embedding.pop_back();  // another length
        if (rng() % 50 == 0) std::fill(cand.embedding.begin(), cand.embedding.end(), 0.0f);
        out.push_back(std::move(cand));
    }
    return out;
}

}  // namespace

KC_TEST(cluster_kernels_agree_with_the_reference) {
    std::mt19937_64 rng(20);
    for (std::size_t dims : {1u, 7u, 64u, 129u}) {
        const std::vector<ConsolidationCandidate> cands = generated(rng, 400, dims);
        std::vector<double> thresholds;
        for (double base : {0.2, 0.5, 0.8}) {
            std::vector<double> trace;
            reference_assignment(cands, base, &trace);
            double above = INFINITY, below = -INFINITY;
            for (double s : trace) {
                if (s >= base) above = std::min(above, s);
                if (s < base) below = std::max(below, s);
            }
            // Exact ties with a compared similarity, and one ulp either side.
            for (double t : {above, below})
                if (std::isfinite(t))
                    thresholds.insert(thresholds.end(), {t, std::nextafter(t, INFINITY), std::nextafter(t, -INFINITY)});
        }
        CHECK(thresholds.size() >= 6);
        std::size_t split = 0;  // runs with more than one cluster
        for (double t : thresholds) {
            const auto expected = reference_members(cands, t);
            const auto wide = cluster_facts(cands, t);
            const auto portable = consolidation_internal::cluster_facts_portable(cands, t);
            CHECK(members_of(wide) == expected);
            CHECK(members_of(portable) == expected);
            split += expected.size() > 1;
        }
        CHECK(split > 0);
    }
}
