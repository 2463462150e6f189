#include "frame/latin1.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if !KC_AVX512_KERNELS && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kc {
namespace {

// Copies the ASCII bytes that begin `in` (`n` bytes) to `out`, sixteen or
// eight at a time, and returns how many there were. Whole words are
// stored: up to min(n, room) bytes of `out` (at least as many as returned)
// may be written.
std::size_t copy_ascii_run(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room) {
    const std::size_t limit = std::min(n, room);
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= limit; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high) return i + static_cast<std::size_t>(std::countr_zero(high));
    }
#endif
    for (; i + 8 <= limit; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, in + i, 8);
        std::memcpy(out + i, &v, 8);
        const std::size_t k = ascii_prefix(v);
        if (k < 8) return i + k;
    }
    for (; i < limit && in[i] < 0x80; ++i) out[i] = in[i];
    return i;
}

char* latin1_to_utf8_portable(const std::uint8_t* in, std::size_t n, char* out) {
    std::size_t i = 0;
    while (i < n) {
        // The output left is never shorter than the input left, so whole
        // words of an ASCII run fit.
        const std::size_t k = copy_ascii_run(in + i, n - i, reinterpret_cast<std::uint8_t*>(out), n - i);
        i += k;
        out += k;
        if (i >= n) break;
        const std::uint8_t c = in[i++];
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

Latin1Run utf8_to_latin1_portable(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                  char32_t max_char) {
    std::size_t i = 0, o = 0;
    while (i < n && o < room) {
        const std::size_t k = copy_ascii_run(in + i, n - i, out + o, room - o);
        i += k;
        o += k;
        if (i >= n || o >= room) break;
        // Only the two-byte forms of U+0080 to U+00FF: lead 0xC2 or 0xC3.
        const std::uint8_t b = in[i];
        if (max_char < 0xFF || (b & 0xFE) != 0xC2 || i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) break;
        out[o++] = static_cast<std::uint8_t>(((b & 0x03) << 6) | (in[i + 1] & 0x3F));
        i += 2;
    }
    return {i, o};
}

#if KC_AVX512_KERNELS

// Thirty-two characters at a time: each widened to a 16-bit lane holding its
// one or two UTF-8 bytes, the unused high bytes of the ASCII lanes then
// squeezed out. Returns how many characters were converted (whole blocks).
KC_AVX512_COMPRESS std::size_t latin1_to_utf8_avx512(const std::uint8_t* in, std::size_t n, char*& out) {
    const __m512i low6 = _mm512_set1_epi16(0x3F), lead_tag = _mm512_set1_epi16(0xC0),
                  cont_tag = _mm512_set1_epi16(0x80);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const auto wide = static_cast<std::uint32_t>(_mm256_movemask_epi8(x));
        if (wide == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), x);
            out += 32;
            continue;
        }
        const __m512i w = _mm512_cvtepu8_epi16(x);
        // Lead byte 0xC0 | c >> 6 first in memory, then 0x80 | (c & 0x3F).
        const __m512i pair = _mm512_or_si512(
            _mm512_or_si512(_mm512_srli_epi16(w, 6), lead_tag),
            _mm512_slli_epi16(_mm512_or_si512(_mm512_and_si512(w, low6), cont_tag), 8));
        const __m512i lanes = _mm512_mask_mov_epi16(w, wide, pair);
        // Every lane's low byte; the high byte of the two-byte lanes.
        const std::uint64_t keep = 0x5555555555555555ULL | _pdep_u64(wide, 0xAAAAAAAAAAAAAAAAULL);
        const unsigned count = 32 + static_cast<unsigned>(std::popcount(wide));
        _mm512_mask_storeu_epi8(out, live_lanes(count), _mm512_maskz_compress_epi8(keep, lanes));
        out += count;
    }
    return i;
}

// Sixty-four bytes at a time, while they are ASCII and pairs of a 0xC2 or
// 0xC3 lead and a continuation byte (a lead in the last lane waits for the
// next block) and `out` has room for a whole block; stops before any other
// block, for the portable code to go on from there.
KC_AVX512_COMPRESS Latin1Run utf8_to_latin1_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                                std::size_t room) {
    const __m512i lead_mask = _mm512_set1_epi8(static_cast<char>(0xFE)), lead_bits = _mm512_set1_epi8(static_cast<char>(0xC2)),
                  top2 = _mm512_set1_epi8(static_cast<char>(0xC0)), cont_bits = _mm512_set1_epi8(static_cast<char>(0x80)),
                  c3 = _mm512_set1_epi8(static_cast<char>(0xC3)), upper = _mm512_set1_epi8(0x40);
    std::size_t i = 0, o = 0;
    while (i + 64 <= n && o + 64 <= room) {
        const __m512i v = _mm512_loadu_si512(in + i);
        std::uint64_t high = _mm512_movepi8_mask(v);
        if (high == 0) {
            _mm512_storeu_si512(out + o, v);
            i += 64;
            o += 64;
            continue;
        }
        std::uint64_t lead = _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, lead_mask), lead_bits);
        const std::uint64_t cont = _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, top2), cont_bits);
        std::uint64_t block = ~0ULL;
        if (lead >> 63) {
            block >>= 1;
            lead &= block;
            high &= block;
        }
        if ((lead | cont) != high || cont != lead << 1) break;
        // 0xC2 xx is xx; 0xC3 xx is xx + 0x40.
        const std::uint64_t plus = (_mm512_cmpeq_epi8_mask(v, c3) & lead) << 1;
        const __m512i value = _mm512_mask_add_epi8(v, plus, v, upper);
        const std::uint64_t keep = ~lead & block;
        _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, value));
        i += static_cast<std::size_t>(std::popcount(block));
        o += static_cast<std::size_t>(std::popcount(keep));
    }
    return {i, o};
}

#endif

ByteKernel best_kernel() { return best_byte_kernel(ByteKernelUse::Compress); }

}  // namespace

char* latin1_to_utf8(const std::uint8_t* in, std::size_t n, char* out) {
    return latin1_internal::latin1_to_utf8(in, n, out, best_kernel());
}

Latin1Run utf8_to_latin1_prefix(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                char32_t max_char) {
    return latin1_internal::utf8_to_latin1_prefix(in, n, out, room, max_char, best_kernel());
}

namespace latin1_internal {

char* latin1_to_utf8(const std::uint8_t* in, std::size_t n, char* out, ByteKernel kernel) {
    std::size_t i = 0;
#if KC_AVX512_KERNELS
    if (kernel == ByteKernel::Avx512) i = latin1_to_utf8_avx512(in, n, out);
#else
    (void)kernel;
#endif
    return latin1_to_utf8_portable(in + i, n - i, out);
}

Latin1Run utf8_to_latin1_prefix(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                char32_t max_char, ByteKernel kernel) {
    Latin1Run run;
#if KC_AVX512_KERNELS
    if (kernel == ByteKernel::Avx512 && max_char >= 0xFF) run = utf8_to_latin1_avx512(in, n, out, room);
#else
    (void)kernel;
#endif
    const Latin1Run rest = utf8_to_latin1_portable(in + run.read, n - run.read, out + run.written,
                                                   room - run.written, max_char);
    return {run.read + rest.read, run.written + rest.written};
}

}  // namespace latin1_internal

}  // namespace kc
