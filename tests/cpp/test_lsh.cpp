// The LSH hasher's vector kernels and screening pass against plain scalar
// loops; its hyperplanes against the labelled stream.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "streams.hpp"
#include "crypto/keys.hpp"
#include "crypto/lsh.hpp"
#include "crypto/primitives.hpp"

using namespace kc;
using namespace kc::crypto;
using kc::test::pattern;
using kc::test::reference_stream;
using lsh_internal::Kernel;

namespace {

// Sums the products one component at a time in index order, as acc = acc + term, which fixes one
// rounding sequence; every kernel is held to this exact value, bit for bit.
double reference_dot(const LshHasher& h, std::size_t t, std::size_t k, std::span<const double> e) {
    double acc = 0.0;
    for (std::size_t d = 0; d < h.dims(); ++d) acc = acc + h.hyperplane(t, k, d) * e[d];
    return acc;
}

// Compares bit patterns, so 0.0 and -0.0 differ, while any two NaNs count as equal whatever their
// payloads.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Reads eight bytes as two little-endian 32-bit words and maps each to (x + 1) / 4294967297, which
// stays strictly inside (0, 1): word 0 gives 1/4294967297 and the largest word gives
// 4294967296/4294967297, so the logarithm never sees zero; the cosine branch of the Box–Muller
// transform then turns the pair into one normal value.
double gaussian_of(const std::uint8_t* p) {
    std::uint32_t a = 0, b = 0;
    for (int i = 3; i >= 0; --i) a = a << 8 | p[i];
    for (int i = 7; i >= 4; --i) b = b << 8 | p[i];
    const double u1 = (a + 1.0) / 4294967297.0;
    const double u2 = (b + 1.0) / 4294967297.0;
    return std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * 6.283185307179586);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// NaN, both infinities, both zeros, subnormals and magnitudes near the overflow limit, so that
// products and sums inside the dots can underflow, overflow or turn into NaN.
const double kSpecial[] = {kNaN,    kInf,     -kInf,   0.0,      -0.0,    4.9e-324, -4.9e-324, 2.2e-308,
                           1e-310,  -1e-300,  1e300,   -1e300,   1.7e308, -1.7e308, 1e-200,   3e150};

// Embeddings of several kinds for a hasher of `dims` components.
std::vector<std::vector<double>> embeddings_for(const LshHasher& h, std::mt19937_64& rng) {
    const std::size_t dims = h.dims();
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kSpecial) - 1);
    std::vector<std::vector<double>> out;
    for (int i = 0; i < 4; ++i) {  // ordinary
        std::vector<double> e(dims);
        for (double& v : e) v = normal(rng) * (i + 1) * 0.37;
        out.push_back(e);
    }
    for (int i = 0; i < 6; ++i) {  // sprinkled with special values
        std::vector<double> e(dims);
        for (double& v : e) v = normal(rng);
        // At least one component is replaced even when dims is under 5; with 17 dims, 3 positions
        // are drawn, possibly the same one twice.
        for (std::size_t j = 0; j < std::max<std::size_t>(1, dims / 5); ++j) e[rng() % dims] = kSpecial[pick(rng)];
        out.push_back(e);
    }
    // Every component is scaled together, so products with the hyperplane values come near the
    // subnormal range or the overflow limit.
    for (double scale : {1e-305, 1e-150, 1e150, 1e305}) {  // whole embedding at extreme magnitudes
        std::vector<double> e(dims);
        for (double& v : e) v = normal(rng) * scale;
        out.push_back(e);
    }
    // The dot of an all-zero embedding is a zero, and because a bit is set when dot >= 0.0, either
    // signed zero yields '1'.
    out.push_back(std::vector<double>(dims, 0.0));
    out.push_back(std::vector<double>(dims, -0.0));
    if (dims >= 2) {
        // Nearly orthogonal to hyperplane (0, 0): the dot is a rounding
        // residue the screening pass cannot decide. And the exact zero of
        // (h1, -h0, 0, …) against a 2-component plane pair.
        std::vector<double> e(dims);
        for (double& v : e) v = normal(rng);
        double hh = 0, he = 0;
        for (std::size_t d = 0; d < dims; ++d) {
            hh += h.hyperplane(0, 0, d) * h.hyperplane(0, 0, d);
            he += h.hyperplane(0, 0, d) * e[d];
        }
        // Subtracts the projection onto hyperplane (0, 0), so the dot with that plane would be
        // zero in exact arithmetic and what reference_dot returns is rounding alone.
        for (std::size_t d = 0; d < dims; ++d) e[d] -= he / hh * h.hyperplane(0, 0, d);
        out.push_back(e);
        std::vector<double> z(dims, 0.0);
        // Its dot with hyperplane (0, 0) is h0·h1 − h1·h0; both products round identically, so the
        // sum is exactly zero, and the negated copy gives zero as well.
        z[0] = h.hyperplane(0, 0, 1);
        z[1] = -h.hyperplane(0, 0, 0);
        out.push_back(z);
        for (double& v : z) v = -v;
        out.push_back(z);
    }
    return out;
}

