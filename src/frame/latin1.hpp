// Conversions between UTF-8 and Latin-1 (the one-byte code points
// U+0000 to U+00FF), for texts moved between UTF-8 and a host's one-byte
// string storage.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/byte_kernels.hpp"

namespace kc {

// How many of the eight bytes loaded into `v` (in memory order) come
// before the first one above 0x7F.
inline std::size_t ascii_prefix(std::uint64_t v) {
    const std::uint64_t high = v & 0x8080808080808080ULL;
    if (high == 0) return 8;
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
    }
}

// Writes the UTF-8 form of the `n` Latin-1 characters at `in` to `out` and
// returns the end. `out` has room for n plus the number of bytes of `in`
// at or above 0x80 (those take two bytes each).
char* latin1_to_utf8(const std::uint8_t* in, std::size_t n, char* out);

// How far a conversion went: bytes read, characters written.
struct Latin1Run {
    std::size_t read = 0;
    std::size_t written = 0;
};

// Converts the leading part of the UTF-8 text `in` (`n` bytes) made of whole
// characters up to `max_char` (0x7F or 0xFF), writing at most `room` bytes
// to `out`: it stops at the end, when `out` is full, or before the first
// byte that does not begin such a character (a wider character, a sequence
// cut short or malformed), which the caller then decides on.
Latin1Run utf8_to_latin1_prefix(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                char32_t max_char);

namespace latin1_internal {

// The functions above with a chosen kernel, one of
// byte_kernels(ByteKernelUse::Compress).
char* latin1_to_utf8(const std::uint8_t* in, std::size_t n, char* out, ByteKernel kernel);
Latin1Run utf8_to_latin1_prefix(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                char32_t max_char, ByteKernel kernel);

}  // namespace latin1_internal

}  // namespace kc
