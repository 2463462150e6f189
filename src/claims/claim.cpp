/*
 * Reads and writes compact claims, whose short keys map to fields of Claim, and derives stable ids
 * for entity names. collect_fields accepts either a JSON object keyed by claim_keys or an array
 * whose positions follow claim_keys; read_fields then checks each field in key order and converts
 * tokens to enums. parse_claim reports any failure as a parse error. parse_claim_or_legacy never
 * fails: it falls back to a default claim built from the raw text or from older key names.
 * write_claim emits the canonical key order and leaves out default values. deterministic_entity_id
 * hashes the normalised name so that spelling variants share one id.
 */
#include "claims/claim.hpp"

#include "crypto/primitives.hpp"
#include "frame/text.hpp"
#include "frame/unicode.hpp"

namespace kc::claims {

using simdjson::dom::element_type;

// Matching is exact and case-sensitive, and the result is the position in tokens. Callers cast
// that position to an enum, so each token table must list its tokens in the enum's order; for
// example, a value equal to tokens[2] yields 2. The error message lists every accepted token.
json::Read<std::size_t> read_token(json::Element e, std::string_view what,
                                   std::span<const std::string_view> tokens) {
    auto s = json::as_string(e, what);
    if (!s) return std::unexpected(std::move(s.error()));
    for (std::size_t k = 0; k < tokens.size(); ++k)
        if (tokens[k] == *s) return k;
    std::string msg = cat("invalid value for `", what, "`: unknown token `", *s, "`, expected one of ");
    for (std::size_t k = 0; k < tokens.size(); ++k) msg += cat(k ? ", `" : "`", tokens[k], "`");
    return json::read_error(std::move(msg));
}

// Only ASCII A to Z are lowered, and other bytes are kept as they are. For example, "  Pinned "
// becomes "pinned".
std::string lossy_token_text(std::string_view s) {
    std::string out(trim_white_space(s));
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

namespace {

// Keys in canonical order; also the positions of the array form.
constexpr std::array<std::string_view, 13> claim_keys = {"t",  "c",  "cf", "i",   "cc",  "sa", "sc",
                                                         "ea", "e",  "sup", "sby", "vf", "st"};
// Each enumerator is the index of its key in claim_keys and in Fields. For example, f[SA] is
// position 5, so reordering one list without the other would mix up fields.
enum Key : std::size_t { T, C, CF, I, CC, SA, SC, EA, E, SUP, SBY, VF, ST };

using Fields = std::array<std::optional<json::Element>, claim_keys.size()>;

// An array may be shorter than claim_keys, and its trailing fields stay absent. For example, a
// four-element array fills only t, c, cf and i, so read_fields then fails with "missing field
// `sa`". Element types are not checked here, and in the object form unknown keys are ignored.
json::Read<Fields> collect_fields(json::Element e) {
    Fields f;
    if (e.type() == element_type::ARRAY) {
        json::Array a = e.get_array().value_unsafe();
        std::size_t n = a.size();
        if (n > claim_keys.size())
            return json::read_error(
                cat("too many elements in claim array: expected at most ", claim_keys.size(), ", found ", n));
        std::size_t k = 0;
        for (json::Element v : a) f[k++] = v;
        return f;
    }
    auto m = json::Members::collect(e, claim_keys, json::Unknown::Ignore, "claim");
    if (!m) return std::unexpected(std::move(m.error()));
    for (std::size_t k = 0; k < claim_keys.size(); ++k) f[k] = m->at(k);
    return f;
}

// Only an absent field fails here. A null value is passed on and fails later in the type-specific
// reader.
json::Read<json::Element> required(const Fields& f, Key k) {
    if (!f[k]) return json::read_error(cat("missing field `", claim_keys[k], "`"));
    return *f[k];
}

// Optional free text: absent or null is none.
json::Read<std::optional<std::string>> optional_text(const std::optional<json::Element>& v, std::string_view what) {
    if (!v || v->is_null()) return std::optional<std::string>();
    auto s = json::as_string(*v, what);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::string(*s));
}

// n and tp are required and r is optional; keys beyond these three are ignored.
json::Read<EntityRef> read_entity(json::Element e) {
    auto m = json::Members::collect(e, {"n", "tp", "r"}, json::Unknown::Ignore, "entity");
    if (!m) return std::unexpected(std::move(m.error()));
    EntityRef ref;
    auto n = m->str("n");
    if (!n) return std::unexpected(std::move(n.error()));
    ref.n = std::string(*n);
    auto tp_elem = m->require("tp");
    if (!tp_elem) return std::unexpected(std::move(tp_elem.error()));
    auto tp = read_token(*tp_elem, "tp", entity_type_tokens);
    if (!tp) return std::unexpected(std::move(tp.error()));
    ref.tp = static_cast<EntityType>(*tp);
    auto r = optional_text(m->find("r"), "r");
    if (!r) return std::unexpected(std::move(r.error()));
    ref.r = std::move(*r);
    return ref;
}

// Declares var in the enclosing scope and returns its error early, so each use needs a distinct
// name. It is undefined again after read_fields.
#define KC_TRY(var, expr)                                      \
    auto var = (expr);                                         \
    if (!var) return std::unexpected(std::move(var.error()))

// Fields are checked in key order, so the first bad field decides the error message. t, c, cf, i
// and sa are required. cc and st are only read when present, so the Claim keeps its own defaults
// otherwise.
json::Read<Claim> read_fields(const Fields& f) {
    Claim claim;
    KC_TRY(t_elem, required(f, T));
    KC_TRY(t, json::as_string(*t_elem, "t"));
    claim.t = std::string(*t);

    KC_TRY(c_elem, required(f, C));
    KC_TRY(c, read_token(*c_elem, "c", claim_category_tokens));
    claim.c = static_cast<ClaimCategory>(*c);

    KC_TRY(cf_elem, required(f, CF));
    KC_TRY(cf, json::as_f64(*cf_elem, "cf"));
    claim.cf = *cf;

    KC_TRY(i_elem, required(f, I));
    KC_TRY(i, json::as_u64(*i_elem, "i"));
    // i is stored in a uint8_t, so a value of 300 is rejected here instead of being truncated.
    if (*i > 255) return json::read_error(cat("invalid value for `i`: integer ", *i, " is out of range 0..255"));
    claim.i = static_cast<std::uint8_t>(*i);

    if (f[CC]) {
        KC_TRY(cc, json::as_u32(*f[CC], "cc"));
        claim.cc = *cc;
    }

    KC_TRY(sa_elem, required(f, SA));
    KC_TRY(sa, json::as_string(*sa_elem, "sa"));
    claim.sa = std::string(*sa);

    KC_TRY(sc, optional_text(f[SC], "sc"));
    claim.sc = std::move(*sc);
    KC_TRY(ea, optional_text(f[EA], "ea"));
    claim.ea = std::move(*ea);

    if (f[E]) {
        KC_TRY(list, json::as_array(*f[E], "e"));
        std::size_t k = 0;
        for (json::Element item : *list) {
            auto ref = read_entity(item);
            // Prefixes the entity's error with its zero-based position in e, for example "in `e`
            // element 2: …".
            if (!ref) return json::read_error(cat("in `e` element ", k, ": ", ref.error()));
            claim.e.push_back(std::move(*ref));
            ++k;
        }
    }

    KC_TRY(sup, optional_text(f[SUP], "sup"));
    claim.sup = std::move(*sup);
    KC_TRY(sby, optional_text(f[SBY], "sby"));
    claim.sby = std::move(*sby);
    KC_TRY(vf, optional_text(f[VF], "vf"));
    claim.vf = std::move(*vf);

    if (f[ST]) {
        KC_TRY(st, read_token(*f[ST], "st", claim_status_tokens));
        claim.st = static_cast<ClaimStatus>(*st);
    }
    return claim;
}

#undef KC_TRY

// cc 1 and status Active are the values write_claim omits, so a fallback claim that is written out
// has neither a cc nor an st key.
Claim fallback_claim(std::string text, std::string source_agent = "unknown") {
    Claim c;
    c.t = std::move(text);
    c.c = ClaimCategory::Fact;
    c.cf = 0.7;
    c.i = 5;
    c.cc = 1;
    c.sa = std::move(source_agent);
    c.st = ClaimStatus::Active;
    return c;
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (v) w.key(key).string(*v);
}

}  // namespace

json::Read<Claim> read_claim(json::Element e) {
    auto fields = collect_fields(e);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return read_fields(*fields);
}

// A syntax error and a schema error both get the same "invalid claim JSON: " prefix, followed by
// the underlying reason.
Result<Claim> parse_claim(std::string_view text) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return fail(Error::parse(cat("invalid claim JSON: ", root.error())));
    auto claim = read_claim(*root);
    if (!claim) return fail(Error::parse(cat("invalid claim JSON: ", claim.error())));
    return std::move(*claim);
}

