// Keys and cryptography: the embedding payload (base64 and the legacy JSON
// array), the key bundle reader, the envelope, phrase validation, text
// normalisation with fingerprint and blind indices, address checks and
// the LSH hasher's construction and hashing.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "contract.hpp"
#include "crypto/blind_index.hpp"
#include "crypto/bundle.hpp"
#include "crypto/embedding_codec.hpp"
#include "crypto/envelope.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/keys.hpp"
#include "crypto/lsh.hpp"

using namespace kc;

namespace {

// A fixed key, the same on every run, so sealing, opening and fingerprints repeat for a given
// input.
constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Comparing bytes rather than with == tells NaN payloads and signed zeros apart. Empty spans count
// as equal without calling memcmp.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void embedding_payload(std::string_view text) {
    // decode_embedding_universal takes either payload form, and whatever it decodes must encode
    // canonically and decode again.
    auto decoded = crypto::decode_embedding_universal(text);
    fuzz::check_result(decoded);
    if (!decoded) return;
    auto encoded = crypto::encode_embedding_canonical(*decoded);
    fuzz::check_result(encoded);
    if (!encoded) return;
    // Whatever is written reads back bit for bit; a base64 payload is
    // canonical, so it is written back exactly as it came.
    auto again = crypto::decode_embedding_universal(*encoded);
    KC_FUZZ_CHECK(again.has_value(), *encoded);
    std::string_view trimmed = trim_white_space(text);
    // A payload that is not a JSON array must come back as exactly the trimmed input, with the
    // same bits.
    if (!trimmed.starts_with('[')) {
        KC_FUZZ_CHECK(*encoded == trimmed, *encoded);
        KC_FUZZ_CHECK(same_bits(*again, *decoded));
    } else if (decoded->size() != crypto::kHalfEmbeddingDims) {
        KC_FUZZ_CHECK(same_bits(*again, *decoded));
    }
}

void embedding_values(std::string_view text) {
    // Raw float bits, 640 of them when the input says so (the half form).
    std::vector<float> values(text.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), text.data(), values.size() * 4);
    // When the first value is NaN (it differs from itself) or positive, the list is cut or padded
    // with 0.5f to kHalfEmbeddingDims, which drives the half form on a large share of inputs.
    if (!values.empty() && (values[0] != values[0] || values[0] > 0)) values.resize(crypto::kHalfEmbeddingDims, 0.5f);
    auto encoded = crypto::encode_embedding_canonical(values);
    fuzz::check_result(encoded);
    if (!encoded) return;
    auto back = crypto::decode_embedding_universal(*encoded);
    KC_FUZZ_CHECK(back && back->size() == values.size(), *encoded);
    // The decoded length must always match. Bits must match except in the half form.
    if (values.size() != crypto::kHalfEmbeddingDims) KC_FUZZ_CHECK(same_bits(*back, values));
}

