/*
 * Ranks candidate facts for a query. tokenize lower-cases text and splits it into runs of letters
 * and digits. rerank_with_config scores each candidate by BM25 against the query tokens and by
 * cosine similarity against the query embedding, and turns each score list into competition ranks
 * with compute_ranks. It then fuses the two ranks with Reciprocal Rank Fusion (k = 60), using
 * weights that follow the clamped cosine, applies an optional source weight, and sorts by fused
 * score and then id. The read and write functions convert candidates and results to and from JSON.
 */
#include "search/reranker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "frame/numeric.hpp"
#include "frame/sort.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

namespace kc::search {

namespace {

constexpr double k_rrf = 60.0;

// ASCII letters and digits are tested directly; other code points go to is_alphanumeric.
bool is_token_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    return is_alphanumeric(c);
}

// Calls `fn(token)` for every token of already lower-cased text.
template <class Fn>
void for_each_token(std::string_view lowered, Fn&& fn) {
    // start marks the beginning of the current run; each separator emits [start, here) when it
    // spans at least 2 bytes. For "a bc,d" only "bc" comes out, because "a" and "d" are 1 byte
    // each.
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        std::size_t here = pos;
        char32_t c = next_char(lowered, pos);
        // The clamp keeps the final lowered.size() - start from wrapping below zero.
        if (pos > lowered.size()) pos = lowered.size();  // a cut-off sequence at the end
        if (is_token_char(c)) continue;
        if (here - start >= 2) fn(lowered.substr(start, here - start));
        start = pos;
    }
    if (lowered.size() - start >= 2) fn(lowered.substr(start));
}

// Neither a > b nor a < b: equal, or a NaN on either side.
bool same_score(double a, double b) { return !(a > b) && !(a < b); }

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
    std::string lowered = to_lower(text);
    std::vector<std::string> out;
    for_each_token(lowered, [&](std::string_view t) { out.emplace_back(t); });
    return out;
}

// Indices ride along with the scores so each rank returns to its input position; 3, 3, 3, 1 gives
// 1, 1, 1, 4.
std::vector<std::uint64_t> compute_ranks(std::span<const double> scores) {
    struct Entry {
        double score;
        std::size_t index;
    };
    std::vector<Entry> sorted;
    sorted.reserve(scores.size());
    for (std::size_t k = 0; k < scores.size(); ++k) sorted.push_back({scores[k], k});
    stable_sort(sorted, [](const Entry& a, const Entry& b) { return a.score > b.score; });

    std::vector<std::uint64_t> ranks(scores.size());
    std::uint64_t rank = 1;
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        // A change of score jumps the rank to the 1-based position k + 1, so tied scores share the
        // rank of the first in their run.
        if (k > 0 && !same_score(sorted[k].score, sorted[k - 1].score)) rank = k + 1;
        ranks[sorted[k].index] = rank;
    }
    return ranks;
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double dot = 0.0, sum_a = 0.0, sum_b = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double x = a[k], y = b[k];
        dot += x * y;
        sum_a += x * x;
        sum_b += y * y;
    }
    return cosine_from_roots(dot, std::sqrt(sum_a), std::sqrt(sum_b));
}

double cosine_from_roots(double dot, double root_a, double root_b) {
    const double denominator = root_a * root_b;
    // An all-zero vector on either side makes the product 0 and yields 0 instead of a division by
    // zero.
    if (denominator == 0.0) return 0.0;
    return dot / denominator;
}

// Any value outside the listed enumerators falls through to the legacy fallback weight.
double source_weight(claims::MemorySource source) {
    switch (source) {
        case claims::MemorySource::User: return 1.0;
        case claims::MemorySource::UserInferred: return 0.95;
        case claims::MemorySource::Assistant:
        case claims::MemorySource::External:
        case claims::MemorySource::Derived: return 0.85;
    }
    return legacy_claim_fallback_weight();
}

double source_weight(std::optional<claims::MemorySource> source) {
    return source ? source_weight(*source) : legacy_claim_fallback_weight();
}

