/*
 * Implements segment_sessions as a single left-to-right pass. The pass keeps a running sum of the
 * current session's embeddings and a unit-scaled copy of that sum as the centroid each new turn is
 * compared against.
 */
#include "extraction/segmentation.hpp"

#include <algorithm>
#include <cmath>

#include "frame/text.hpp"

namespace kc::extraction {
namespace {

// Scales `sum` to unit length into `centroid`: one reciprocal, then a
// multiplication per component; a norm below 1e-9 (zero vectors) leaves the
// values as they are.
void unit_scaling(const std::vector<double>& sum, std::vector<double>& centroid) {
    double squares = 0.0;
    for (double v : sum) squares += v * v;
    const double norm = std::sqrt(squares);
    centroid.resize(sum.size());
    if (norm < 1e-9) {
        std::copy(sum.begin(), sum.end(), centroid.begin());
        return;
    }
    const double inverse = 1.0 / norm;
    for (std::size_t k = 0; k < sum.size(); ++k) centroid[k] = sum[k] * inverse;
}

double dot_prefix(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double dot = 0.0;
    for (std::size_t k = 0; k < n; ++k) dot += a[k] * b[k];
    return dot;
}

}  // namespace

Result<std::vector<std::vector<std::int64_t>>> segment_sessions(std::span<const std::optional<double>> timestamps,
                                                                std::span<const std::vector<double>> embeddings,
                                                                double gap_seconds, double sim_threshold) {
    const std::size_t turns = timestamps.size();
    if (embeddings.size() < turns)
        return fail(Error::invalid_input(cat("segment_sessions needs an embedding for every timestamp: got ",
                                             embeddings.size(), " embeddings for ", turns, " timestamps")));
    std::vector<std::vector<std::int64_t>> sessions;
    if (turns == 0) return sessions;

    // Turn 0 always opens the first session, and its embedding seeds the running sum.
    sessions.push_back({0});
    std::vector<double> sum = embeddings[0];
    std::vector<double> centroid;
    unit_scaling(sum, centroid);
    for (std::size_t i = 1; i < turns; ++i) {
        const std::vector<double>& e = embeddings[i];
        // A missing time on either side counts as a zero gap, so such a turn can only split by
        // similarity. For times 0 and 2000 with the default 1800, the gap of 2000 splits.
        const double gap = timestamps[i - 1] && timestamps[i] ? *timestamps[i] - *timestamps[i - 1] : 0.0;
        // Compared against the centroid of the session so far, not the previous turn: with
        // centroid (1, 0) and e = (0, 1) the similarity is 0, below 0.55, so the turn starts a new
        // session.
        const double similarity = dot_prefix(e, centroid);
        // Written so that a NaN on either side keeps the turn.
        if (gap > gap_seconds || similarity < sim_threshold) {
            sessions.push_back({static_cast<std::int64_t>(i)});
            // The new session's sum restarts as this turn's embedding and takes its length.
            sum.assign(e.begin(), e.end());
        } else {
            sessions.back().push_back(static_cast<std::int64_t>(i));
            // Only the shared components are added, so components of sum beyond e's length keep
            // their value and extra components of e are dropped.
            const std::size_t n = std::min(e.size(), sum.size());
            for (std::size_t k = 0; k < n; ++k) sum[k] += e[k];
        }
        // Rescaled after every turn, whether it joined or split, so the next turn is compared with
        // the updated direction.
        unit_scaling(sum, centroid);
    }
    return sessions;
}

}  // namespace kc::extraction
