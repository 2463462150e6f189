"""No secret reaches an error message. Keys, seeds and recovery phrases are
pushed through every error path a caller can reach with them, and each
message is searched for the secret in hex (either case), base64 and raw
form, and for any 8-byte piece of it."""
import base64
import json

import pytest

import kelvane_core as kc

from conftest import ZERO_PHRASE

# A valid phrase (BIP-39 test vector) and variants that fail each check.
PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow"
BAD_CHECKSUM = "legal winner thank year wave sausage worth useful legal winner thank thank"
BAD_COUNT = "legal winner thank year wave sausage worth useful legal winner thank"
BAD_WORD = "legal winner thank year wave sausage worth useful legal winner thank yellowx"
KEY = bytes(range(0xA0, 0xC0))
OTHER_KEY = bytes(range(0x40, 0x60))
ORDER = bytes.fromhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")


def forms(secret: bytes):
    """The texts under which a secret could leak."""
    out = {secret.hex(), secret.hex().upper(), base64.b64encode(secret).decode(),
           base64.urlsafe_b64encode(secret).decode().rstrip("="), secret.decode("latin-1")}
    for i in range(0, len(secret) - 7):
        piece = secret[i:i + 8]
        out |= {piece.hex(), piece.hex().upper(), base64.b64encode(piece).decode()[:10]}
    return out


def phrase_forms(phrase: str):
    words = phrase.split()
    # The phrase itself and any two of its words in a row.
    return {phrase} | {" ".join(words[i:i + 2]) for i in range(len(words) - 1)}


def assert_clean(call, secrets):
    with pytest.raises((ValueError, TypeError, OverflowError)) as info:
        call()
    message = str(info.value)
    for s in secrets:
        assert s not in message, (s, message)


BUNDLE = json.loads(kc.derive_bundle_from_mnemonic(ZERO_PHRASE, 8453, "spa", "0x" + "cd" * 20))
BUNDLE_KEYS = [bytes.fromhex(v) for v in BUNDLE["vault"].values()] + [bytes.fromhex(BUNDLE["signing"]["private_key"])]


def tampered(path, value):
    wire = json.loads(json.dumps(BUNDLE))
    node = wire
    for k in path[:-1]:
        node = node[k]
    node[path[-1]] = value
    return json.dumps(wire)


PHRASE_CALLS = {
    "keys": lambda p: kc.derive_keys_from_mnemonic(p),
    "keys lenient": lambda p: kc.derive_keys_from_mnemonic_lenient(p),
    "lsh seed": lambda p: kc.derive_lsh_seed(p, bytes(32)),
    "lsh seed short salt": lambda p: kc.derive_lsh_seed(p, bytes(31)),
    "eoa": lambda p: kc.derive_eoa(p),
    "eoa address": lambda p: kc.derive_eoa_address(p),
    "bundle": lambda p: kc.derive_bundle_from_mnemonic(p, 1, "spa", "0x" + "cd" * 20),
    "bundle bad slug": lambda p: kc.derive_bundle_from_mnemonic(p, 1, "SPA!", "0x" + "cd" * 20),
    "bundle bad account": lambda p: kc.derive_bundle_from_mnemonic(p, 1, "spa", "0x1234"),
    "bundle negative chain": lambda p: kc.derive_bundle_from_mnemonic(p, -1, "spa", "0x" + "cd" * 20),
}


@pytest.mark.parametrize("call", PHRASE_CALLS.values(), ids=PHRASE_CALLS.keys())
@pytest.mark.parametrize("phrase", [BAD_CHECKSUM, BAD_COUNT, BAD_WORD, "  " + BAD_CHECKSUM.upper() + "\n",
                                    BAD_CHECKSUM + " " + PHRASE])
def test_phrase_errors_do_not_echo_the_phrase(call, phrase):
    if call is PHRASE_CALLS["keys lenient"] and phrase in (BAD_CHECKSUM, BAD_CHECKSUM + " " + PHRASE):
        pytest.skip("list words in a count the lenient reader takes: no error to search")
    assert_clean(lambda: call(phrase), phrase_forms(phrase.strip()) | phrase_forms(PHRASE))


def test_valid_phrase_in_failing_bundle_calls():
    # A good phrase with a bad slug or account: refused before or after the
    # key work, never with the phrase or a derived key in the message.
    keys = kc.derive_keys_from_mnemonic(PHRASE)
    eoa = json.loads(kc.derive_eoa(PHRASE))
    secrets = phrase_forms(PHRASE) | set().union(*(forms(k) for k in keys.values())) \
        | forms(bytes.fromhex(eoa["private_key"]))
    for call in (PHRASE_CALLS["bundle bad slug"], PHRASE_CALLS["bundle bad account"]):
        assert_clean(lambda: call(PHRASE), secrets)