double legacy_claim_fallback_weight() { return 0.85; }

std::vector<RankedResult> rerank_with_config(std::string_view query, std::span<const float> query_embedding,
                                             std::span<const Candidate> candidates, std::uint64_t top_k,
                                             const RerankConfig& config) {
    const std::size_t n = candidates.size();
    if (n == 0 || top_k == 0) return {};

    // The query's distinct tokens; the score walks the full token list.
    const std::vector<std::string> query_tokens = tokenize(query);
    // Maps each token, viewed in query_tokens, to a slot in order of first appearance; "to be or
    // not to be" gives the slots 0 1 2 3 0 1 with u = 4.
    std::unordered_map<std::string_view, std::size_t> distinct;
    std::vector<std::size_t> query_slots;
    query_slots.reserve(query_tokens.size());
    // The argument distinct.size() is taken before the insertion, so a new token gets the next
    // slot, and a repeated token gets its existing slot back from emplace.
    for (const std::string& t : query_tokens) query_slots.push_back(distinct.emplace(t, distinct.size()).first->second);
    const std::size_t u = distinct.size();

    // Per candidate: its length and the counts (tf) of the query tokens it
    // holds, kept sparse so memory stays proportional to the input; over the
    // collection: df counts every occurrence, not candidates.
    struct Match {
        std::size_t slot;
        std::uint64_t count;
    };
    // matches[match_begin[k] .. match_begin[k+1]) holds candidate k's (slot, count) pairs. scratch
    // counts per slot while a candidate is scanned, and touched records each slot the first time
    // it is hit.
    std::vector<Match> matches;
    std::vector<std::size_t> match_begin(n + 1, 0);
    std::vector<std::uint64_t> df(u, 0);
    std::vector<std::uint64_t> dl(n, 0);
    std::vector<std::uint64_t> scratch(u, 0);
    std::vector<std::size_t> touched;
    std::uint64_t total_length = 0;
    std::string lowered;
    for (std::size_t k = 0; k < n; ++k) {
        lowered = to_lower(candidates[k].text);
        std::uint64_t length = 0;
        for_each_token(lowered, [&](std::string_view t) {
            ++length;
            // With an empty query the token is still counted for the length, which feeds avgdl.
            if (u == 0) return;
            auto it = distinct.find(t);
            if (it == distinct.end()) return;
            if (scratch[it->second]++ == 0) touched.push_back(it->second);
            ++df[it->second];
        });
        // Zeroing scratch after copying leaves it all zero for the next candidate and for the
        // scoring loop.
        for (std::size_t slot : touched) {
            matches.push_back({slot, scratch[slot]});
            scratch[slot] = 0;
        }
        touched.clear();
        match_begin[k + 1] = matches.size();
        dl[k] = length;
        total_length += length;
    }

    const double big_n = static_cast<double>(n);
    // Here n > 0. big_k is only computed for candidates that have a match, which implies
    // total_length > 0, so avgdl is never 0 where it is used.
    const double avgdl = static_cast<double>(total_length) / big_n;
    std::vector<double> idf(u);
    for (std::size_t q = 0; q < u; ++q) {
        const double d = static_cast<double>(df[q]);
        // The argument equals (n + 1) / (df + 0.5), which is always positive. Because df counts
        // occurrences, it can exceed n and make idf negative; with n = 2 and df = 1, idf = ln 2 ≈
        // 0.693.
        idf[q] = std::log(((big_n - d) + 0.5) / (d + 0.5) + 1.0);
    }

    // The query positions of each distinct token, in order: a candidate
    // holding few of a long query's tokens visits only their positions.
    std::vector<std::size_t> positions_begin(u + 1, 0), positions(query_slots.size());
    // This is a counting sort: it counts positions per slot, takes prefix sums, and fills. For the
    // slots 0 1 2 3 0 1, positions_begin is 0 2 4 5 6 and positions is 0 4 1 5 2 3.
    for (std::size_t q : query_slots) ++positions_begin[q + 1];
    for (std::size_t q = 0; q < u; ++q) positions_begin[q + 1] += positions_begin[q];
    {
        std::vector<std::size_t> fill(positions_begin.begin(), positions_begin.end() - 1);
        for (std::size_t p = 0; p < query_slots.size(); ++p) positions[fill[query_slots[p]]++] = p;
    }
    std::vector<std::size_t> visit;

    std::vector<double> bm25(n, 0.0);
    std::vector<double> cosine(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        // No matching token (which includes no token at all) scores 0.
        if (match_begin[k] != match_begin[k + 1]) {
            std::size_t matched_positions = 0;
            for (std::size_t m = match_begin[k]; m < match_begin[k + 1]; ++m) {
                // Loads this candidate's term counts into scratch; the line after scoring clears
                // them again.
                scratch[matches[m].slot] = matches[m].count;
                matched_positions += positions_begin[matches[m].slot + 1] - positions_begin[matches[m].slot];
            }
            // Computes k1 · (1 − b + b · dl / avgdl) with k1 = 1.2 and b = 0.75; when dl equals
            // avgdl it is 1.2.
            const double big_k = ((static_cast<double>(dl[k]) * 0.75) / avgdl + 0.25) * 1.2;
            double score = 0.0;
            // Query tokens in order, repetitions included; a token the
            // candidate lacks adds nothing. Both walks add the same terms in
            // the same order.
            auto add = [&](std::size_t q) {
                const double f = static_cast<double>(scratch[q]);
                // The factor 2.2 is k1 + 1.
                score += ((f * 2.2) / (big_k + f)) * idf[q];
            };
            // Takes the sparse walk when the matched positions are under one eighth of the query;
            // 2 of 100 positions gives 16 < 100. Sorting visit restores query order, so the
            // floating-point sum matches the dense walk.
            if (matched_positions * 8 < query_slots.size()) {
                visit.clear();
                for (std::size_t m = match_begin[k]; m < match_begin[k + 1]; ++m) {
                    const std::size_t q = matches[m].slot;
                    visit.insert(visit.end(), positions.begin() + static_cast<std::ptrdiff_t>(positions_begin[q]),
                                 positions.begin() + static_cast<std::ptrdiff_t>(positions_begin[q + 1]));
                }
                std::sort(visit.begin(), visit.end());
                for (std::size_t p : visit) add(query_slots[p]);
            } else {
                for (std::size_t q : query_slots)
                    if (scratch[q] != 0) add(q);
            }
            bm25[k] = score;
            for (std::size_t m = match_begin[k]; m < match_begin[k + 1]; ++m) scratch[matches[m].slot] = 0;
        }
        // The cosine is computed for every candidate, including those with a BM25 of 0.
        cosine[k] = cosine_similarity(query_embedding, candidates[k].embedding);
    }

    const std::vector<std::uint64_t> bm25_rank = compute_ranks(bm25);
    const std::vector<std::uint64_t> cosine_rank = compute_ranks(cosine);

    struct Entry {
        double score;
        double weight;
        std::size_t index;
    };
    std::vector<Entry> order;
    order.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        double c = cosine[k];
        // The clamp only shapes the adaptive weights, and the stored cosine stays raw. The two
        // weights always sum to 0.9; with c = 0.8, w_bm25 = 0.36 and w_cos = 0.54.
        if (c < 0.0) c = 0.0;
        if (c > 1.0) c = 1.0;
        const double w_bm25 = config.bm25_weight ? *config.bm25_weight : ((1.0 - c) * 0.3) + 0.3;
        const double w_cos = config.cosine_weight ? *config.cosine_weight : (c * 0.3) + 0.3;
        const double s = config.apply_source_weights ? source_weight(candidates[k].source) : 1.0;
        // With a BM25 rank of 1, a cosine rank of 2, c = 0.8 and s = 1, the score is 0.36/61 +
        // 0.54/62 ≈ 0.01461.
        const double fused = ((w_bm25 * (1.0 / (static_cast<double>(bm25_rank[k]) + k_rrf))) +
                              (w_cos * (1.0 / (static_cast<double>(cosine_rank[k]) + k_rrf)))) *
                             s;
        order.push_back({fused, s, k});
    }
    // Equal scores, and any comparison involving a NaN, fall through to the byte-wise id
    // comparison.
    stable_sort(order, [&](const Entry& a, const Entry& b) {
        if (a.score > b.score) return true;
        if (a.score < b.score) return false;
        return candidates[a.index].id < candidates[b.index].id;
    });

    // top_k is capped at n before the narrowing cast.
    const std::size_t keep = top_k < n ? static_cast<std::size_t>(top_k) : n;
    std::vector<RankedResult> results;
    results.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
        const Candidate& cand = candidates[order[k].index];
        results.push_back(RankedResult{cand.id, cand.text, order[k].score, bm25[order[k].index],
                                       cosine[order[k].index], cand.timestamp, order[k].weight});
    }
    return results;
}

