// The code paths of the byte scans over texts (the JSON layer's escape
// search and array splitter, the export reader's passes over its texts, the
// Latin-1 conversions): portable code, or AVX-512 taking 64 bytes a step.
// Every kernel gives the same results; tests run each one this CPU has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The AVX-512 kernels are built into the library, each compiled for no
// more than byte_kernels() checks before it is chosen.
#define KC_AVX512_KERNELS 1
#define KC_AVX512_SCAN __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt")))
#define KC_AVX512_COMPRESS __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt")))
#endif

namespace kc {

// The lanes of a 64-byte block that hold bytes of a text with `remaining`
// bytes left from the block's start: a kernel's last block is loaded under
// this mask, so no byte outside the text is read.
inline std::uint64_t live_lanes(std::size_t remaining) {
    return remaining >= 64 ? ~0ULL : (std::uint64_t{1} << remaining) - 1;
}

enum class ByteKernel { Portable, Avx512 };

// What a scan's AVX-512 kernel needs: byte and word instructions (BW) for
// all; byte compress and expand (VBMI2) as well for the conversions.
enum class ByteKernelUse { Scan, Compress };

// The kernels this CPU can run for that use, portable first.
std::vector<ByteKernel> byte_kernels(ByteKernelUse use = ByteKernelUse::Scan);

// The last of those: the one the library uses (looked up once).
ByteKernel best_byte_kernel(ByteKernelUse use = ByteKernelUse::Scan);

}  // namespace kc