// One hasher shape: components per embedding, number of tables, and hyperplanes (bits) per table.
struct Shape {
    std::size_t dims, tables, bits;
};
// Component counts from 1 to 640, many of them odd, and bit counts from 1 to 65, so tables both
// below and above 64 bits are covered.
const Shape kShapes[] = {{1, 1, 1},  {2, 3, 5},    {17, 2, 40},  {9, 1, 65}, {100, 3, 24},
                          {640, 2, 32}, {33, 1, 8}, {5, 2, 12}, {7, 1, 36}, {11, 1, 7}, {3, 2, 4}};

}  // namespace

KC_TEST(hyperplanes_follow_the_stream_in_every_layout) {
    for (const Shape& s : kShapes) {
        Bytes seed = pattern(20, static_cast<unsigned>(s.dims));
        auto h = with_params(seed, s.dims, s.tables, s.bits);
        CHECK(h.has_value());
        if (!h) continue;
        CHECK_EQ(h->dims(), s.dims);
        CHECK_EQ(h->n_tables(), s.tables);
        CHECK_EQ(h->n_bits(), s.bits);
        for (std::size_t t = 0; t < s.tables; ++t) {
            // Each table draws its values from its own labelled stream, eight bytes per value,
            // bits × dims values in all.
            Bytes stream = reference_stream(seed, cat("lsh_table_", t), s.bits * s.dims * 8);
            bool all = true;
            for (std::size_t j = 0; j < s.bits * s.dims; ++j)
                all = all && same_double(h->hyperplane(t, j / s.dims, j % s.dims), gaussian_of(stream.data() + 8 * j));
            CHECK(all);
        }
    }
}

KC_TEST(every_kernel_gives_the_scalar_dot_bit_for_bit) {
    std::mt19937_64 rng(20240611);
    for (const Shape& s : kShapes) {
        auto h = with_params(pattern(32, 11), s.dims, s.tables, s.bits);
        CHECK(h.has_value());
        if (!h) continue;
        for (const auto& e : embeddings_for(*h, rng)) {
            std::vector<double> want;
            std::vector<std::string> want_bits;
            for (std::size_t t = 0; t < s.tables; ++t) {
                std::string bits;
                for (std::size_t k = 0; k < s.bits; ++k) {
                    double dot = reference_dot(*h, t, k, e);
                    want.push_back(dot);
                    // A bit is '1' when the exact-order dot is at least zero, so either signed
                    // zero gives '1' and a NaN dot gives '0'.
                    bits.push_back(dot >= 0.0 ? '1' : '0');
                }
                want_bits.push_back(bits);
            }
            for (Kernel kernel : lsh_internal::available_kernels()) {
                auto dots = lsh_internal::dot_products(*h, e, kernel);
                CHECK(dots.has_value());
                if (!dots) continue;
                CHECK_EQ(dots->size(), want.size());
                bool same = dots->size() == want.size();
                for (std::size_t i = 0; same && i < want.size(); ++i) same = same_double((*dots)[i], want[i]);
                CHECK(same);
                // With and without the screening pass, each kernel must reproduce the bits of the
                // exact-order dots.
                for (bool screen : {false, true}) {
                    auto bits = lsh_internal::bit_texts(*h, e, kernel, screen);
                    CHECK(bits.has_value() && *bits == want_bits);
                }
            }
        }
    }
}