// Errors from the member reader are passed on unchanged. A null source is treated like an absent
// one and leaves source empty.
json::Read<Candidate> read_candidate(json::Element e) {
    auto m = json::Members::collect(e, {"id", "text", "embedding", "timestamp", "source"}, json::Unknown::Ignore,
                                    "candidate");
    if (!m) return std::unexpected(std::move(m.error()));
    Candidate c;
    auto id = m->str("id");
    if (!id) return std::unexpected(std::move(id.error()));
    c.id = std::string(*id);
    auto text = m->str("text");
    if (!text) return std::unexpected(std::move(text.error()));
    c.text = std::string(*text);
    auto embedding = m->array("embedding");
    if (!embedding) return std::unexpected(std::move(embedding.error()));
    c.embedding.reserve(embedding->size());
    for (json::Element v : *embedding) {
        auto x = json::as_f64(v, "embedding");
        if (!x) return std::unexpected(std::move(x.error()));
        // Each JSON number is read as a double and then narrowed to a 32-bit float.
        c.embedding.push_back(narrow_to_float(*x));
    }
    auto timestamp = m->str("timestamp");
    if (!timestamp) return std::unexpected(std::move(timestamp.error()));
    c.timestamp = std::string(*timestamp);
    if (auto source = m->find_non_null("source")) {
        auto s = claims::read_memory_source(*source, "source");
        if (!s) return std::unexpected(std::move(s.error()));
        c.source = *s;
    }
    return c;
}

