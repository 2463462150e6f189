/*
 * Lists the byte-scan kernels this CPU can run and caches the best one. The AVX-512 kernel joins
 * the portable one only when every scan feature is present, plus VBMI2 when the use is Compress.
 */
#include "frame/byte_kernels.hpp"

namespace kc {

std::vector<ByteKernel> byte_kernels(ByteKernelUse use) {
    std::vector<ByteKernel> k{ByteKernel::Portable};
#if KC_AVX512_KERNELS
    // At least what KC_AVX512_SCAN and KC_AVX512_COMPRESS compile for.
    __builtin_cpu_init();  // idempotent; safe however early the first call comes
    const bool scan = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    if (scan && (use == ByteKernelUse::Scan || __builtin_cpu_supports("avx512vbmi2"))) k.push_back(ByteKernel::Avx512);
#else
    (void)use;
#endif
    return k;
}

ByteKernel best_byte_kernel(ByteKernelUse use) {
    // Both statics are initialised the first time the function runs, whichever use is asked for;
    // later calls only read them.
    static const ByteKernel scan = byte_kernels(ByteKernelUse::Scan).back();
    static const ByteKernel compress = byte_kernels(ByteKernelUse::Compress).back();
    return use == ByteKernelUse::Scan ? scan : compress;
}

}  // namespace kc
