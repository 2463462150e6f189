// The hash, MAC and key-derivation primitives against published vectors:
// HMAC-SHA-256/512 from RFC 4231 (keys shorter and longer than a block),
// HKDF-SHA-256 from RFC 5869 (several output blocks, empty salt and info,
// on every SHA-256 code path),
// and PBKDF2-HMAC-SHA-512 (values from Python's hashlib.pbkdf2_hmac, which
// runs OpenSSL's implementation: one output block and several).
#include <string>
#include <string_view>

#include "check.hpp"
#include "streams.hpp"
#include "crypto/primitives.hpp"
#include "frame/text.hpp"

using namespace kc;
using namespace kc::crypto;
using kc::test::with_every_sha_path;

namespace {

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Bytes first, first + 1 and so on, wrapping past 0xff; counting(0xf0, 10) gives f0 to f9.
Bytes counting(std::uint8_t first, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Derives n bytes into a fresh buffer and returns them in hex; a failed derivation also counts as
// a failed check.
std::string hkdf_hex(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t n) {
    Bytes out(n);
    auto r = hkdf_sha256(out, salt, ikm, info);
    CHECK(r.has_value());
    return to_hex(out);
}

// Fills n bytes from the password and salt with the given iteration count and returns them in hex.
std::string pbkdf2_hex(std::string_view password, std::string_view salt, unsigned iterations, std::size_t n) {
    Bytes out(n);
    pbkdf2_sha512(out, as_bytes(password), as_bytes(salt), iterations);
    return to_hex(out);
}

}  // namespace

// Six cases: four keys shorter than either block and two keys of 131 bytes, the last with data
// longer than a block.
KC_TEST(hmac_matches_rfc_4231) {
    struct Case {
        Bytes key, data;
        const char* sha256;
        const char* sha512;
    };
    // 131 bytes exceed both the 64-byte SHA-256 block and the 128-byte SHA-512 block, so both MACs
    // hash the key before use.
    const Bytes long_key = repeat(0xaa, 131);  // longer than either block: hashed first
    const Case cases[] = {
        {repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {counting(0x01, 25), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {long_key, text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {long_key,
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
              "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    // Each key and data pair is checked under both hash sizes, against the hex texts listed with
    // it.
    for (const Case& c : cases) {
        CHECK(to_hex(hmac_sha256(c.key, c.data)) == c.sha256);
        CHECK(to_hex(hmac_sha512(c.key, c.data)) == c.sha512);
    }
}

KC_TEST(hkdf_matches_rfc_5869) {
    // On every SHA-256 path: the expand step is the bulk code's.
    with_every_sha_path([] {
        // 42 bytes are one full 32-byte block and 10 bytes of a second.
        CHECK(hkdf_hex(counting(0x00, 13), repeat(0x0b, 22), counting(0xf0, 10), 42) ==
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        // Salt, key material and info of 80 bytes each, longer than a block, and 82 bytes of
        // output: two full blocks and 18 bytes of a third.
        CHECK(hkdf_hex(counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80), 82) ==
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
              "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
        // An empty salt stands for 32 zero bytes.
        const std::string empty_salt = "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
        CHECK(hkdf_hex({}, repeat(0x0b, 22), {}, 42) == empty_salt);
        // An explicit salt of 32 zero bytes must give the same 42 bytes as the empty salt.
        CHECK(hkdf_hex(repeat(0x00, 32), repeat(0x0b, 22), {}, 42) == empty_salt);
        // A prefix of a longer output is the shorter output.
        CHECK(hkdf_hex({}, repeat(0x0b, 22), {}, 7) == empty_salt.substr(0, 14));
    });
}

KC_TEST(hkdf_output_length_bounds) {
    // 255 blocks of 32 bytes, 8160 bytes in all, is the longest output accepted.
    Bytes most(255 * 32);
    CHECK(hkdf_sha256(most, {}, repeat(1, 32), {}).has_value());
    // One byte more is refused with an error message instead of a result.
    Bytes too_long(255 * 32 + 1);
    auto r = hkdf_sha256(too_long, {}, repeat(1, 32), {});
    CHECK(!r.has_value() && r.error() == "invalid output length");
    Bytes none;
    // A zero-length output is accepted.
    CHECK(hkdf_sha256(none, {}, repeat(1, 32), {}).has_value());
}

// Each case fixes password, salt, iteration count and output length; iteration counts of 1, 2 and
// 4096 are all covered.
KC_TEST(pbkdf2_sha512_matches_hashlib) {
    struct Case {
        std::string password;
        const char* salt;
        unsigned iterations;
        std::size_t length;
        const char* expected;
    };
    const Case cases[] = {
        {"password", "salt", 1, 64,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1d"
         "a55e63f73b60a57fce"},
        {"password", "salt", 2, 64,
         "e1d9c16aa681708a45f5c7c4e215ceb66e011a2e9f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a606"
         "8e04112754f27ccf4e"},
        {"password", "salt", 4096, 64,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532e0"
         "39b742a239434af2d5"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 64,
         "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd8"
         "2bd4daea9724a3d3b8"},
        // A password longer than the block (hashed first) and three output blocks, the last cut.
        {std::string(200, 'x'), "salt", 3, 150,
         "7e06f7557aae6057f38260ec33f67b9675bebccb8b17931386629a07d32149d2378b0cb294a152173818b94281c3db47d169e538b02deb"
         "3f2457884f1a3e04d9bb1483b5d4b099a9cd7dc62ecd1571c5202ef332fa3d60725bf6bff97d4906385f8c0cbeba65e74a0da32082baf6"
         "6ab7a80eb3d186d0f3e9f6b8b9159dc483c933de63f8ea2e5b9a055ab21044f28d9077ee5667f85c"},
    };
    // Each output is compared as hex; the 150-byte case spans 64 + 64 + 22 bytes of three SHA-512
    // blocks.
    for (const Case& c : cases) CHECK(pbkdf2_hex(c.password, c.salt, c.iterations, c.length) == c.expected);
}