// Tries the inputs in this order: unparseable text becomes the claim text whole; a valid claim is
// returned as read; a JSON string gives its content; an object gives legacy keys; anything else,
// such as a number or an unreadable array, gives the raw text. For example,
// {"text":"hi","metadata":{"source":"x"}} gives t "hi" and sa "x".
Claim parse_claim_or_legacy(std::string_view decrypted) {
    json::Document doc;
    auto root = doc.parse(decrypted);
    if (!root) return fallback_claim(std::string(decrypted));
    if (auto claim = read_claim(*root)) return std::move(*claim);

    switch (root->type()) {
        case element_type::STRING:
            return fallback_claim(std::string(root->get_string().value_unsafe()));
        case element_type::OBJECT: {
            // A key that exists is taken even when its value is unusable;
            // only an absent key passes over to the next one.
            auto text_value = json::find(*root, "t");
            if (!text_value) text_value = json::find(*root, "text");
            std::optional<std::string_view> text;
            if (text_value) text = json::string_of(*text_value);

            auto source_value = json::find(*root, "a");
            if (!source_value) {
                if (auto meta = json::find(*root, "metadata")) source_value = json::find(*meta, "source");
            }
            std::optional<std::string_view> source;
            if (source_value) source = json::string_of(*source_value);

            // When neither t nor text yields a string, the whole decrypted input becomes the text,
            // and the source falls back to "unknown".
            return fallback_claim(std::string(text ? *text : decrypted), std::string(source.value_or("unknown")));
        }
        default: return fallback_claim(std::string(decrypted));
    }
}