Result<std::vector<Candidate>> parse_candidates(std::string_view candidates_json) {
    json::Document doc;
    auto root = doc.parse(candidates_json);
    if (!root) return fail(Error::parse(root.error()));
    // The root must be an array, and the first unreadable candidate fails the whole parse.
    auto list = json::as_array(*root, "candidates");
    if (!list) return fail(Error::parse(list.error()));
    std::vector<Candidate> out;
    out.reserve(list->size());
    for (json::Element item : *list) {
        auto c = read_candidate(item);
        if (!c) return fail(Error::parse(c.error()));
        out.push_back(std::move(*c));
    }
    return out;
}

void write_ranked_result(json::Writer& w, const RankedResult& r) {
    w.begin_object()
        .key("id")
        .string(r.id)
        .key("text")
        .string(r.text)
        .key("score")
        .number(r.score)
        .key("bm25_score")
        .number(r.bm25_score)
        .key("cosine_score")
        .number(r.cosine_score)
        .key("timestamp")
        .string(r.timestamp);
    // A NaN weight fails the comparison and is written.
    if (!(std::fabs(r.source_weight - 1.0) < 0x1p-52)) w.key("source_weight").number(r.source_weight);
    w.end_object();
}

std::expected<std::string, std::string> to_json(std::span<const RankedResult> results) {
    json::Writer w;
    w.begin_array();
    for (const RankedResult& r : results) write_ranked_result(w, r);
    w.end_array();
    // Any error from the writer becomes the result's error.
    return std::move(w).finish();
}

}  // namespace kc::search