KC_TEST(bucket_hashes_of_32_bit_embeddings_are_those_of_the_widened_values) {
    std::mt19937_64 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto h = with_params(pattern(32, 1), 64, 4, 32);
    CHECK(h.has_value());
    if (!h) return;
    for (int round = 0; round < 20; ++round) {
        std::vector<float> f(64);
        for (float& v : f) v = normal(rng);
        if (round % 4 == 1) f[round % 64] = std::numeric_limits<float>::quiet_NaN();
        if (round % 4 == 2) f[3] = -std::numeric_limits<float>::infinity();
        if (round % 4 == 3) f[7] = std::numeric_limits<float>::denorm_min();
        // Widening float to double is exact, so the NaN, the negative infinity and the smallest
        // float subnormal carry over unchanged and the two hash lists must match exactly.
        std::vector<double> wide(f.begin(), f.end());
        auto narrow_hashes = hash(*h, std::span<const float>(f));
        auto wide_hashes = hash(*h, std::span<const double>(wide));
        CHECK(narrow_hashes.has_value() && wide_hashes.has_value() && *narrow_hashes == *wide_hashes);
    }
    // 63 components for a 64-component hasher are refused, with a message naming both counts.
    auto bad = hash(*h, std::span<const float>(std::vector<float>(63)));
    CHECK(!bad.has_value() && bad.error().message == "embedding dimension mismatch: expected 64, got 63");
}

KC_TEST(bucket_identifiers_are_hashed_per_table) {
    auto h = with_params(pattern(16, 0), 3, 12, 5);
    CHECK(h.has_value());
    if (!h) return;
    std::vector<double> e = {0.25, -1.5, 3.0};
    auto hashes = hash(*h, e);
    auto bits = lsh_internal::bit_texts(*h, e, Kernel::Portable, false);
    CHECK(hashes.has_value() && bits.has_value());
    if (!hashes || !bits) return;
    CHECK_EQ(hashes->size(), 12u);
    // Each table's identifier is the SHA-256 hex of lsh_t, the table index, an underscore and that
    // table's bit text; table 3 with bits 10110 hashes lsh_t3_10110.
    for (std::size_t t = 0; t < 12; ++t) CHECK_EQ((*hashes)[t], sha256_hex(as_bytes(cat("lsh_t", t, "_", (*bits)[t]))));
}

KC_TEST(construction_refuses_sizes_beyond_the_limit) {
    Bytes seed = pattern(32, 0);
    // With 2 bits per table, dims of kLshMaxValues / 2 + 1 makes the product 16777218, just over
    // the limit of 16777216.
    auto over = with_params(seed, kLshMaxValues / 2 + 1, 1, 2);
    CHECK(!over.has_value() && over.error().kind == ErrorKind::Lsh);
    if (!over) {
        CHECK_EQ(over.error().message,
                 "too many hyperplane values: n_tables * n_bits * dims must be at most 16777216, got 1 * 2 * 8388609");
    }
    // Products that wrap around 64 bits are refused too, not reduced.
    // (n_bits × dims = 2^64 wraps to 0.)
    auto wrap = with_params(seed, std::uint64_t{1} << 32, 1, std::uint64_t{1} << 32);
    // The wrapped product of 0 is below the limit, yet the request must still fail with the Lsh
    // kind and the same message.
    CHECK(!wrap.has_value() && wrap.error().kind == ErrorKind::Lsh);
    if (!wrap) CHECK(wrap.error().message.starts_with("too many hyperplane values"));
    // Tables are bounded on their own: one more than kLshMaxTables fails even though 4097 values
    // lie far below the value limit.
    auto tables = with_params(seed, 1, kLshMaxTables + 1, 1);
    CHECK(!tables.has_value() && tables.error().message == "too many tables: n_tables must be at most 4096, got 4097");
    // All three parameters at the 64-bit maximum, whose products wrap in more than one way.
    auto wrap3 = with_params(seed, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0});
    CHECK(!wrap3.has_value() && wrap3.error().kind == ErrorKind::Lsh);
}

