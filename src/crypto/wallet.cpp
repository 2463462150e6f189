/*
 * Derives an Ethereum account from a BIP-39 seed. HMAC-SHA512 keyed with "Bitcoin seed" gives the
 * master secret and chain code, and five BIP-32 private child steps along kPath then replace that
 * key in place. The final secret yields the uncompressed public key, and the address is taken from
 * that. derive_eoa first gets a strictly checked seed from the phrase. Every intermediate secret
 * (HMAC outputs, serialised child data, tweak, seed) is wiped after use.
 */
#include "crypto/wallet.hpp"

#include <algorithm>

#include "crypto/ec.hpp"
#include "crypto/primitives.hpp"
#include "frame/json_writer.hpp"

namespace kc::crypto {
namespace {

constexpr std::uint32_t kHardened = 0x80000000u;
// m/44'/60'/0'/0/0: purpose, coin type (Ether), account, external chain, index.
constexpr std::array<std::uint32_t, 5> kPath = {44 | kHardened, 60 | kHardened, 0 | kHardened, 0, 0};

// An extended private key; wiped when it goes out of scope.
struct ExtendedKey {
    Key32 secret{};
    Key32 chain_code{};
    ~ExtendedKey() {
        wipe(secret.data(), secret.size());
        wipe(chain_code.data(), chain_code.size());
    }
};

// BIP-32 splits the 64-byte HMAC output: the first 32 bytes become the secret and the last 32 the
// chain code.
void split(const Digest64& i, ExtendedKey& out) {
    std::copy_n(i.begin(), 32, out.secret.begin());
    std::copy_n(i.begin() + 32, 32, out.chain_code.begin());
}

// One BIP-32 private child step, in place.
std::expected<void, std::string> derive_child(ExtendedKey& key, std::uint32_t index) {
    // 33 key bytes followed by 4 index bytes. In a hardened step byte 0 keeps its zero from
    // value-initialisation. In a normal step the compressed public key fills bytes 0 to 32.
    std::array<std::uint8_t, 37> data{};
    if (index & kHardened) {
        // 0x00 | ser256(k) | ser32(i)
        std::copy(key.secret.begin(), key.secret.end(), data.begin() + 1);
    } else {
        // serP(point(k)) | ser32(i)
        auto pub = ec::pubkey_compressed(key.secret);
        if (!pub) return std::unexpected(std::move(pub.error()));
        std::copy(pub->begin(), pub->end(), data.begin());
    }
    // Big-endian ser32 into bytes 33 to 36. For example, 44 | kHardened = 0x8000002C gives 80 00
    // 00 2C.
    for (int b = 0; b < 4; ++b) data[33 + b] = static_cast<std::uint8_t>(index >> (24 - 8 * b));
    Digest64 i = hmac_sha512(key.chain_code, data);
    wipe(data.data(), data.size());
    Key32 tweak{};
    std::copy_n(i.begin(), 32, tweak.begin());
    // The chain code is replaced whatever the tweak result, and that result, failure included, is
    // what the step returns.
    auto added = ec::seckey_tweak_add(key.secret, tweak);
    std::copy_n(i.begin() + 32, 32, key.chain_code.begin());
    wipe(tweak.data(), tweak.size());
    wipe(i.data(), i.size());
    return added;
}

}  // namespace

EthWallet::~EthWallet() { wipe(private_key.data(), private_key.size()); }

Result<EthWallet> derive_eoa_from_seed(const Seed& seed) {
    // Its destructor wipes the secret and chain code on every return path below.
    ExtendedKey key;
    {
        Digest64 master = hmac_sha512(as_bytes("Bitcoin seed"), seed);
        split(master, key);
        wipe(master.data(), master.size());
    }
    if (!ec::seckey_valid(key.secret))
        return fail(Error::crypto(cat("BIP-32 master key failed: ", "master secret is zero or not below the group order")));
    for (std::uint32_t index : kPath) {
        if (auto step = derive_child(key, index); !step)
            return fail(Error::crypto(cat("BIP-44 derivation failed: ", step.error())));
    }
    auto pub = ec::pubkey_uncompressed(key.secret);
    if (!pub) return fail(Error::crypto(cat("Invalid private key: ", pub.error())));
    EthWallet wallet;
    // The wallet holds its own copy, wiped by ~EthWallet. `key` is wiped when it leaves scope.
    wallet.private_key = key.secret;
    wallet.address = ec::address_of_pubkey(*pub);
    return wallet;
}

Result<EthWallet> derive_eoa(std::string_view phrase) {
    auto seed = strict_seed(phrase);
    if (!seed) return fail(seed.error());
    auto wallet = derive_eoa_from_seed(*seed);
    // The seed is wiped whether or not derivation succeeded.
    wipe(seed->data(), seed->size());
    return wallet;
}

std::expected<std::string, std::string> to_json(const EthWallet& wallet) {
    json::Writer w;
    w.begin_object()
        .key("private_key")
        .string(to_hex(wallet.private_key))
        .key("address")
        .string(wallet.address)
        .end_object();
    return std::move(w).finish();
}

}  // namespace kc::crypto
