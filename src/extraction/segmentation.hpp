// Session segmentation of a time-ordered turn stream: one pass that opens a
// new session at a long pause or when a turn drifts away from the running
// topic direction (the unit-scaled sum of the session's embeddings). Other
// clients carry the same arithmetic, so every sum runs left to right in
// 64-bit floating point and the splits agree bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame/error.hpp"

namespace kc::extraction {

inline constexpr double default_session_gap_seconds = 1800.0;
inline constexpr double default_session_sim_threshold = 0.55;

// Splits turns 0 … timestamps.size()-1 into sessions, each an ascending
// list of consecutive turn indices; together they cover every turn once.
// Inputs: one optional Unix time per turn (a missing time never splits by
// time), one embedding per turn (expected unit length, used as given;
// entries past the last timestamp are ignored), the pause that splits when
// strictly exceeded and the similarity below which a turn splits. The
// similarity is the dot product with the centroid over their common
// length; a NaN gap or similarity never splits; mismatched lengths only
// shorten dot products and sums. No turns give no sessions.
// Error: InvalidInput when fewer embeddings than timestamps are given.
Result<std::vector<std::vector<std::int64_t>>> segment_sessions(std::span<const std::optional<double>> timestamps,
                                                                std::span<const std::vector<double>> embeddings,
                                                                double gap_seconds = default_session_gap_seconds,
                                                                double sim_threshold = default_session_sim_threshold);

}  // namespace kc::extraction