// The embedding that pushes the single-precision pass furthest from the
// exact dot of one hyperplane: along the rounding errors of its values
// (which maximises their effect for a given norm), made orthogonal to the
// hyperplane and then nudged so that the exact dot has the sign opposite to
// the screened one. A screening margin narrower than the worst case decides
// such a bit wrongly; at extreme but admissible magnitudes too.
KC_TEST(screening_never_decides_against_the_exact_sign) {
    const Shape shapes[] = {{640, 2, 32}, {64, 2, 8}, {7, 1, 5}, {300, 1, 36}};
    for (const Shape& s : shapes) {
        auto h = with_params(pattern(32, 23), s.dims, s.tables, s.bits);
        CHECK(h.has_value());
        if (!h) continue;
        double sharpest = 0.0;
        for (std::size_t t = 0; t < s.tables; ++t) {
            for (std::size_t k = 0; k < s.bits; ++k) {
                std::vector<double> plane(s.dims), e(s.dims);
                double hh = 0.0, dh = 0.0;
                for (std::size_t d = 0; d < s.dims; ++d) {
                    plane[d] = h->hyperplane(t, k, d);
                    // Each component of e is the error made by rounding that hyperplane value to
                    // float, so the screened dot gathers exactly those errors.
                    e[d] = static_cast<double>(static_cast<float>(plane[d])) - plane[d];
                    hh += plane[d] * plane[d];
                    dh += e[d] * plane[d];
                }
                // Removing e's part along the hyperplane makes the exact dot about zero, while the
                // screened dot keeps the rounding errors times e, since float(h) · e = h · e +
                // (float(h) − h) · e.
                for (std::size_t d = 0; d < s.dims; ++d) e[d] -= dh / hh * plane[d];
                double screened = 0.0, ee = 0.0;
                for (std::size_t d = 0; d < s.dims; ++d) {
                    screened += static_cast<double>(static_cast<float>(plane[d])) * e[d];
                    ee += e[d] * e[d];
                }
                // Moving e along the hyperplane by nudge / hh changes the exact dot by nudge,
                // which is 1% of the screened magnitude with the opposite sign; exact and screened
                // dots then disagree in sign while the screened one hardly moves.
                const double nudge = -std::copysign(0.01 * std::fabs(screened), screened);
                for (std::size_t d = 0; d < s.dims; ++d) e[d] += nudge / hh * plane[d];
                // The screened dot relative to |h| |e|, the size of error the construction
                // reached, which is checked against 2^-26 below.
                sharpest = std::max(sharpest, std::fabs(screened) / std::sqrt(hh * ee));
                // Powers of two scale every component exactly while the results stay normal, and
                // they carry the dots toward both ends of the double range.
                for (double scale : {1.0, 0x1p-360, 0x1p380}) {
                    std::vector<double> scaled(e);
                    for (double& v : scaled) v *= scale;
                    std::vector<std::string> want;
                    for (std::size_t tt = 0; tt < s.tables; ++tt) {
                        std::string bits;
                        for (std::size_t kk = 0; kk < s.bits; ++kk)
                            bits.push_back(reference_dot(*h, tt, kk, scaled) >= 0.0 ? '1' : '0');
                        want.push_back(bits);
                    }
                    // The constructed bit really has the sign the screened
                    // dot does not.
                    CHECK((reference_dot(*h, t, k, scaled) >= 0.0) != (screened * scale >= 0.0));
                    for (Kernel kernel : lsh_internal::available_kernels()) {
                        auto bits = lsh_internal::bit_texts(*h, scaled, kernel, true);
                        CHECK(bits.has_value() && *bits == want);
                    }
                }
            }
        }
        // The construction reaches the size of the single-precision error
        // the margin has to cover (2^-24 of |h| |e| at most).
        CHECK(sharpest > 0x1p-26);
    }
}
