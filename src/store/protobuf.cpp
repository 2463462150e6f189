/*
 * Serializes fact records and tombstones into fixed-order protobuf bytes, from either a
 * FactPayload or lenient JSON text. Both fact routes fill a FactView of string views and share
 * encode_fact, so the wire layout is written in one place. The JSON route parses into a
 * json::Document, collects known members into LenientFact, and then maps them to defaults through
 * view_of. The Document must outlive every view taken from it, so each JSON entry point keeps its
 * Document local until encoding or copying is done.
 */
#include "store/protobuf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "frame/json_reader.hpp"

namespace kc::store {

namespace {

// Each tag byte is field number << 3 | wire type, so field 1 with wire type 2 (length-delimited)
// gives 0x0A.
constexpr std::uint8_t tag_id = 0x0A;
constexpr std::uint8_t tag_timestamp = 0x12;
constexpr std::uint8_t tag_owner = 0x1A;
constexpr std::uint8_t tag_blob = 0x22;
constexpr std::uint8_t tag_blind_index = 0x2A;
// Field 6 with wire type 1, a fixed 64-bit value, gives 0x31.
constexpr std::uint8_t tag_decay = 0x31;
// Fields 7 and 8 use wire type 0 (varint).
constexpr std::uint8_t tag_active = 0x38;
constexpr std::uint8_t tag_version = 0x40;
constexpr std::uint8_t tag_content_fp = 0x52;
constexpr std::uint8_t tag_embedding = 0x6A;

constexpr std::size_t fact_initial_capacity = 512;
constexpr std::size_t tombstone_initial_capacity = 128;

// Writes base-128 groups, lowest first, with the high bit set on every byte but the last. For
// example, 300 becomes 0xAC 0x02: the low seven bits 0x2C with 0x80 set, then 300 >> 7 = 2.
void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_raw(Bytes& out, std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out.insert(out.end(), p, p + s.size());
}

// Every text field goes through here: an empty text writes nothing at all.
void write_string(Bytes& out, std::uint8_t tag, std::string_view s) {
    if (s.empty()) return;
    out.push_back(tag);
    put_varint(out, s.size());
    put_raw(out, s);
}

// Writes the IEEE bits least significant byte first through shifts, so the output is the same on
// any host byte order; 0.0 gives eight zero bytes.
void write_double(Bytes& out, std::uint8_t tag, double v) {
    out.push_back(tag);
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void write_varint_field(Bytes& out, std::uint8_t tag, std::uint64_t v) {
    out.push_back(tag);
    put_varint(out, v);
}

// Field 4 straight from the hex text; rolled back (field left out) when the
// text has odd length or a non-hex character.
void write_blob_from_hex(Bytes& out, std::string_view hex) {
    if (hex.size() % 2 != 0) return;
    // The mark sits before the tag, so a rollback removes the tag and the length as well as the
    // partly decoded bytes. An empty hex text passes the parity check and writes tag 0x22 with
    // length 0.
    const std::size_t mark = out.size();
    const std::size_t n = hex.size() / 2;
    out.push_back(tag_blob);
    put_varint(out, n);
    const std::size_t start = out.size();
    // Resizing once and then writing through dst avoids a push_back per byte. dst is taken after
    // the resize, so reallocation cannot leave it dangling.
    out.resize(start + n);
    std::uint8_t* dst = out.data() + start;
    for (std::size_t i = 0; i < n; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        // For example, "0g" gives hi = 0 and lo < 0, so the whole field is dropped.
        if (hi < 0 || lo < 0) {
            out.resize(mark);
            return;
        }
        dst[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
}

// A caller's 0 becomes default_fact_version (3) on the wire; any other value passes through
// unchanged.
std::uint32_t effective_version(std::uint32_t v) { return v == 0 ? default_fact_version : v; }

// The fact fields as views, so the record and the JSON reader share one
// encoder without copying texts.
struct FactView {
    std::string_view id, timestamp, owner, blob_hex;
    double decay_score = 0.0;
    std::string_view content_fp;
    // Absent and present-but-empty are kept apart here, but write_string still writes nothing for
    // an empty embedding.
    std::optional<std::string_view> embedding;
    std::uint32_t version = 0;
};

// `each_index(emit)` calls `emit(text)` for every blind index in order.
template <class EachIndex>
Bytes encode_fact(const FactView& f, std::size_t index_bytes_hint, EachIndex&& each_index) {
    Bytes out;
    // The 48 extra bytes cover the tag bytes, length varints and fixed-size fields. The reserve is
    // never below fact_initial_capacity, so small facts do not regrow.
    std::size_t estimate = f.id.size() + f.timestamp.size() + f.owner.size() + f.blob_hex.size() / 2 +
                           f.content_fp.size() + (f.embedding ? f.embedding->size() : 0) + index_bytes_hint + 48;
    out.reserve(std::max(fact_initial_capacity, estimate));
    // The calls below follow ascending field numbers; this order is the byte layout, so reordering
    // them changes every encoded fact.
    write_string(out, tag_id, f.id);
    write_string(out, tag_timestamp, f.timestamp);
    write_string(out, tag_owner, f.owner);
    write_blob_from_hex(out, f.blob_hex);
    // Each index becomes its own field 5 entry in the order given, and empty ones are skipped.
    each_index([&](std::string_view s) { write_string(out, tag_blind_index, s); });
    write_double(out, tag_decay, f.decay_score);
    // A fact is always written as active (1); only the tombstone writes 0.
    write_varint_field(out, tag_active, 1);
    write_varint_field(out, tag_version, effective_version(f.version));
    write_string(out, tag_content_fp, f.content_fp);
    if (f.embedding) write_string(out, tag_embedding, *f.embedding);
    return out;
}

// The members the lenient reader knows, in one pass over the object; the
// last occurrence of a repeated key wins.
struct LenientFact {
    std::optional<json::Element> id, timestamp, owner, blob_hex, blind_indices, decay_score, source, content_fp,
        agent_id, embedding, version;
};

Result<LenientFact> read_lenient(json::Document& doc, std::string_view text) {
    // The parsed elements point into doc, so the caller's Document must stay alive while the
    // returned elements are used.
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(std::move(root.error())));
    // This type check lets the object be taken with value_unsafe below.
    if (root->type() != simdjson::dom::element_type::OBJECT) return fail(Error::parse("expected JSON object"));
    LenientFact f;
    json::Object obj = root->get_object().value_unsafe();
    for (auto field : obj) {
        std::string_view k = field.key;
        std::optional<json::Element>* slot = nullptr;
        if (k == "id") slot = &f.id;
        else if (k == "timestamp") slot = &f.timestamp;
        else if (k == "owner") slot = &f.owner;
        else if (k == "encrypted_blob_hex") slot = &f.blob_hex;
        else if (k == "blind_indices") slot = &f.blind_indices;
        else if (k == "decay_score") slot = &f.decay_score;
        else if (k == "source") slot = &f.source;
        else if (k == "content_fp") slot = &f.content_fp;
        else if (k == "agent_id") slot = &f.agent_id;
        else if (k == "encrypted_embedding") slot = &f.embedding;
        else if (k == "version") slot = &f.version;
        // Unknown keys leave slot null and are dropped. A repeated key overwrites the earlier
        // element.
        if (slot) *slot = field.value;
    }
    return f;
}

std::string_view text_or_empty(const std::optional<json::Element>& e) {
    if (!e) return {};
    // Missing values and values that are not strings both become an empty view.
    return json::string_of(*e).value_or(std::string_view());
}

// Non-negative integers keep their low 32 bits; anything else is the default.
std::uint32_t lenient_version(const std::optional<json::Element>& e) {
    if (!e) return default_fact_version;
    using simdjson::dom::element_type;
    // Values above the int64 range arrive as UINT64 and are cut to their low 32 bits, so
    // 4294967299 becomes 3. A JSON 0 stays 0 here and becomes 3 only when encoded.
    if (e->type() == element_type::UINT64) return static_cast<std::uint32_t>(e->get_uint64().value_unsafe());
    // A negative integer falls through to the default.
    if (auto v = json::integer_of(*e); v && *v >= 0) return static_cast<std::uint32_t>(*v);
    return default_fact_version;
}

FactView view_of(const LenientFact& f) {
    FactView v;
    v.id = text_or_empty(f.id);
    v.timestamp = text_or_empty(f.timestamp);
    v.owner = text_or_empty(f.owner);
    v.blob_hex = text_or_empty(f.blob_hex);
    // The default of 0.8 applies both when the key is missing and when its value is not a number.
    v.decay_score = f.decay_score ? json::number_of(*f.decay_score).value_or(0.8) : 0.8;
    v.content_fp = text_or_empty(f.content_fp);
    // A non-string embedding yields nullopt, so it counts as absent.
    if (f.embedding) v.embedding = json::string_of(*f.embedding);
    v.version = lenient_version(f.version);
    return v;
}

std::optional<json::Array> lenient_indices(const LenientFact& f) {
    // Any value that is not an array counts as having no indices.
    if (!f.blind_indices || f.blind_indices->type() != simdjson::dom::element_type::ARRAY) return std::nullopt;
    return f.blind_indices->get_array().value_unsafe();
}

}  // namespace

Bytes encode_fact_protobuf(const FactPayload& p) {
    FactView v;
    v.id = p.id;
    v.timestamp = p.timestamp;
    v.owner = p.owner;
    v.blob_hex = p.encrypted_blob_hex;
    v.decay_score = p.decay_score;
    v.content_fp = p.content_fp;
    if (p.encrypted_embedding) v.embedding = *p.encrypted_embedding;
    v.version = p.version;
    std::size_t index_bytes = 0;
    // Each index is given 3 bytes of overhead: one tag byte plus up to two length bytes, which
    // covers lengths below 16384.
    for (const auto& s : p.blind_indices) index_bytes += s.size() + 3;
    return encode_fact(v, index_bytes, [&](auto&& emit) {
        for (const auto& s : p.blind_indices) emit(s);
    });
}

Result<Bytes> encode_fact_protobuf_json(std::string_view json_text) {
    json::Document doc;
    // doc lives until encode_fact returns, because v and the index elements are views into it.
    auto f = read_lenient(doc, json_text);
    if (!f) return fail(std::move(f.error()));
    FactView v = view_of(*f);
    std::optional<json::Array> indices = lenient_indices(*f);
    // Room for typical indices (a 64-digit hash each), but never beyond the
    // text they come from: an array of numbers or nulls keeps nothing.
    const std::size_t hint = indices ? std::min(indices->size() * 67, json_text.size()) : 0;
    return encode_fact(v, hint, [&](auto&& emit) {
        // Elements that are not strings are skipped, as in fact_payload_from_json.
        if (!indices) return;
        for (auto e : *indices)
            if (auto s = json::string_of(e)) emit(*s);
    });
}

Result<FactPayload> fact_payload_from_json(std::string_view json_text) {
    json::Document doc;
    auto f = read_lenient(doc, json_text);
    if (!f) return fail(std::move(f.error()));
    FactView v = view_of(*f);
    FactPayload p;
    // Each view is copied into a std::string here, so the payload stays valid after doc is
    // destroyed.
    p.id = v.id;
    p.timestamp = v.timestamp;
    p.owner = v.owner;
    p.encrypted_blob_hex = v.blob_hex;
    if (auto indices = lenient_indices(*f))
        for (auto e : *indices)
            if (auto s = json::string_of(e)) p.blind_indices.emplace_back(*s);
    p.decay_score = v.decay_score;
    p.source = text_or_empty(f->source);
    p.content_fp = v.content_fp;
    p.agent_id = text_or_empty(f->agent_id);
    if (v.embedding) p.encrypted_embedding = std::string(*v.embedding);
    // The version is stored as read; a JSON 0 stays 0 in the record.
    p.version = v.version;
    return p;
}

Bytes encode_tombstone_protobuf(std::string_view fact_id, std::string_view owner, std::uint32_t version,
                                UtcTime now) {
    Bytes out;
    out.reserve(tombstone_initial_capacity);
    write_string(out, tag_id, fact_id);
    // The temporary text from format_rfc3339_utc lives until the end of this full expression,
    // which covers the copy into out.
    write_string(out, tag_timestamp, format_rfc3339_utc(now));
    write_string(out, tag_owner, owner);
    // Field 4 is written by hand as tag plus a zero length because write_string would drop an
    // empty text, while a tombstone always carries an empty blob.
    out.push_back(tag_blob);
    out.push_back(0x00);
    write_double(out, tag_decay, 0.0);
    // An active value of 0 is what separates a tombstone from a fact, which always writes 1.
    write_varint_field(out, tag_active, 0);
    write_varint_field(out, tag_version, effective_version(version));
    return out;
}

}  // namespace kc::store
