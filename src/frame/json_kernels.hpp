// The code paths of the JSON layer's byte scans (the escape search and the
// array splitter), for tests: all give the same results.
#pragma once

#include <vector>

namespace kc::json::json_internal {

enum class Kernel { Portable, Avx512 };

// The kernels this CPU can run, portable first; the last is the one in use.
std::vector<Kernel> available_kernels();

}  // namespace kc::json::json_internal
