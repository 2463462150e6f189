// The layers of the store path that no Python function reaches directly:
// the tombstone with injected times, the record encoder, the
// PreparedFact JSON writer and the call selectors.
#include <cmath>
#include <cstring>
#include <string>

#include "check.hpp"
#include "store/calldata.hpp"
#include "store/prepared_fact.hpp"
#include "store/protobuf.hpp"

using namespace kc;

namespace {

Bytes bytes_of(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

std::string hex(const Bytes& b) { return to_hex(b); }

}  // namespace

KC_TEST(tombstone_bytes_with_injected_time) {
    // Each tag byte is field number times 8 plus wire type: 0x0A, 0x12 and 0x1A are fields 1 to 3
    // as length-delimited text, 0x22 is an empty field 4, 0x31 is field 6 as eight zero bytes,
    // 0x38 is field 7 as varint 0 and 0x40 is field 8 carrying the version 4.
    Bytes expected = bytes_of({0x0A, 3});
    append(expected, "f-1");
    // The injected 1735787045 s plus 123,000,000 ns must format to exactly this text, 29 bytes, so
    // its length fits the single length byte pushed next.
    std::string ts = "2025-01-02T03:04:05.123+00:00";
    expected.push_back(0x12);
    expected.push_back(static_cast<std::uint8_t>(ts.size()));
    append(expected, ts);
    expected.push_back(0x1A);
    expected.push_back(4);
    append(expected, "0xab");
    Bytes tail = bytes_of({0x22, 0x00, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0x00, 0x40, 0x04});
    expected.insert(expected.end(), tail.begin(), tail.end());
    CHECK_EQ(hex(store::encode_tombstone_protobuf("f-1", "0xab", 4, UtcTime{1735787045, 123'000'000})),
             hex(expected));
    // Version 0 is the default; empty texts write nothing.
    Bytes bare = store::encode_tombstone_protobuf("", "", 0, UtcTime{0, 0});
    // With an empty id and owner the first two fields vanish, so the record opens with the
    // timestamp tag; a version of 0 still ends it with the value 3, the same byte the fact encoder
    // writes for an unset version.
    CHECK_EQ(bare.front(), std::uint8_t{0x12});
    CHECK_EQ(bare.back(), std::uint8_t{0x03});
}

KC_TEST(fact_record_encoder) {
    store::FactPayload p;
    p.id = "i";
    p.owner = "o";
    p.encrypted_blob_hex = "0aFF";
    p.blind_indices = {"x", "", "yz"};
    p.decay_score = 1.0;
    p.source = "never on the wire";
    p.agent_id = "nor this";
    p.content_fp = "c";
    p.encrypted_embedding = "e";
    // Fields: 1 id, 3 owner, 4 the blob decoded from mixed-case hex, 5 once per non-empty blind
    // index (the empty one is skipped), 6 the score as a little-endian double (1.0 ends F0 3F), 7,
    // 8 the version, 10 content_fp and 13 the embedding; source and agent_id are never written.
    Bytes expected = bytes_of({0x0A, 1, 'i', 0x1A, 1, 'o', 0x22, 2, 0x0A, 0xFF, 0x2A, 1, 'x', 0x2A, 2, 'y', 'z',
                               0x31, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x38, 0x01, 0x40, 0x03, 0x52, 1, 'c', 0x6A, 1,
                               'e'});
    CHECK_EQ(hex(store::encode_fact_protobuf(p)), hex(expected));
    // An empty embedding drops field 13, and the blob spelled with a 0x prefix leaves no field 4
    // in the expected bytes.
    p.encrypted_embedding = std::string();
    // 300 takes two varint bytes: its low seven bits with the continuation bit give 0xAC, then 300
    // >> 7 = 2.
    p.version = 300;
    p.encrypted_blob_hex = "0x0a";
    Bytes second = bytes_of({0x0A, 1, 'i', 0x1A, 1, 'o', 0x2A, 1, 'x', 0x2A, 2, 'y', 'z', 0x31, 0, 0, 0, 0, 0, 0,
                             0xF0, 0x3F, 0x38, 0x01, 0x40, 0xAC, 0x02, 0x52, 1, 'c'});
    CHECK_EQ(hex(store::encode_fact_protobuf(p)), hex(second));
}

KC_TEST(lenient_reader_fills_the_record) {
    // Non-string blind indices are dropped (2 of 3 kept), a number agent_id becomes empty text,
    // null embedding becomes absent, a missing score becomes 0.8 and a negative version becomes
    // the default.
    auto p = store::fact_payload_from_json(
        R"({"id":"a","blind_indices":["x",1,"y"],"source":"s","agent_id":7,"encrypted_embedding":null,"version":-2})");
    CHECK(p.has_value());
    if (!p) return;
    CHECK_EQ(p->id, std::string("a"));
    CHECK_EQ(p->blind_indices.size(), std::size_t{2});
    CHECK_EQ(p->source, std::string("s"));
    CHECK_EQ(p->agent_id, std::string(""));
    CHECK(!p->encrypted_embedding.has_value());
    CHECK_EQ(p->decay_score, 0.8);
    CHECK_EQ(p->version, store::default_fact_version);
    auto bad = store::fact_payload_from_json("[1]");
    CHECK(!bad.has_value() && bad.error().message == "expected JSON object" && bad.error().kind == ErrorKind::Parse);
}

KC_TEST(prepared_fact_json_text) {
    store::PreparedFact f;
    f.fact_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    f.timestamp = "2025-01-02T03:04:05.678Z";
    f.owner = "0xAbC";
    f.encrypted_blob_hex = "00ff";
    f.blind_indices = {"aa", "b\"b"};
    f.decay_score = 0.7;
    f.source = "conversation";
    f.content_fp = "fp";
    f.agent_id = "agent/1";
    f.encrypted_embedding = "emb==";
    f.protobuf_bytes = bytes_of({0, 10, 255});
    // Keys come in a fixed order, the quote in a blind index is escaped and the bytes are written
    // as decimal numbers.
    auto text = store::to_json(f);
    CHECK(text.has_value());
    CHECK_EQ(*text, std::string(R"({"fact_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
                                R"("timestamp":"2025-01-02T03:04:05.678Z","owner":"0xAbC",)"
                                R"("encrypted_blob_hex":"00ff","blind_indices":["aa","b\"b"],)"
                                R"("decay_score":0.7,"source":"conversation","content_fp":"fp",)"
                                R"("agent_id":"agent/1","encrypted_embedding":"emb==","protobuf_bytes":[0,10,255]})"));

    // Absent embedding is null; integral and non-finite decay scores.
    f.encrypted_embedding.reset();
    // A whole-number score still carries .0, so the strict reader sees a number with a fraction.
    f.decay_score = 1.0;
    f.blind_indices.clear();
    f.protobuf_bytes.clear();
    auto second = store::to_json(f);
    CHECK(second.has_value());
    CHECK(second->find(R"("blind_indices":[],"decay_score":1.0,)") != std::string::npos);
    CHECK(second->find(R"("encrypted_embedding":null,"protobuf_bytes":[]})") != std::string::npos);
    f.decay_score = std::nan("");
    auto third = store::to_json(f);
    CHECK(third.has_value() && third->find(R"("decay_score":null,)") != std::string::npos);

    // The strict reader takes the writer's text back, but not a null score.
    f.decay_score = 0.25;
    f.protobuf_bytes = bytes_of({1, 2, 3});
    // The strict reader brings back the absent embedding as absent and the number array as bytes.
    auto round = store::parse_prepared_fact(*store::to_json(f));
    CHECK(round.has_value());
    if (round) {
        CHECK_EQ(round->fact_id, f.fact_id);
        CHECK_EQ(round->decay_score, 0.25);
        CHECK(!round->encrypted_embedding.has_value());
        CHECK_EQ(hex(round->protobuf_bytes), std::string("010203"));
    }
    // The null score the writer makes from NaN is refused, with a prefixed message.
    auto null_score = store::parse_prepared_fact(*third);
    CHECK(!null_score.has_value());
    if (!null_score) CHECK(null_score.error().message.starts_with("Invalid PreparedFact JSON: "));
}

KC_TEST(call_selectors) {
    CHECK_EQ(hex(Bytes(store::execute_selector().begin(), store::execute_selector().end())),
             std::string("b61d27f6"));
    CHECK_EQ(hex(Bytes(store::execute_batch_selector().begin(), store::execute_batch_selector().end())),
             std::string("47e1da2a"));
    CHECK(store::parse_data_edge_address(store::default_data_edge_address).has_value());
}
