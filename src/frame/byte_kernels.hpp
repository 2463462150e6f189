// The code paths of the byte scans over texts (the JSON layer's escape
// search and array splitter, the export reader's passes over its texts, the
// Latin-1 conversions): portable code, or AVX-512 taking 64 bytes a step.
// Every kernel gives the same results; tests run each one this CPU has.
#pragma once

#include <vector>

namespace kc {

enum class ByteKernel { Portable, Avx512 };

// What a scan's AVX-512 kernel needs: byte and word instructions (BW) for
// all; byte compress and expand (VBMI2) as well for the conversions.
enum class ByteKernelUse { Scan, Compress };

// The kernels this CPU can run for that use, portable first.
std::vector<ByteKernel> byte_kernels(ByteKernelUse use = ByteKernelUse::Scan);

// The last of those: the one the library uses (looked up once).
ByteKernel best_byte_kernel(ByteKernelUse use = ByteKernelUse::Scan);

}  // namespace kc
