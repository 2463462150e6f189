/*
 * Turns a recovery phrase into its BIP-39 seed and then into vault keys, an LSH seed and labelled
 * HKDF byte streams. The strict path trims the phrase, checks word count, list membership and
 * checksum on its NFKD form, then runs PBKDF2 over the trimmed text as written.
 * derive_keys_from_seed is shared by the strict and lenient paths: it takes the seed's first 32
 * bytes as the HKDF salt and expands one key per label. Seeds and intermediate key copies are
 * wiped once they have been used.
 */
#include "crypto/keys.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "crypto/sha256_lanes.hpp"
#include "crypto/wordlist.hpp"
#include "frame/unicode.hpp"

namespace kc::crypto {
namespace {

constexpr std::string_view kAuthLabel = "kelvane-auth-key-v1";
constexpr std::string_view kEncryptionLabel = "kelvane-encryption-key-v1";
constexpr std::string_view kDedupLabel = "brisquel-dedup-v1";
constexpr std::string_view kLshSeedLabel = "brisquel-lsh-seed-v1";
// One HKDF-SHA256 expand yields at most 255 blocks of 32 bytes, so each labelled stream block
// holds up to 8160 bytes.
constexpr std::size_t kHkdfBlock = 255 * 32;

Error bip39_error(std::string_view detail) { return Error::invalid_mnemonic(cat("invalid BIP-39 mnemonic: ", detail)); }

// Fills one 32-byte key, using the label as the HKDF info, and reports a failure as a Crypto
// error.
Result<Key32> hkdf32(ByteView salt, ByteView ikm, std::string_view label) {
    Key32 out{};
    auto r = hkdf_sha256(out, salt, ikm, as_bytes(label));
    if (!r) return fail(Error::crypto(cat("HKDF expand failed: ", r.error())));
    return out;
}

}  // namespace

DerivedKeys::~DerivedKeys() {
    wipe(auth_key.data(), auth_key.size());
    wipe(encryption_key.data(), encryption_key.size());
    wipe(dedup_key.data(), dedup_key.size());
    wipe(salt.data(), salt.size());
}

Seed pbkdf2_seed(std::string_view trimmed_phrase) {
    Seed seed{};
    pbkdf2_sha512(seed, as_bytes(trimmed_phrase), as_bytes("mnemonic"), 2048);
    return seed;
}

Result<Unit> validate_mnemonic_strict(std::string_view trimmed_phrase) {
    // Validation sees the NFKD form (so compatibility characters such as
    // full-width letters match list words); the seed never does. The word
    // count of that form is known without normalising, so text that cannot
    // be a phrase is refused before the costly step, with the same message.
    auto count_error = [](std::size_t n) {
        return bip39_error(
            cat("mnemonic has an invalid word count: ", n, ". Word count must be 12, 15, 18, 21, or 24"));
    };
    auto valid_count = [](std::size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; };
    // For example, an 11-word text is refused here before any NFKD work is done.
    if (const std::size_t n = nfkd_word_count(trimmed_phrase); !valid_count(n)) return fail(count_error(n));
    // The normalised phrase, its bits and its entropy are the secret itself:
    // cleared on every way out.
    std::string normalized = nfkd(trimmed_phrase);
    std::array<bool, 24 * 11> bits{};  // 11 per word: entropy bits, then n/3 checksum bits
    std::array<std::uint8_t, 32> entropy{};
    auto done = [&](Result<Unit> r) {
        wipe(normalized.data(), normalized.size());
        wipe(bits.data(), bits.size());
        wipe(entropy.data(), entropy.size());
        return r;
    };
    std::vector<std::string_view> words = split_white_space(normalized);
    const std::size_t n = words.size();
    // The count is checked again on the normalised text, because the word list used by the checks
    // below comes from that text.
    if (!valid_count(n)) return done(fail(count_error(n)));
    for (std::size_t i = 0; i < n; ++i) {
        auto index = bip39_index(words[i]);
        if (!index) return done(fail(bip39_error(cat("mnemonic contains an unknown word (word ", i, ")"))));
        // Stores the 11-bit list index most significant bit first; index 5 (00000000101) sets only
        // bits 8 and 10 of that word.
        for (int b = 0; b < 11; ++b) bits[i * 11 + b] = (*index >> (10 - b)) & 1;
    }
    // Each 3 words carry 4 entropy bytes: 12 words give 16 bytes and 4 checksum bits; 24 words
    // give 32 bytes and 8 checksum bits.
    const std::size_t entropy_bytes = n / 3 * 4;
    for (std::size_t i = 0; i < entropy_bytes; ++i)
        for (int b = 0; b < 8; ++b)
            if (bits[i * 8 + b]) entropy[i] |= static_cast<std::uint8_t>(1 << (7 - b));
    Digest32 check = sha256(ByteView(entropy.data(), entropy_bytes));
    for (std::size_t i = 0; i < entropy_bytes / 4; ++i) {
        // Checksum bit i is bit i of the SHA-256 of the entropy, read most significant bit first.
        // It must equal the bit that follows the 8*entropy_bytes entropy bits.
        bool expected = (check[i / 8] >> (7 - i % 8)) & 1;
        if (bits[8 * entropy_bytes + i] != expected)
            return done(fail(bip39_error("the mnemonic has an invalid checksum")));
    }
    wipe(check.data(), check.size());
    return done(Unit{});
}

Result<Seed> strict_seed(std::string_view phrase) {
    std::string_view trimmed = trim_white_space(phrase);
    if (auto ok = validate_mnemonic_strict(trimmed); !ok) return fail(ok.error());
    // The seed comes from the trimmed text, not from its NFKD form, so only validation sees
    // compatibility characters mapped.
    return pbkdf2_seed(trimmed);
}

Result<DerivedKeys> derive_keys_from_seed(const Seed& seed) {
    DerivedKeys keys;
    // The salt is the seed's first 32 bytes, while the HKDF input keying material is the full
    // 64-byte seed.
    std::copy_n(seed.begin(), 32, keys.salt.begin());
    auto auth = hkdf32(keys.salt, seed, kAuthLabel);
    if (!auth) return fail(auth.error());
    auto enc = hkdf32(keys.salt, seed, kEncryptionLabel);
    if (!enc) return fail(enc.error());
    auto dedup = hkdf32(keys.salt, seed, kDedupLabel);
    if (!dedup) return fail(dedup.error());
    keys.auth_key = *auth;
    keys.encryption_key = *enc;
    keys.dedup_key = *dedup;
    // The keys now live in DerivedKeys, whose destructor clears them, so the local results are
    // cleared here.
    wipe(auth->data(), auth->size());
    wipe(enc->data(), enc->size());
    wipe(dedup->data(), dedup->size());
    return keys;
}

Result<DerivedKeys> derive_keys_from_mnemonic(std::string_view phrase) {
    auto seed = strict_seed(phrase);
    if (!seed) return fail(seed.error());
    auto keys = derive_keys_from_seed(*seed);
    wipe(seed->data(), seed->size());
    return keys;
}

Result<DerivedKeys> derive_keys_from_mnemonic_lenient(std::string_view phrase) {
    std::string_view trimmed = trim_white_space(phrase);
    // Counted before the words are kept: a long text of many words is
    // refused without a list of them.
    if (const std::size_t n = count_white_space_words(trimmed); n != 12 && n != 24)
        return fail(Error::invalid_mnemonic(cat("expected 12 or 24 words, got ", n)));
    for (std::string_view w : split_white_space(trimmed))
        if (!bip39_index(w)) return fail(Error::invalid_mnemonic(cat("word '", w, "' not in BIP-39 English wordlist")));
    // This path applies no NFKD and no checksum check, so any 12 or 24 list words yield keys.
    Seed seed = pbkdf2_seed(trimmed);
    auto keys = derive_keys_from_seed(seed);
    wipe(seed.data(), seed.size());
    return keys;
}

Result<Key32> derive_lsh_seed(std::string_view phrase, ByteView salt) {
    auto seed = strict_seed(phrase);
    if (!seed) return fail(seed.error());
    auto out = hkdf32(salt, *seed, kLshSeedLabel);
    wipe(seed->data(), seed->size());
    return out;
}

Result<Unit> derive_random_bytes_into(std::span<std::uint8_t> out, ByteView ikm, std::string_view label) {
    // Blocks of kHkdfBlock bytes, block b from the info label_block_b; they
    // share the extract step and expand side by side.
    static_assert(kHkdfBlock == 255 * 32);
    const LabelledStreamJob stream{label, out};
    // The whole output is requested as a single job. Nothing here reports an error, so success is
    // returned.
    derive_labelled_streams(ikm, std::span<const LabelledStreamJob>(&stream, 1));
    return Unit{};
}

Result<Bytes> derive_random_bytes(ByteView ikm, std::string_view label, std::size_t length) {
    Bytes out(length);
    if (auto r = derive_random_bytes_into(out, ikm, label); !r) return fail(r.error());
    return out;
}

// Returns the SHA-256 of the bytes in lower-case hex; the input length is not checked.
std::string compute_auth_key_hash(ByteView auth_key) { return sha256_hex(auth_key); }

}  // namespace kc::crypto
