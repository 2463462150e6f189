#include "consolidation/consolidation.hpp"

#include <algorithm>
#include <cmath>

#include "crypto/lsh.hpp"
#include "frame/json_writer.hpp"
#include "frame/numeric.hpp"
#include "frame/text.hpp"
#include "search/reranker.hpp"

namespace kc::consolidation {
namespace {

bool matches(double similarity, double threshold) { return threshold <= similarity; }

json::Read<std::vector<float>> read_floats(json::Element e, std::string_view what) {
    auto list = json::as_array(e, what);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<float> out;
    out.reserve(list->size());
    for (json::Element v : *list) {
        auto x = json::as_f64(v, what);
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(narrow_to_float(*x));
    }
    return out;
}

json::Read<ExistingFactEntry> read_existing_fact(json::Element e) {
    auto m = json::Members::collect(e, {"id", "embedding"}, json::Unknown::Ignore, "existing fact");
    if (!m) return std::unexpected(std::move(m.error()));
    ExistingFactEntry out;
    auto id = m->str("id");
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = std::string(*id);
    auto embedding = m->require("embedding");
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    auto values = read_floats(*embedding, "embedding");
    if (!values) return std::unexpected(std::move(values.error()));
    out.embedding = std::move(*values);
    return out;
}

json::Read<ConsolidationCandidate> read_candidate(json::Element e) {
    auto m = json::Members::collect(
        e, {"id", "text", "embedding", "importance", "decay_score", "created_at", "version"}, json::Unknown::Ignore,
        "candidate");
    if (!m) return std::unexpected(std::move(m.error()));
    ConsolidationCandidate out;
    auto id = m->str("id");
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = std::string(*id);
    auto text = m->str("text");
    if (!text) return std::unexpected(std::move(text.error()));
    out.text = std::string(*text);
    auto embedding = m->require("embedding");
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    auto values = read_floats(*embedding, "embedding");
    if (!values) return std::unexpected(std::move(values.error()));
    out.embedding = std::move(*values);
    auto importance = m->f64("importance");
    if (!importance) return std::unexpected(std::move(importance.error()));
    out.importance = *importance;
    auto decay = m->f64("decay_score");
    if (!decay) return std::unexpected(std::move(decay.error()));
    out.decay_score = *decay;
    auto created = m->i64("created_at");
    if (!created) return std::unexpected(std::move(created.error()));
    out.created_at = *created;
    auto version = m->opt_u32("version");
    if (!version) return std::unexpected(std::move(version.error()));
    out.version = *version;
    return out;
}

template <class T, class ReadItem>
json::Read<std::vector<T>> read_array(std::string_view text, std::string_view what, ReadItem read_item) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    auto list = json::as_array(*root, what);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<T> out;
    out.reserve(list->size());
    for (json::Element item : *list) {
        auto value = read_item(item);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

double root_of_squares(std::span<const float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    return std::sqrt(sum);
}

// ---- the seed bank of cluster_facts ----------------------------------------
// Seeds of the common length (that of the first candidate) are stored in
// blocks of kLanes, transposed, and kTile candidates are compared with the
// seeds that existed before them in one pass over the bank: each block is
// read once for kTile * kLanes dot products. Each dot product is its own
// sum, taken in index order exactly as search::cosine_similarity takes it,
// so the blocking only runs independent sums side by side, never in
// another order. Vectors of another length (rare) are compared one by one.

constexpr std::size_t kLanes = 8;
constexpr std::size_t kTile = 4;

// out[t * kLanes + lane] = the dot product of es[t] with seed `lane` of the block.
[[gnu::always_inline]] inline void tile_dots_body(const float* block, const float* const* es, std::size_t dims,
                                                  double* out) {
    double acc[kTile][kLanes] = {};
    for (std::size_t d = 0; d < dims; ++d) {
        const float* row = block + d * kLanes;
        for (std::size_t t = 0; t < kTile; ++t) {
            const double x = static_cast<double>(es[t][d]);
            for (std::size_t lane = 0; lane < kLanes; ++lane) acc[t][lane] += static_cast<double>(row[lane]) * x;
        }
    }
    for (std::size_t t = 0; t < kTile; ++t) std::copy(acc[t], acc[t] + kLanes, out + t * kLanes);
}

using TileDots = void (*)(const float*, const float* const*, std::size_t, double*);

void tile_dots_portable(const float* block, const float* const* es, std::size_t dims, double* out) {
    tile_dots_body(block, es, dims, out);
}

#if defined(__x86_64__)
// The same loop compiled for 256-bit registers, where the portable build runs
// out of registers and spills. Lanes stay independent sums of plain products
// (no fused multiply-add: the target does not enable it and the build
// forbids contraction). Measured: the compiler's AVX-512 version of this
// loop is slower than the portable one, so there is none.
__attribute__((target("avx2"))) void tile_dots_avx2(const float* block, const float* const* es, std::size_t dims,
                                                    double* out) {
    tile_dots_body(block, es, dims, out);
}
#endif

// AVX2 where the CPU has it, by the same detection the LSH hasher uses.
TileDots pick_tile_dots() {
#if defined(__x86_64__)
    if (crypto::lsh_internal::available_kernels().back() != crypto::lsh_internal::Kernel::Portable)
        return tile_dots_avx2;
#endif
    return tile_dots_portable;
}

TileDots best_tile_dots() {
    static const TileDots dots = pick_tile_dots();
    return dots;
}

class SeedBank {
public:
    SeedBank(std::size_t dims, TileDots tile_dots) : dims_(dims), tile_dots_(tile_dots) {}

    std::size_t size() const { return seeds_.size(); }
    // Whether a vector takes the blocked path.
    bool regular(std::span<const float> v) const { return dims_ > 0 && v.size() == dims_; }

    // Only seeds of the common length take room in the blocks: a bank of
    // many short or empty seeds after one long first candidate stays the
    // size of its input.
    void add(std::span<const float> embedding, double root) {
        if (regular(embedding)) {
            const std::size_t lane = regular_.size() % kLanes;
            if (lane == 0) blocks_.resize(blocks_.size() + dims_ * kLanes, 0.0f);
            float* block = blocks_.data() + (regular_.size() / kLanes) * dims_ * kLanes;
            for (std::size_t d = 0; d < dims_; ++d) block[d * kLanes + lane] = embedding[d];
            regular_.push_back(RegularSeed{seeds_.size(), root});
        } else if (first_irregular_ == none) {
            first_irregular_ = seeds_.size();
        }
        seeds_.push_back(embedding);
    }

    // For each of `count` (1 … kTile) regular vectors es[t] with roots
    // roots[t], the first seed below `limit`, in order, that it matches;
    // found[t] = limit when none does.
    void first_matches(const float* const* es, const double* roots, std::size_t count, std::size_t limit,
                       double threshold, std::size_t* found) const {
        // A seed of another length is at similarity 0 from every regular
        // vector: the first one below `limit` is the match of every vector
        // that matches no regular seed before it, when 0 is at the threshold.
        const std::size_t cut = first_irregular_ < limit && matches(0.0, threshold) ? first_irregular_ : limit;
        const float* padded[kTile];
        for (std::size_t t = 0; t < kTile; ++t) {
            padded[t] = es[t < count ? t : 0];
            found[t] = cut;
        }
        std::size_t open = count;
        double dots[kTile * kLanes];
        for (std::size_t start = 0; start < regular_.size() && regular_[start].index < cut && open > 0;
             start += kLanes) {
            tile_dots_(blocks_.data() + (start / kLanes) * dims_ * kLanes, padded, dims_, dots);
            const std::size_t lanes = std::min(kLanes, regular_.size() - start);
            for (std::size_t t = 0; t < count; ++t) {
                if (found[t] != cut) continue;
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    const RegularSeed& seed = regular_[start + lane];
                    if (seed.index >= cut) break;
                    if (matches(search::cosine_from_roots(dots[t * kLanes + lane], roots[t], seed.root), threshold)) {
                        found[t] = seed.index;
                        --open;
                        break;
                    }
                }
            }
        }
    }

    // The first seed in [from, to) that `e` matches, compared one by one;
    // `to` when none does.
    std::size_t first_match(std::span<const float> e, std::size_t from, std::size_t to, double threshold) const {
        for (std::size_t k = from; k < to; ++k)
            if (matches(search::cosine_similarity(e, seeds_[k]), threshold)) return k;
        return to;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct RegularSeed {
        std::size_t index;  // among all seeds
        double root;
    };
    std::size_t dims_;
    TileDots tile_dots_;
    std::vector<float> blocks_;            // the regular seeds, kLanes to a block
    std::vector<RegularSeed> regular_;     // in seed order
    std::vector<std::span<const float>> seeds_;
    std::size_t first_irregular_ = none;
};

// Whether `m` should replace `current` as the representative.
bool better_representative(const ConsolidationCandidate& m, const ConsolidationCandidate& current) {
    if (m.decay_score > current.decay_score) return true;
    if (!(m.decay_score == current.decay_score)) return false;  // smaller, or NaN on either side
    if (m.created_at != current.created_at) return m.created_at > current.created_at;
    return m.text.size() > current.text.size();
}

}  // namespace

json::Read<std::vector<float>> read_embedding(std::string_view text) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return read_floats(*root, "new_embedding");
}

json::Read<std::vector<ExistingFactEntry>> read_existing_facts(std::string_view text) {
    return read_array<ExistingFactEntry>(text, "existing facts", read_existing_fact);
}

json::Read<std::vector<ConsolidationCandidate>> read_candidates(std::string_view text) {
    return read_array<ConsolidationCandidate>(text, "candidates", read_candidate);
}

std::optional<std::size_t> first_near_duplicate(std::span<const float> embedding,
                                                std::span<const ExistingFactEntry> existing, double threshold) {
    for (std::size_t k = 0; k < existing.size(); ++k)
        if (matches(search::cosine_similarity(embedding, existing[k].embedding), threshold)) return k;
    return std::nullopt;
}

std::optional<NearDuplicate> best_near_duplicate(std::span<const float> embedding,
                                                 std::span<const ExistingFactEntry> existing, double threshold) {
    const ExistingFactEntry* best = nullptr;
    double best_similarity = 0.0;
    for (const ExistingFactEntry& entry : existing) {
        const double similarity = search::cosine_similarity(embedding, entry.embedding);
        if (!matches(similarity, threshold)) continue;
        if (best == nullptr || similarity > best_similarity) {
            best = &entry;
            best_similarity = similarity;
        }
    }
    if (best == nullptr) return std::nullopt;
    return NearDuplicate{best->id, best_similarity};
}

namespace {

std::vector<ConsolidationCluster> cluster_with(std::span<const ConsolidationCandidate> candidates, double threshold,
                                               TileDots tile_dots) {
    std::vector<ConsolidationCluster> out;
    if (candidates.empty()) return out;

    SeedBank bank(candidates.front().embedding.size(), tile_dots);
    std::vector<std::vector<std::size_t>> members;  // candidate indices per cluster
    std::vector<double> roots(candidates.size(), 0.0);
    for (std::size_t first = 0; first < candidates.size(); first += kTile) {
        const std::size_t last = std::min(candidates.size(), first + kTile);
        // Against the seeds older than the tile, all at once ...
        const std::size_t older = bank.size();
        std::size_t found[kTile];
        const float* es[kTile];
        std::size_t tile[kTile];
        std::size_t count = 0;
        for (std::size_t i = first; i < last; ++i) {
            std::span<const float> e = candidates[i].embedding;
            if (bank.regular(e)) {
                roots[i] = root_of_squares(e);
                es[count] = e.data();
                tile[count++] = i;
            } else {
                found[i - first] = bank.first_match(e, 0, older, threshold);
            }
        }
        if (count > 0) {
            double tile_roots[kTile];
            std::size_t tile_found[kTile];
            for (std::size_t t = 0; t < count; ++t) tile_roots[t] = roots[tile[t]];
            bank.first_matches(es, tile_roots, count, older, threshold, tile_found);
            for (std::size_t t = 0; t < count; ++t) found[tile[t] - first] = tile_found[t];
        }
        // ... then, in order, against the seeds the tile itself opened,
        // which come after every older one.
        for (std::size_t i = first; i < last; ++i) {
            std::span<const float> e = candidates[i].embedding;
            std::size_t cluster = found[i - first];
            if (cluster == older) cluster = bank.first_match(e, older, bank.size(), threshold);
            if (cluster < members.size()) {
                members[cluster].push_back(i);
            } else {
                bank.add(e, roots[i]);
                members.push_back({i});
            }
        }
    }

    out.reserve(members.size());
    for (const std::vector<std::size_t>& list : members) {
        std::size_t keep = list.front();
        for (std::size_t k = 1; k < list.size(); ++k)
            if (better_representative(candidates[list[k]], candidates[keep])) keep = list[k];
        ConsolidationCluster cluster;
        cluster.representative = candidates[keep].id;
        for (std::size_t index : list)
            if (candidates[index].id != cluster.representative) cluster.duplicates.push_back(candidates[index].id);
        out.push_back(std::move(cluster));
    }
    return out;
}

}  // namespace

std::vector<ConsolidationCluster> cluster_facts(std::span<const ConsolidationCandidate> candidates, double threshold) {
    return cluster_with(candidates, threshold, best_tile_dots());
}

std::vector<ConsolidationCluster> consolidation_internal::cluster_facts_portable(
    std::span<const ConsolidationCandidate> candidates, double threshold) {
    return cluster_with(candidates, threshold, tile_dots_portable);
}

bool should_supersede(double new_importance, double existing_importance) {
    return new_importance >= existing_importance;
}

std::expected<std::string, std::string> to_json(const NearDuplicate& best) {
    json::Writer w;
    w.begin_object().key("fact_id").string(best.fact_id).key("similarity").number(best.similarity);
    w.end_object();
    return std::move(w).finish();
}

std::expected<std::string, std::string> to_json(std::span<const ConsolidationCluster> clusters) {
    json::Writer w;
    w.begin_array();
    for (const ConsolidationCluster& c : clusters) {
        w.begin_object().key("representative").string(c.representative).key("duplicates").begin_array();
        for (const std::string& id : c.duplicates) w.string(id);
        w.end_array().end_object();
    }
    w.end_array();
    return std::move(w).finish();
}

Result<std::optional<std::string>> find_near_duplicate(std::span<const float> new_embedding,
                                                       std::string_view existing_json, double threshold) {
    auto existing = read_existing_facts(existing_json);
    if (!existing) return fail(Error::parse(cat("Invalid JSON: ", existing.error())));
    auto k = first_near_duplicate(new_embedding, *existing, threshold);
    if (!k) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*existing)[*k].id));
}

Result<std::optional<std::string>> find_best_near_duplicate(std::string_view new_embedding_json,
                                                            std::string_view existing_json, double threshold) {
    auto embedding = read_embedding(new_embedding_json);
    if (!embedding) return fail(Error::parse(cat("Invalid new_embedding JSON: ", embedding.error())));
    auto existing = read_existing_facts(existing_json);
    if (!existing) return fail(Error::parse(cat("Invalid existing JSON: ", existing.error())));
    auto best = best_near_duplicate(*embedding, *existing, threshold);
    if (!best) return std::optional<std::string>();
    auto text = to_json(*best);
    if (!text) return fail(Error::parse(cat("Serialization error: ", text.error())));
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> cluster_facts(std::string_view candidates_json, double threshold) {
    auto candidates = read_candidates(candidates_json);
    if (!candidates) return fail(Error::parse(cat("Invalid candidates JSON: ", candidates.error())));
    auto text = to_json(cluster_facts(*candidates, threshold));
    if (!text) return fail(Error::parse(cat("Serialization error: ", text.error())));
    return std::move(*text);
}

}  // namespace kc::consolidation