// Keys are written in claim_keys order. cc equal to 1, status Active, absent optional texts and an
// empty e are left out, and read_fields accepts each of these omissions on the way back in.
void write_claim(json::Writer& w, const Claim& claim) {
    w.begin_object();
    w.key("t").string(claim.t);
    w.key("c").string(to_token(claim.c));
    w.key("cf").number(claim.cf);
    w.key("i").unsigned_integer(claim.i);
    if (claim.cc != 1) w.key("cc").unsigned_integer(claim.cc);
    w.key("sa").string(claim.sa);
    write_optional_text(w, "sc", claim.sc);
    write_optional_text(w, "ea", claim.ea);
    if (!claim.e.empty()) {
        w.key("e").begin_array();
        for (const EntityRef& ref : claim.e) {
            w.begin_object().key("n").string(ref.n).key("tp").string(to_token(ref.tp));
            write_optional_text(w, "r", ref.r);
            w.end_object();
        }
        w.end_array();
    }
    write_optional_text(w, "sup", claim.sup);
    write_optional_text(w, "sby", claim.sby);
    write_optional_text(w, "vf", claim.vf);
    if (claim.st != ClaimStatus::Active) w.key("st").string(to_token(claim.st));
    w.end_object();
}

std::expected<std::string, std::string> to_json(const Claim& claim) {
    json::Writer w;
    write_claim(w, claim);
    return std::move(w).finish();
}

// Applies three steps: collapse white space, lower-case, then compose. For example, "  Ada\t
// LOVELACE " becomes "ada lovelace".
std::string normalize_entity_name(std::string_view name) {
    // 1. One space for every run of white space, none at the ends.
    std::string collapsed;
    collapsed.reserve(name.size());
    bool pending_space = false;
    for (std::size_t pos = 0; pos < name.size();) {
        std::size_t start = pos;
        char32_t ch = next_char(name, pos);
        // For a cut-off multi-byte sequence at the end, next_char can step past the end. Clamping
        // keeps the substr length correct and lets the loop finish.
        if (pos > name.size()) pos = name.size();  // a cut-off sequence at the end
        if (is_white_space(ch)) {
            // A space is only remembered after something has been kept and only written before the
            // next kept character. This is what drops leading and trailing white space.
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) collapsed.push_back(' ');
        pending_space = false;
        collapsed.append(name.substr(start, pos - start));
    }

    // 2. Lower-case each character on its own. The only context-dependent
    // mapping of the default (root) lower-casing is the final sigma, so the
    // text is lowered piecewise around every capital sigma, which always
    // becomes σ.
    constexpr std::string_view capital_sigma = "\u03A3";
    constexpr std::string_view small_sigma = "\u03C3";
    std::string lowered;
    lowered.reserve(collapsed.size());
    std::string_view rest = collapsed;
    // Each pass lowers the text before the next capital sigma and then appends σ. When find
    // returns npos, substr takes the rest and the loop ends.
    for (;;) {
        std::size_t at = rest.find(capital_sigma);
        lowered += to_lower(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        lowered += small_sigma;
        rest.remove_prefix(at + capital_sigma.size());
    }

    // 3. Composed normal form.
    return nfc(lowered);
}

// Takes the first 8 bytes of the SHA-256 of the normalised name as 16 hex characters. For example,
// "Ada  Lovelace" and "ada lovelace" get the same id.
std::string deterministic_entity_id(std::string_view name) {
    std::string normalised = normalize_entity_name(name);
    auto digest = crypto::sha256(as_bytes(normalised));
    return to_hex(ByteView(digest.data(), 8));
}

}  // namespace kc::claims