void bundle(std::string_view text) {
    auto b = crypto::parse_bundle_v1(text);
    fuzz::check_result(b);
    if (!b) return;
    // A valid bundle writes back to a bundle that reads to the same text.
    auto written = crypto::bundle_to_json(*b);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    auto reread = crypto::parse_bundle_v1(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    auto rewritten = crypto::bundle_to_json(*reread);
    KC_FUZZ_CHECK(rewritten && *rewritten == *written, *written);
}

void envelope(std::string_view text) {
    // The input is tried as a sealed text under the fixed key, and anything that opens must be
    // UTF-8. The byte-level open is only checked for a well-formed result.
    auto plain = crypto::decrypt(text, kKey);
    fuzz::check_result(plain);
    if (plain) KC_FUZZ_CHECK(fuzz::is_utf8(*plain));
    auto opened = crypto::open(as_bytes(text), kKey);
    fuzz::check_result(opened);
    if (!fuzz::is_utf8(text)) return;
    // Only UTF-8 text is sealed, and opening the seal must give back exactly that text.
    auto sealed = crypto::encrypt(text, kKey);
    KC_FUZZ_CHECK(sealed.has_value());
    auto back = crypto::decrypt(*sealed, kKey);
    KC_FUZZ_CHECK(back && *back == text);
}

void phrase(std::string_view text) {
    if (!fuzz::is_utf8(text)) return;
    std::string_view trimmed = trim_white_space(text);
    auto strict = crypto::validate_mnemonic_strict(trimmed);
    fuzz::check_result(strict);
    // The strict validator gets trimmed text, and any rejection must be of kind InvalidMnemonic.
    if (!strict) KC_FUZZ_CHECK(strict.error().kind == ErrorKind::InvalidMnemonic);
    // Only phrases of list words reach the slow seed derivation.
    if (split_white_space(trimmed).size() == 12) {
        // The lenient derivation runs only on 12-word phrases and gets the untrimmed text.
        // Whatever the strict validator accepts, it must accept too.
        auto lenient = crypto::derive_keys_from_mnemonic_lenient(text);
        fuzz::check_result(lenient);
        if (strict) KC_FUZZ_CHECK(lenient.has_value());
    }
}

void text_hashes(std::string_view text) {
    if (!fuzz::is_utf8(text)) return;
    std::string n = crypto::normalize_text(text);
    KC_FUZZ_CHECK(fuzz::is_utf8(n));
    // Normalised text must already be trimmed: trimming it removes nothing.
    KC_FUZZ_CHECK(trim_white_space(n).size() == n.size());
    std::string fp = crypto::generate_content_fingerprint(text, kKey);
    // The keyed fingerprint and each blind index are always 64 characters long.
    KC_FUZZ_CHECK(fp.size() == 64);
    for (const std::string& h : crypto::generate_blind_indices(text)) KC_FUZZ_CHECK(h.size() == 64);
}

void addresses(std::string_view text) {
    auto eip55 = crypto::to_eip55_checksum(text);
    fuzz::check_result(eip55);
    if (eip55) {
        // A checksummed address is 42 characters long. It must pass the checksum requirement, and
        // checksumming it again must give an address equal to it ignoring case.
        KC_FUZZ_CHECK(eip55->size() == 42);
        KC_FUZZ_CHECK(crypto::require_eip55_checksum(*eip55, "address").has_value(), *eip55);
        KC_FUZZ_CHECK(crypto::addresses_equal_ignoring_case(*eip55, crypto::to_eip55_checksum(*eip55).value()));
    }
    fuzz::check_result(crypto::require_valid_address(text, "smart_account"));
    fuzz::check_result(crypto::require_bounded_provisioned_by(text));
    auto key = crypto::parse_hex32(text);
    fuzz::check_result(key);
    // A hex key that parses must be exactly what to_hex writes back, so the reader may accept no
    // other spelling of the same bytes.
    if (key) KC_FUZZ_CHECK(to_hex(*key) == text);
}

// Hashers are costly to build; a few small shapes are built once.
const crypto::LshHasher& hasher_for(std::size_t dims) {
    // There is one slot per dimension count, so callers must pass fewer than 9 dims. Each hasher
    // is built once per process with three tables and is kept across inputs.
    static std::array<std::unique_ptr<crypto::LshHasher>, 9> cache;
    auto& slot = cache[dims];
    if (!slot) slot = std::make_unique<crypto::LshHasher>(crypto::with_params(kKey, dims, 3, 7).value());
    return *slot;
}

void lsh(std::string_view text) {
    if (text.size() < 3) return;
    // Construction limits: the checks come before any allocation.
    auto u = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<std::uint8_t>(text[i])); };
    // dims is byte 0 shifted left by byte 1 mod 24, and tables is byte 2 mod 5. For bytes 200, 30,
    // 7: dims = 200 << 6 = 12800 and tables = 2, so values = 128000.
    std::uint64_t dims = u(0) << (u(1) % 24), tables = u(2) % 5;
    const std::uint64_t values = dims * tables * 5;
    // Sizes above 4096 but within kLshMaxValues are skipped, so no large hasher is ever built.
    // Sizes over the limit must be refused.
    if (values <= 4096 || values > crypto::kLshMaxValues) {
        // The key is at most 20 bytes taken after the three selector bytes, and substr shortens it
        // when the input is shorter.
        auto h = crypto::with_params(as_bytes(text.substr(3, 20)), dims, tables, 5);
        fuzz::check_result(h);
        if (!h) KC_FUZZ_CHECK(h.error().kind == ErrorKind::Lsh);
        if (values > crypto::kLshMaxValues) KC_FUZZ_CHECK(!h.has_value());
    }
    // Hashing: any doubles (NaN, infinities, subnormals), right or wrong length.
    std::string_view rest = text.substr(3);
    // Each 8 bytes become one double and trailing bytes are dropped.
    std::vector<double> embedding(rest.size() / 8);
    if (!embedding.empty()) std::memcpy(embedding.data(), rest.data(), embedding.size() * 8);
    // The cached dims run from 1 to 8, with a remainder of 0 mapped to 1, so byte 18 gives 1 and
    // byte 13 gives 4.
    const crypto::LshHasher& h = hasher_for(u(0) % 9 == 0 ? 1 : u(0) % 9);
    auto hashes = crypto::hash(h, std::span<const double>(embedding));
    fuzz::check_result(hashes);
    if (hashes) {
        KC_FUZZ_CHECK(hashes->size() == 3);
        for (const std::string& s : *hashes) KC_FUZZ_CHECK(s.size() == 64);
    } else {
        // Hashing may fail only when the embedding's length differs from the hasher's dims.
        KC_FUZZ_CHECK(embedding.size() != h.dims());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    // The first byte modulo 8 picks the operation.
    switch (op % 8) {
        case 0: embedding_payload(text); break;
        case 1: embedding_values(text); break;
        case 2: bundle(text); break;
        case 3: envelope(text); break;
        case 4: phrase(text); break;
        case 5: text_hashes(text); break;
        case 6: addresses(text); break;
        case 7: lsh(text); break;
    }
    return 0;
}