KEY_CALLS = {
    "encrypt short key": lambda k: kc.encrypt("x", k[:31]),
    "decrypt wrong key": lambda k: kc.decrypt(kc.encrypt("secret text", OTHER_KEY), k),
    "decrypt short key": lambda k: kc.decrypt("AAAA", k + b"\x00"),
    "decrypt bad base64": lambda k: kc.decrypt("!!!!", k),
    "decrypt truncated": lambda k: kc.decrypt(base64.b64encode(k[:20]).decode(), k),
    "fingerprint short key": lambda k: kc.generate_content_fingerprint("x", k[:16]),
    "auth hash long key": lambda k: kc.compute_auth_key_hash(k + k),
    "sign zero key": lambda k: kc.sign_userop(k, bytes(32)),
    "sign order key": lambda k: kc.sign_userop(k, ORDER),
    "sign short hash": lambda k: kc.sign_userop(k[:31], k),
    "sign short key": lambda k: kc.sign_userop(bytes(32), k[:31]),
    "lsh short seed": lambda k: kc.LshHasher(k[:15], 4),
    "lsh zero dims": lambda k: kc.LshHasher(k, 0),
    "lsh too large": lambda k: kc.LshHasher(k, 2**30, 20, 32),
    "prepare short dedup key": lambda k: kc.prepare_fact("t", k, k[:5], kc.LshHasher(k, 2, 1, 4), [0.5, 0.5],
                                                         5.0, "s", "o", "a"),
    "prepare wrong dims": lambda k: kc.prepare_fact("t", k, k, kc.LshHasher(k, 2, 1, 4), [0.5], 5.0, "s", "o", "a"),
    "decrypt and rerank short key": lambda k: kc.decrypt_and_rerank("[]", "q", [0.5], k[:31], 3),
    "decrypt and rerank bad facts": lambda k: kc.decrypt_and_rerank("[{", "q", [0.5], k, 3),
    "lsh salt": lambda k: kc.derive_lsh_seed(BAD_CHECKSUM, k),
}


@pytest.mark.parametrize("call", KEY_CALLS.values(), ids=KEY_CALLS.keys())
def test_key_errors_do_not_echo_the_key(call):
    assert_clean(lambda: call(KEY), forms(KEY))


BUNDLE_FAULTS = {
    "upper-case key hex": (["vault", "encryption_key"], BUNDLE["vault"]["encryption_key"].upper()),
    "prefixed key hex": (["vault", "dedup_key"], "0x" + BUNDLE["vault"]["dedup_key"][2:]),
    "short key": (["vault", "auth_key"], BUNDLE["vault"]["auth_key"][:62]),
    "key as number": (["vault", "lsh_seed"], 7),
    "non-hex private key": (["signing", "private_key"], "g" + BUNDLE["signing"]["private_key"][1:]),
    "zero private key": (["signing", "private_key"], "00" * 32),
    "order private key": (["signing", "private_key"], ORDER.hex()),
    "other private key": (["signing", "private_key"], KEY.hex()),
    "address mismatch": (["signing", "address"], "0x" + "11" * 20),
    "lower-case address": (["signing", "address"], BUNDLE["signing"]["address"].lower()),
    "bad slug": (["provisioned_by"], "Not A Slug"),
    "bad version": (["version"], 1),
    "bad schema": (["schema"], "derived-bundle-v0"),
    "session key without grant": (["signing", "kind"], "session-key"),
    "unknown kind": (["signing", "kind"], "hardware"),
    "bad account": (["account", "smart_account"], "0xzz"),
}


@pytest.mark.parametrize("fault", BUNDLE_FAULTS.values(), ids=BUNDLE_FAULTS.keys())
@pytest.mark.parametrize("reader", [kc.parse_bundle_v1, kc.validate_bundle_v1])
def test_bundle_errors_do_not_echo_key_material(reader, fault):
    secrets = set().union(*(forms(k) for k in BUNDLE_KEYS + [KEY]))
    assert_clean(lambda: reader(tampered(*fault)), secrets)
    # Cut short, the text is not JSON; the reader still keeps the keys out.
    text = tampered(*fault)
    assert_clean(lambda: reader(text[: len(text) // 2]), secrets)
