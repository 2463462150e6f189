/*
 * Writes, reads and derives the derived bundle: vault keys, signing material, account and
 * provisioning metadata. Reading has two stages: read_wire maps the JSON onto BundleWire, refusing
 * unknown members and tagging each error with its member path. parse_bundle_v1 then checks the
 * version and schema, that the private key yields the stated address, the address formats and
 * checksums, and the provisioned_by slug; for session keys it also checks that the grant agrees
 * with the account. derive_bundle_from_mnemonic builds an owner-EOA bundle from a phrase and wipes
 * the seed and temporary key copies. All keys travel as 64 lowercase hex characters.
 */
#include "crypto/bundle.hpp"

#include <algorithm>

#include "crypto/ec.hpp"
#include "crypto/primitives.hpp"
#include "crypto/wallet.hpp"
#include "frame/clock.hpp"
#include "frame/json_reader.hpp"
#include "frame/json_writer.hpp"

namespace kc::crypto {
namespace {

// The only version bundle_to_json writes and the only one parse_bundle_v1 accepts; kBundleSchema
// is handled the same way.
constexpr std::uint32_t kBundleVersion = 2;
constexpr std::string_view kBundleSchema = "derived-bundle-v1";
// These tags are both written by signing_kind_tag and compared in read_wire, so writing and
// reading stay in step only while both use them.
constexpr std::string_view kOwnerEoaTag = "owner-eoa";
constexpr std::string_view kSessionKeyTag = "session-key";

// Counts a character as hex when hex_value gives it a non-negative value; the callers decide
// whether case matters.
bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// Folds only ASCII A–Z; every other byte, including non-ASCII bytes, is returned unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Every kind other than OwnerEoa maps to the session-key tag.
std::string_view signing_kind_tag(SigningKind kind) {
    return kind == SigningKind::OwnerEoa ? kOwnerEoaTag : kSessionKeyTag;
}

// Accepts 40 hex digits of either case, with or without "0x", and always returns "0x" plus the
// checksummed digits. The digits are lowercased and hashed with Keccak-256. A letter becomes
// uppercase when the hash's hex digit at the same position is 8 or more. Example: with lower[0] =
// 'a' and a hash beginning with '9', the output begins "0xA".
Result<std::string> to_eip55_checksum(std::string_view address) {
    std::string_view digits = address.starts_with("0x") ? address.substr(2) : address;
    if (digits.size() != 40 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
        return fail(Error::invalid_input(cat("not a valid 20-byte hex address: ", address)));
    std::string lower(digits);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // Only the first 40 of the 64 hex digits of the digest are read, one per address digit.
    std::string hash = to_hex(keccak256(as_bytes(lower)));
    std::string out = "0x";
    for (std::size_t i = 0; i < 40; ++i) {
        char c = lower[i];
        // The c >= 'a' test leaves decimal digits as they are; only letters take the checksum
        // case.
        if (c >= 'a' && hex_value(hash[i]) >= 8) c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    return out;
}

// Requires "0x" followed by exactly 40 hex digits, in any case. The prefix is checked first so
// that its absence gets its own message.
Result<Unit> require_valid_address(std::string_view value, std::string_view field) {
    if (!value.starts_with("0x"))
        return fail(Error::invalid_input(cat(field, " must be 0x-prefixed, got ", quote_escaped(value))));
    std::string_view digits = value.substr(2);
    // The total length of 42 also fixes the digit count at 40.
    if (value.size() != 42 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
        return fail(
            Error::invalid_input(cat(field, " is not a valid 20-byte hex address: ", quote_escaped(value))));
    return Unit{};
}

// Passes only when value equals the checksummed form byte for byte. An unprefixed or all-lowercase
// address fails unless its checksum form happens to be identical.
Result<Unit> require_eip55_checksum(std::string_view value, std::string_view field) {
    auto checksummed = to_eip55_checksum(value);
    if (!checksummed) return fail(checksummed.error());
    if (*checksummed != value)
        return fail(Error::invalid_input(cat(field, " is not EIP-55 checksummed (expected ", *checksummed, ", got ",
                                             value,
                                             ") — load-bearing for cross-client byte-equality parity, see "
                                             "derived-bundle-v1.md §4.1")));
    return Unit{};
}

// Allows 1 to 32 characters drawn from lowercase ASCII letters, digits and '-'. For example,
// "local-migration" passes, while "Spa" and "" fail.
Result<Unit> require_bounded_provisioned_by(std::string_view slug) {
    bool ok = !slug.empty() && slug.size() <= 32 && std::all_of(slug.begin(), slug.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
    if (!ok)
        return fail(Error::invalid_input(
            cat("provisioned_by must match ^[a-z0-9-]{1,32}$ (a short lowercase slug — \"spa\" | "
                "\"local-migration\" | \"external\" today, others may be added later), got ",
                quote_escaped(slug))));
    return Unit{};
}

// Compares byte by byte with ASCII case folding, so a checksummed address equals its lowercase
// form.
bool addresses_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Makes two separate checks. The first counts characters for the message; the second demands 64
// bytes, each a lowercase hex digit. Example: 63 ASCII characters plus an 'é' count as 64
// characters but take 65 bytes, so the result is the not-hex error. Uppercase hex also fails.
Result<Key32> parse_hex32(std::string_view text) {
    // Counted in characters, as the message says; text that is not
    // well-formed UTF-8 is counted in bytes instead of being walked.
    bool utf8 = !validate_utf8(as_bytes(text)).has_value();
    std::size_t count = utf8 ? char_count(text) : text.size();
    if (count != 64) return fail(Error::parse(cat("expected exactly 64 lowercase hex chars, got ", count, " chars")));
    const auto not_hex = [] { return fail(Error::parse("key material must be lowercase hex with no 0x prefix")); };
    if (text.size() != 64) return not_hex();  // 64 characters, some of them not ASCII
    Key32 out{};
    for (std::size_t i = 0; i < 32; ++i) {
        char hi = text[2 * i], lo = text[2 * i + 1];
        auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        if (!lower_hex(hi) || !lower_hex(lo)) return not_hex();
        // The first character of each pair is the high nibble.
        out[i] = static_cast<std::uint8_t>(hex_value(hi) << 4 | hex_value(lo));
    }
    return out;
}

// ---- writing ------------------------------------------------------------------

namespace {

// Writes a key as hex and clears the temporary hex text.
void write_key(json::Writer& w, std::string_view name, const Key32& key) {
    std::string hex = to_hex(key);
    w.key(name).string(hex);
    wipe(hex.data(), hex.size());
}

}  // namespace

// Writes members in a fixed order: version, schema, vault, signing, account, provisioned_at,
// provisioned_by. A writer failure is reported as a Parse error.
Result<std::string> bundle_to_json(const DerivedBundleV1& b) {
    json::Writer w;
    w.begin_object();
    w.key("version").unsigned_integer(kBundleVersion);
    w.key("schema").string(kBundleSchema);
    w.key("vault").begin_object();
    write_key(w, "encryption_key", b.vault.encryption_key);
    write_key(w, "dedup_key", b.vault.dedup_key);
    write_key(w, "auth_key", b.vault.auth_key);
    write_key(w, "lsh_seed", b.vault.lsh_seed);
    w.end_object();
    w.key("signing").begin_object();
    w.key("kind").string(signing_kind_tag(b.signing.kind));
    write_key(w, "private_key", b.signing.private_key);
    w.key("address").string(b.signing.address);
    // Owner-EOA bundles carry no grant member, which matches read_wire refusing a grant for
    // owner-eoa. A session key without a grant is written as null.
    if (b.signing.kind == SigningKind::SessionKey) {
        w.key("grant");
        if (b.signing.grant)
            json::write_value(w, *b.signing.grant);
        else
            w.null();
    }
    w.end_object();
    w.key("account").begin_object();
    w.key("smart_account").string(b.account.smart_account);
    w.key("chain_id").unsigned_integer(b.account.chain_id);
    w.end_object();
    w.key("provisioned_at").string(b.provisioned_at);
    w.key("provisioned_by").string(b.provisioned_by);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return fail(Error::parse(cat("bundle serialisation failed: ", text.error())));
    return std::move(*text);
}

// ---- reading ------------------------------------------------------------------

namespace {

// The wire record as read, before the semantic checks.
struct BundleWire {
    // Version and schema are held apart from the bundle so that they are checked only after the
    // whole record has been read.
    std::uint32_t version = 0;
    std::string schema;
    DerivedBundleV1 bundle;
};

// Reader errors carry where they happened, as a member path.
std::unexpected<std::string> at(std::string message, std::string_view path) {
    // Example: at("missing field", "vault") gives "missing field (at `vault`)". An empty path adds
    // nothing.
    if (path.empty()) return std::unexpected(std::move(message));
    return std::unexpected(cat(message, " (at `", path, "`)"));
}

// On failure this stores the path-tagged message in `error` and leaves `out` untouched; on success
// it moves the value into `out`.
template <class T>
bool take(json::Read<T>&& r, T& out, std::string& error, std::string_view path) {
    if (!r) {
        error = at(std::move(r.error()), path).error();
        return false;
    }
    out = std::move(*r);
    return true;
}

// A missing or mistyped member is reported at the parent. Bad hex is reported at the full path,
// such as "vault.dedup_key". The parsed key in the Result is wiped once it has been copied out.
json::Read<Key32> read_hex32(const json::Members& m, std::string_view name, std::string_view parent) {
    std::string path = cat(parent, ".", name);
    auto text = m.str(name);
    if (!text) return at(std::move(text.error()), parent);
    auto key = parse_hex32(*text);
    if (!key) return at(std::move(key.error().message), path);
    Key32 out = *key;
    wipe(key->data(), key->size());
    return out;
}

// The object check runs first, so a non-object gets the type error under the name "bundle" at the
// top level. Refuse turns any member outside `names` into an error.
json::Read<json::Members> members(json::Element e, std::initializer_list<std::string_view> names,
                                  std::string_view path) {
    std::string_view what = path.empty() ? "bundle" : path;
    if (auto obj = json::as_object(e, what); !obj) return std::unexpected(std::move(obj.error()));
    auto m = json::Members::collect(e, names, json::Unknown::Refuse, what);
    if (!m) return at(std::move(m.error()), path);
    return std::move(*m);
}

json::Read<BundleWire> read_wire(std::string_view text) {
    json::Document doc;
    auto root = doc.parse(text);
    if (!root) return std::unexpected(std::move(root.error()));
    // The empty path means errors at the top level carry no location suffix.
    auto top = members(*root, {"version", "schema", "vault", "signing", "account", "provisioned_at", "provisioned_by"},
                       "");
    if (!top) return std::unexpected(std::move(top.error()));

    BundleWire wire;
    DerivedBundleV1& b = wire.bundle;
    std::string error;
    // Used only after take has filled `error`; it moves the message out.
    auto bad = [&]() { return std::unexpected(std::move(error)); };

    if (!take(top->u32("version"), wire.version, error, "")) return bad();
    std::string_view schema;
    if (!take(top->str("schema"), schema, error, "")) return bad();
    wire.schema = schema;

    // vault
    auto vault_el = top->require("vault");
    if (!vault_el) return std::unexpected(std::move(vault_el.error()));
    auto vault = members(*vault_el, {"encryption_key", "dedup_key", "auth_key", "lsh_seed"}, "vault");
    if (!vault) return std::unexpected(std::move(vault.error()));
    // The path is empty here because read_hex32 has already tagged its errors.
    if (!take(read_hex32(*vault, "encryption_key", "vault"), b.vault.encryption_key, error, "")) return bad();
    if (!take(read_hex32(*vault, "dedup_key", "vault"), b.vault.dedup_key, error, "")) return bad();
    if (!take(read_hex32(*vault, "auth_key", "vault"), b.vault.auth_key, error, "")) return bad();
    if (!take(read_hex32(*vault, "lsh_seed", "vault"), b.vault.lsh_seed, error, "")) return bad();

    // signing, tagged by "kind"
    auto signing_el = top->require("signing");
    if (!signing_el) return std::unexpected(std::move(signing_el.error()));
    auto signing = members(*signing_el, {"kind", "private_key", "address", "grant"}, "signing");
    if (!signing) return std::unexpected(std::move(signing.error()));
    std::string_view kind;
    if (!take(signing->str("kind"), kind, error, "signing")) return bad();
    // The kind must match a tag exactly; case counts.
    if (kind == kOwnerEoaTag) {
        b.signing.kind = SigningKind::OwnerEoa;
    } else if (kind == kSessionKeyTag) {
        b.signing.kind = SigningKind::SessionKey;
    } else {
        return at(cat("unknown variant `", kind, "`, expected `owner-eoa` or `session-key`"),
                  "signing.kind");
    }
    if (!take(read_hex32(*signing, "private_key", "signing"), b.signing.private_key, error, "")) return bad();
    std::string_view address;
    if (!take(signing->str("address"), address, error, "signing")) return bad();
    b.signing.address = address;
    // Whether grant may appear depends on kind: it is refused for owner-eoa and required for
    // session-key, where it is kept as a generic JSON value for check_grant.
    auto grant = signing->find("grant");
    if (b.signing.kind == SigningKind::OwnerEoa) {
        if (grant) return at("unknown field `grant`", "signing");
    } else {
        if (!grant) return at("missing field `grant`", "signing");
        b.signing.grant = json::to_value(*grant);
    }

    // account
    auto account_el = top->require("account");
    if (!account_el) return std::unexpected(std::move(account_el.error()));
    auto account = members(*account_el, {"smart_account", "chain_id"}, "account");
    if (!account) return std::unexpected(std::move(account.error()));
    std::string_view smart_account;
    if (!take(account->str("smart_account"), smart_account, error, "account")) return bad();
    b.account.smart_account = smart_account;
    // chain_id is read as an unsigned 64-bit integer, the same type check_grant compares
    // domain.chainId against.
    if (!take(account->u64("chain_id"), b.account.chain_id, error, "account")) return bad();

    std::string_view provisioned_at, provisioned_by;
    if (!take(top->str("provisioned_at"), provisioned_at, error, "")) return bad();
    if (!take(top->str("provisioned_by"), provisioned_by, error, "")) return bad();
    b.provisioned_at = provisioned_at;
    b.provisioned_by = provisioned_by;
    return wire;
}

// Requires a session-key bundle whose grant read_wire has set, since the grant is dereferenced
// without a test. The checks run in order: account, signer, chain id. The first failure is
// returned.
Result<Unit> check_grant(const DerivedBundleV1& b) {
    const json::Value& grant = *b.signing.grant;
    const json::Value* account_value = grant.get("account");
    // A present but non-string account is reported as missing, just like an absent one.
    const auto account = account_value ? account_value->string() : std::nullopt;
    if (!account) return fail(Error::invalid_input("session-key grant is missing required field \"account\""));
    if (!addresses_equal_ignoring_case(*account, b.account.smart_account))
        return fail(Error::invalid_input(cat("session-key grant.account (", *account,
                                             ") does not match account.smart_account (", b.account.smart_account,
                                             ")")));
    const json::Value* signer_value = grant.get("signer");
    const auto signer = signer_value ? signer_value->string() : std::nullopt;
    if (!signer) return fail(Error::invalid_input("session-key grant is missing required field \"signer\""));
    if (!addresses_equal_ignoring_case(*signer, b.signing.address))
        return fail(Error::invalid_input(cat("session-key grant.signer (", *signer,
                                             ") does not match signing.address (", b.signing.address, ")")));
    const json::Value* domain = grant.get("domain");
    const json::Value* chain_id_value = domain ? domain->get("chainId") : nullptr;
    // Only a non-negative JSON integer counts; "84532" or 84532.0 do not.
    const auto chain_id = chain_id_value ? chain_id_value->unsigned_integer() : std::nullopt;
    if (!chain_id)
        return fail(Error::invalid_input("session-key grant is missing required field \"domain.chainId\""));
    // Example: a grant chainId of 84532 with account.chain_id 8453 fails, and the message names
    // both values.
    if (*chain_id != b.account.chain_id)
        return fail(Error::invalid_input(cat("session-key grant.domain.chainId (", *chain_id,
                                             ") does not match account.chain_id (", b.account.chain_id, ")")));
    return Unit{};
}

}  // namespace

// Clears every key of the vault when it is destroyed, so copies left in temporaries and moved-from
// objects are wiped as well.
VaultKeys::~VaultKeys() {
    wipe(encryption_key.data(), encryption_key.size());
    wipe(dedup_key.data(), dedup_key.size());
    wipe(auth_key.data(), auth_key.size());
    wipe(lsh_seed.data(), lsh_seed.size());
}

SigningMaterial::~SigningMaterial() { wipe(private_key.data(), private_key.size()); }

// Checks run in this order: wire reading, version, schema, the address derived from the key,
// address formats, checksums, provisioned_by, then the grant. The derived-address comparison
// ignores case, so a mismatch is reported before any checksum problem.
Result<DerivedBundleV1> parse_bundle_v1(std::string_view json_text) {
    auto wire = read_wire(json_text);
    if (!wire) return fail(Error::parse(cat("malformed bundle JSON: ", wire.error())));
    if (wire->version != kBundleVersion)
        return fail(Error::parse(cat("unsupported bundle version ", wire->version, " (expected ", kBundleVersion,
                                     ") — refusing to guess, never a silent downgrade")));
    if (wire->schema != kBundleSchema)
        return fail(Error::parse(cat("unsupported bundle schema ", quote_escaped(wire->schema), " (expected ",
                                     quote_escaped(kBundleSchema), ")")));
    DerivedBundleV1& b = wire->bundle;

    // A private key that does not yield an address fails here as a Crypto error.
    auto derived = ec::address_of_secret(b.signing.private_key);
    if (!derived) return fail(Error::crypto(cat("invalid private key: ", derived.error())));
    auto derived_checksummed = to_eip55_checksum(*derived);
    if (!derived_checksummed) return fail(derived_checksummed.error());
    if (!addresses_equal_ignoring_case(*derived_checksummed, b.signing.address))
        return fail(Error::invalid_input(cat("signing.address ", b.signing.address,
                                             " does not match the address derived from signing.private_key (",
                                             *derived_checksummed, ") — corrupt or tampered provisioning payload")));

    // Format checks run before checksum checks, so a malformed address gets the format message
    // rather than the checksum one.
    if (auto r = require_valid_address(b.account.smart_account, "account.smart_account"); !r) return fail(r.error());
    if (auto r = require_valid_address(b.signing.address, "signing.address"); !r) return fail(r.error());
    if (auto r = require_eip55_checksum(b.account.smart_account, "account.smart_account"); !r)
        return fail(r.error());
    if (auto r = require_eip55_checksum(b.signing.address, "signing.address"); !r) return fail(r.error());
    if (auto r = require_bounded_provisioned_by(b.provisioned_by); !r) return fail(r.error());
    if (b.signing.kind == SigningKind::SessionKey) {
        if (auto r = check_grant(b); !r) return fail(r.error());
    }
    // The checked bundle is moved out of the wire record.
    return std::move(b);
}

// ---- derivation ---------------------------------------------------------------

Result<DerivedBundleV1> derive_bundle_from_mnemonic(std::string_view phrase, std::uint64_t chain_id,
                                                    std::string_view provisioned_by, std::string_view smart_account,
                                                    std::int64_t now_unix_seconds) {
    // The slug is checked before any key work, so a bad slug never touches the phrase.
    if (auto r = require_bounded_provisioned_by(provisioned_by); !r) return fail(r.error());
    // One strict validation and one seed serve the key set and the account.
    auto seed = strict_seed(phrase);
    if (!seed) return fail(seed.error());
    // When key derivation fails, the seed is wiped before the error is returned.
    auto keys = derive_keys_from_seed(*seed);
    if (!keys) {
        wipe(seed->data(), seed->size());
        return fail(keys.error());
    }
    // The wallet result is checked only after the seed has been wiped, so the seed is cleared on
    // both paths.
    auto wallet = derive_eoa_from_seed(*seed);
    wipe(seed->data(), seed->size());
    // The LSH seed comes from the phrase and the key salt, not from the strict seed. Its error is
    // therefore reported ahead of a wallet error.
    auto lsh_seed = derive_lsh_seed(phrase, keys->salt);
    if (!lsh_seed) return fail(lsh_seed.error());
    if (!wallet) return fail(wallet.error());
    auto owner = to_eip55_checksum(wallet->address);
    if (!owner) return fail(owner.error());
    // The smart account may lack "0x" or have any case; it is stored checksummed, so the parser
    // accepts the result.
    auto account = to_eip55_checksum(smart_account);
    if (!account) return fail(account.error());

    DerivedBundleV1 b;
    b.vault.encryption_key = keys->encryption_key;
    b.vault.dedup_key = keys->dedup_key;
    b.vault.auth_key = keys->auth_key;
    b.vault.lsh_seed = *lsh_seed;
    // The local LSH seed is wiped once it has been copied into the bundle.
    wipe(lsh_seed->data(), lsh_seed->size());
    b.signing.kind = SigningKind::OwnerEoa;
    b.signing.private_key = wallet->private_key;
    b.signing.address = std::move(*owner);
    b.account = {std::move(*account), chain_id};
    // Stored as formatted UTC text of the given Unix seconds rather than the raw number.
    b.provisioned_at = format_utc_seconds(now_unix_seconds);
    b.provisioned_by = provisioned_by;
    return b;
}

}  // namespace kc::crypto
