// Storage payloads: the lenient fact reader and the protobuf encoder, the
// strict PreparedFact readers with the calldata builders, the user
// operation reader with its hash, and the hex rules of the chain fields.
#include <array>
#include <vector>

#include "contract.hpp"
#include "crypto/keys.hpp"
#include "store/calldata.hpp"
#include "store/prepared_fact.hpp"
#include "store/protobuf.hpp"
#include "store/userop.hpp"

using namespace kc;

namespace {

// The lenient reader and the JSON encoder must accept the same texts. Encoding the payload that
// was read must give the encoder's bytes.
void fact_protobuf(std::string_view text) {
    auto payload = store::fact_payload_from_json(text);
    auto bytes = store::encode_fact_protobuf_json(text);
    fuzz::check_result(payload);
    fuzz::check_result(bytes);
    KC_FUZZ_CHECK(payload.has_value() == bytes.has_value());
    if (payload) KC_FUZZ_CHECK(store::encode_fact_protobuf(*payload) == *bytes);
}

void prepared_fact(std::string_view text) {
    auto fact = store::parse_prepared_fact(text);
    fuzz::check_result(fact);
    if (!fact) return;
    // A read fact writes back to JSON that reads to the same fact.
    auto written = store::to_json(*fact);
    KC_FUZZ_CHECK(written.has_value());
    fuzz::check_json(*written);
    auto reread = store::parse_prepared_fact(*written);
    KC_FUZZ_CHECK(reread.has_value(), *written);
    KC_FUZZ_CHECK(store::to_json(*reread).value() == *written, *written);
    auto call = store::build_single_calldata(*fact);
    KC_FUZZ_CHECK(call.has_value());
    // The calldata length is 4 + 128 bytes plus the protobuf padded up to a multiple of 32. A
    // 33-byte protobuf gives 4 + 128 + 64 = 196.
    KC_FUZZ_CHECK(call->size() == 4 + 128 + (fact->protobuf_bytes.size() + 31) / 32 * 32);
}

void prepared_fact_array(std::string_view text) {
    auto facts = store::parse_prepared_fact_array(text);
    fuzz::check_result(facts);
    if (!facts) return;
    auto call = store::build_batch_calldata(*facts);
    fuzz::check_result(call);
    // Batch calldata is built exactly when the list is non-empty and no longer than
    // max_batch_size.
    KC_FUZZ_CHECK(call.has_value() == (!facts->empty() && facts->size() <= store::max_batch_size));
}

void userop(std::string_view text) {
    // The last 40 bytes, when present, are the entrypoint text and chain.
    std::string_view entrypoint = text.size() > 48 ? text.substr(text.size() - 48, 40) : std::string_view{};
    // The chain is the last byte repeated over five bytes, so 0x02 gives 0x0202020202. Texts of 8
    // bytes or fewer use chain 1.
    std::uint64_t chain = text.size() > 8 ? static_cast<std::uint8_t>(text[text.size() - 1]) * 0x0101010101ull : 1;
    auto op = store::parse_userop_json(text);
    fuzz::check_result(op);
    if (!op) return;
    auto h = store::hash_userop(*op, entrypoint, chain);
    fuzz::check_result(h);
}

void hex_fields(std::string_view text) {
    (void)store::parse_hex_u128(text);
    (void)store::read_nonce_word(text);
    Bytes b = store::read_hex_bytes_lenient(text);
    // Lenient hex reading yields at most one byte per two characters.
    KC_FUZZ_CHECK(b.size() <= text.size() / 2);
    auto addr = store::parse_data_edge_address(text);
    fuzz::check_result(addr);
    // An accepted address must be 40 or 42 characters long.
    if (addr) KC_FUZZ_CHECK(text.size() == 40 || text.size() == 42);
    auto call = store::encode_single_call_to(as_bytes(text), store::default_data_edge_address);
    // Encoding a call to the default address must succeed for any byte payload.
    KC_FUZZ_CHECK(call.has_value());
}

void signing(std::string_view text) {
    if (text.size() < 64) return;
    store::Hash32 hash{};
    crypto::Key32 key{};
    // The first 32 bytes become the hash and the next 32 bytes the key.
    std::copy_n(text.begin(), 32, hash.begin());
    std::copy_n(text.begin() + 32, 32, key.begin());
    auto sig = store::sign_userop(hash, key);
    fuzz::check_result(sig);
    // The byte at index 64 of a produced signature must be 27 or 28.
    if (sig) KC_FUZZ_CHECK((*sig)[64] == 27 || (*sig)[64] == 28);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [op, text] = fuzz::split(data, size);
    switch (op % 6) {
        case 0: fact_protobuf(text); break;
        case 1: prepared_fact(text); break;
        case 2: prepared_fact_array(text); break;
        case 3: userop(text); break;
        case 4: hex_fields(text); break;
        case 5: signing(text); break;
    }
    return 0;
}
