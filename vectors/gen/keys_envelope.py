"""Key derivation from a recovery phrase and the encryption envelope."""
import base64
import hashlib
import unicodedata

from keys_reference import bip39_seed, hkdf_sha256
from mnemonic import Mnemonic
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

from .common import rbytes, rng, sha256_hex, ws_split, ws_trim

FAMILY = "keys_envelope"

WORDS = Mnemonic("english").wordlist
WORDSET = set(WORDS)
ZERO = "abandon " * 11 + "about"


def seed_of(phrase: str) -> bytes:
    return bip39_seed(ws_trim(phrase))


def keys_of(phrase: str) -> dict:
    seed = seed_of(phrase)
    salt = seed[:32]
    k = {label: hkdf_sha256(seed, salt, label.encode(), 32) for label in
         ("kelvane-auth-key-v1", "kelvane-encryption-key-v1", "brisquel-dedup-v1")}
    return {"salt": salt, "auth_key": k["kelvane-auth-key-v1"],
            "encryption_key": k["kelvane-encryption-key-v1"], "dedup_key": k["brisquel-dedup-v1"]}


def lsh_seed_of(phrase: str, salt: bytes) -> bytes:
    return hkdf_sha256(seed_of(phrase), salt, b"brisquel-lsh-seed-v1", 32)


def strict_fault(phrase: str):
    """The strict check's detail text for the first failing rule, or None."""
    words = ws_split(unicodedata.normalize("NFKD", ws_trim(phrase)))
    if len(words) not in (12, 15, 18, 21, 24):
        return (f"mnemonic has an invalid word count: {len(words)}. "
                "Word count must be 12, 15, 18, 21, or 24")
    for i, w in enumerate(words):
        if w not in WORDSET:
            return f"mnemonic contains an unknown word (word {i})"
    bits = "".join(format(WORDS.index(w), "011b") for w in words)
    cs = len(bits) // 33
    entropy = int(bits[:-cs], 2).to_bytes((len(bits) - cs) // 8, "big")
    want = format(hashlib.sha256(entropy).digest()[0], "08b")[:cs]
    if bits[-cs:] != want:
        return "the mnemonic has an invalid checksum"
    return None


def strict_message(phrase):
    return "invalid mnemonic: invalid BIP-39 mnemonic: " + strict_fault(phrase)


def lenient_fault(phrase: str):
    words = ws_split(ws_trim(phrase))
    if len(words) not in (12, 24):
        return f"invalid mnemonic: expected 12 or 24 words, got {len(words)}"
    for w in words:
        if w not in WORDSET:
            return f"invalid mnemonic: word '{w}' not in BIP-39 English wordlist"
    return None


def valid_phrases():
    """Valid phrases of every length: fixed and generated entropies."""
    m = Mnemonic("english")
    out = []
    for n in (16, 20, 24, 28, 32):
        out.append((f"zero{n * 8}", m.to_mnemonic(bytes(n))))
        out.append((f"ff{n * 8}", m.to_mnemonic(b"\xff" * n)))
        r = rng(f"entropy{n}")
        for i in range(4):
            out.append((f"rand{n * 8}_{i}", m.to_mnemonic(rbytes(r, n))))
    return out


def bad_checksum(phrase: str) -> str:
    """The phrase with its last word swapped for the first list word that breaks the checksum."""
    words = phrase.split(" ")
    for w in WORDS:
        cand = " ".join(words[:-1] + [w])
        if strict_fault(cand) == "the mnemonic has an invalid checksum":
            return cand
    raise AssertionError


def build(f):
    phrases = valid_phrases()
    # ---- derive_keys_from_mnemonic / lenient, valid phrases
    for name, p in phrases:
        assert strict_fault(p) is None
        f.ok(f"keys/{name}", "derive_keys_from_mnemonic", {"mnemonic": p}, keys_of(p))
        if len(p.split()) in (12, 24):
            f.ok(f"keys_lenient/{name}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p}, keys_of(p))
        else:
            f.err(f"keys_lenient/{name}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p},
                  lenient_fault(p))

    # White space: the seed comes from the trimmed text byte for byte.
    twelve = phrases[2][1]
    ws_variants = {
        "lead_newline_trail_spaces": "\n" + ZERO + "   ",
        "tabs_around": "\t\t" + ZERO + "\t",
        "ideographic_space_around": "\u3000" + ZERO + "\u3000",
        "nbsp_around": "\u00a0" + ZERO + "\u2029",
        "double_inner_space": ZERO.replace(" ", "  ", 1),
        "tab_inner": ZERO.replace(" ", "\t", 1),
        "newline_inner": ZERO.replace(" ", "\n", 3),
        "nbsp_inner": ZERO.replace(" ", "\u00a0", 1),
        "em_space_inner": twelve.replace(" ", "\u2003", 2),
        "nel_inner": twelve.replace(" ", "\u0085", 1),
        "ideographic_inner": twelve.replace(" ", "\u3000"),
        "all_double": twelve.replace(" ", "  "),
    }
    for name, p in ws_variants.items():
        assert strict_fault(p) is None, name
        f.ok(f"keys/ws_{name}", "derive_keys_from_mnemonic", {"mnemonic": p}, keys_of(p))
        f.ok(f"keys_lenient/ws_{name}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p}, keys_of(p))
        f.ok(f"lsh_seed/ws_{name}", "derive_lsh_seed",
             {"mnemonic": p, "salt": keys_of(p)["salt"]}, lsh_seed_of(p, keys_of(p)["salt"]))

    # Full-width letters pass validation after NFKD; the lenient mode does
    # not normalise and refuses the word.
    wide = "".join(chr(ord(c) + 0xFEE0) for c in "abandon")
    p = ZERO.replace("abandon", wide, 1)
    assert strict_fault(p) is None
    f.ok("keys/fullwidth_word_nfkd", "derive_keys_from_mnemonic", {"mnemonic": p}, keys_of(p))
    f.err("keys_lenient/fullwidth_word", "derive_keys_from_mnemonic_lenient", {"mnemonic": p},
          lenient_fault(p))

    # ---- word counts
    for n in list(range(0, 27)) + [48]:
        p = " ".join((["abandon"] * (n - 1) + ["about"]) if n else [])
        fault = strict_fault(p)
        if fault is None:
            continue
        f.err(f"keys/count_{n}", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))
    for n in list(range(0, 26)):
        p = " ".join(WORDS[(i * 37) % 2048] for i in range(n))
        fault = lenient_fault(p)
        if fault is None:
            f.ok(f"keys_lenient/count_{n}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p}, keys_of(p))
        else:
            f.err(f"keys_lenient/count_{n}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p}, fault)
    f.err("keys/only_white_space", "derive_keys_from_mnemonic", {"mnemonic": " \t\n\u3000"},
          strict_message(""))

    # ---- unknown words
    base24 = next(p for n, p in phrases if n == "rand256_0")
    for pos in (0, 1, 11, 23):
        for tag, repl in (("capital", None), ("nonword", "abandonx"), ("digit", "1234"), ("dot", None)):
            words = base24.split(" ")
            if tag == "capital":
                words[pos] = words[pos].capitalize()
            elif tag == "dot":
                words[pos] = words[pos] + "."
            else:
                words[pos] = repl
            p = " ".join(words)
            f.err(f"keys/unknown_{tag}_{pos}", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))
            f.err(f"keys_lenient/unknown_{tag}_{pos}", "derive_keys_from_mnemonic_lenient", {"mnemonic": p},
                  lenient_fault(p))
    # Two unknown words: the first is reported; a count fault hides both.
    p = "Abandon " * 11 + "zzz"
    f.err("keys/unknown_first_reported", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))
    f.err("keys_lenient/unknown_first_reported", "derive_keys_from_mnemonic_lenient", {"mnemonic": p},
          lenient_fault(p))
    p = "Abandon " * 12 + "zzz"
    f.err("keys/count_before_words", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))
    f.err("keys_lenient/count_before_words", "derive_keys_from_mnemonic_lenient", {"mnemonic": p},
          lenient_fault(p))
    # Zero-width space is not white space: the two words become one unknown word.
    p = ZERO.replace(" ", "\u200b", 1)
    f.err("keys/zero_width_space_joins", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))

    # ---- checksums: strict refuses, lenient accepts (12 and 24 words)
    for name, p in phrases:
        if not name.startswith("rand") or not name.endswith("_0"):
            continue
        q = bad_checksum(p)
        f.err(f"keys/checksum_{name}", "derive_keys_from_mnemonic", {"mnemonic": q}, strict_message(q))
        f.err(f"lsh_seed/checksum_{name}", "derive_lsh_seed", {"mnemonic": q, "salt": bytes(32)},
              strict_message(q))
        lf = lenient_fault(q)
        if lf is None:
            f.ok(f"keys_lenient/checksum_{name}", "derive_keys_from_mnemonic_lenient", {"mnemonic": q}, keys_of(q))
        else:
            f.err(f"keys_lenient/checksum_{name}", "derive_keys_from_mnemonic_lenient", {"mnemonic": q}, lf)
    p = "abandon " * 12
    f.err("keys/checksum_all_abandon", "derive_keys_from_mnemonic", {"mnemonic": p}, strict_message(p))
    f.ok("keys_lenient/checksum_all_abandon", "derive_keys_from_mnemonic_lenient", {"mnemonic": p}, keys_of(p))

    # ---- derive_lsh_seed
    r = rng("lsh-salts")
    for name, p in phrases[:12]:
        salt = keys_of(p)["salt"]
        f.ok(f"lsh_seed/{name}", "derive_lsh_seed", {"mnemonic": p, "salt": salt}, lsh_seed_of(p, salt))
        other = rbytes(r, 32)
        f.ok(f"lsh_seed/{name}_other_salt", "derive_lsh_seed", {"mnemonic": p, "salt": other},
             lsh_seed_of(p, other))
    f.ok("lsh_seed/zero_salt", "derive_lsh_seed", {"mnemonic": ZERO, "salt": bytes(32)}, lsh_seed_of(ZERO, bytes(32)))
    for n in (0, 1, 16, 31, 33, 64):
        f.err(f"lsh_seed/salt_len_{n}", "derive_lsh_seed", {"mnemonic": ZERO, "salt": bytes(n)},
              f"expected 32 bytes, got {n}")
        # The length check comes before the phrase is looked at.
        f.err(f"lsh_seed/salt_len_{n}_bad_phrase", "derive_lsh_seed", {"mnemonic": "nope", "salt": bytes(n)},
              f"expected 32 bytes, got {n}")
    f.err("lsh_seed/bad_count", "derive_lsh_seed", {"mnemonic": "abandon", "salt": bytes(32)},
          strict_message("abandon"))
    f.err("lsh_seed/salt_as_str", "derive_lsh_seed", {"mnemonic": ZERO, "salt": "00" * 32}, type_="TypeError")

    # ---- compute_auth_key_hash
    r = rng("auth-keys")
    keys = [bytes(32), b"\xff" * 32, bytes(range(32))] + [rbytes(r, 32) for _ in range(12)]
    keys += [keys_of(p)["auth_key"] for _, p in phrases[:5]]
    for i, k in enumerate(keys):
        f.ok(f"auth_hash/{i}", "compute_auth_key_hash", {"auth_key": k}, sha256_hex(k))
    for n in (0, 16, 31, 33, 64):
        f.err(f"auth_hash/len_{n}", "compute_auth_key_hash", {"auth_key": bytes(n)}, f"expected 32 bytes, got {n}")
    f.err("auth_hash/str_key", "compute_auth_key_hash", {"auth_key": "a" * 32}, type_="TypeError")

    build_envelopes(f)


def seal(plain: bytes, key: bytes, nonce: bytes) -> bytes:
    ct_tag = crypto_aead_xchacha20poly1305_ietf_encrypt(plain, None, nonce, key)
    return nonce + ct_tag[-16:] + ct_tag[:-16]


def b64(b: bytes) -> str:
    return base64.b64encode(b).decode()


def utf8_fault(b: bytes) -> str:
    try:
        b.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return f"incomplete utf-8 byte sequence from index {e.start}"
        return f"invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}"
    raise AssertionError("valid UTF-8")


AUTH_FAIL = "crypto error: XChaCha20-Poly1305 decrypt failed: "
B64_FAIL = "crypto error: base64 decode failed: "


def build_envelopes(f):
    r = rng("envelopes")
    key = rbytes(r, 32)
    texts = ["", "a", "hello world", "Héllo wörld ✓", "日本語のテキスト", "emoji 🧠🔐", "line\nfeed\ttab\u0000nul",
             '{"a":"agent","s":"user","t":"Prefers tea"}', "x" * 63, "y" * 64, "z" * 65, "long " * 300,
             "\u2028\u2029\ufeff", "\U0010ffff"]
    for i, t in enumerate(texts):
        nonce = rbytes(r, 24)
        blob = b64(seal(t.encode(), key, nonce))
        assert len(blob) == 4 * -(-(40 + len(t.encode())) // 3)
        f.ok(f"decrypt/text_{i}", "decrypt", {"encrypted_base64": blob, "encryption_key": key}, t)
    for i in range(6):
        k = rbytes(r, 32)
        t = "key " + str(i)
        f.ok(f"decrypt/key_{i}", "decrypt", {"encrypted_base64": b64(seal(t.encode(), k, rbytes(r, 24))),
                                             "encryption_key": k}, t)
    f.ok("decrypt/zero_key_zero_nonce", "decrypt",
         {"encrypted_base64": b64(seal(b"zero", bytes(32), bytes(24))), "encryption_key": bytes(32)}, "zero")

    env = seal("authentic".encode(), key, rbytes(r, 24))
    f.err("decrypt/wrong_key", "decrypt", {"encrypted_base64": b64(env), "encryption_key": bytes(32)},
          prefix=AUTH_FAIL)
    for pos in (0, 12, 23, 24, 31, 39, 40, 48):
        for bit in (0, 7):
            bad = bytearray(env)
            bad[pos] ^= 1 << bit
            f.err(f"decrypt/flip_{pos}_{bit}", "decrypt", {"encrypted_base64": b64(bytes(bad)), "encryption_key": key},
                  prefix=AUTH_FAIL)
    f.err("decrypt/truncated", "decrypt", {"encrypted_base64": b64(env[:-1]), "encryption_key": key}, prefix=AUTH_FAIL)
    f.err("decrypt/extended", "decrypt", {"encrypted_base64": b64(env + b"\x00"), "encryption_key": key},
          prefix=AUTH_FAIL)
    f.err("decrypt/tag_and_nonce_only_wrong", "decrypt", {"encrypted_base64": b64(env[:40]), "encryption_key": key},
          prefix=AUTH_FAIL)
    for n in (0, 1, 24, 39):
        f.err(f"decrypt/too_short_{n}", "decrypt", {"encrypted_base64": b64(env[:n]), "encryption_key": key},
              "crypto error: Encrypted data too short")
    empty_env = seal(b"", key, rbytes(r, 24))
    f.ok("decrypt/exactly_40", "decrypt", {"encrypted_base64": b64(empty_env), "encryption_key": key}, "")

    good = b64(env)
    bad_b64 = {
        "no_padding": good.rstrip("="),
        "inner_space": good[:8] + " " + good[8:],
        "trailing_newline": good + "\n",
        "urlsafe_dash": b64(b"\xfb" * 45).replace("+", "-"),
        "urlsafe_underscore": b64(b"\xff" * 45).replace("/", "_"),
        "bad_length": good[:-1] if not good.endswith("=") else good + "A",
        "star": "*" + good[1:],
        "extra_padding": good + "==",
    }
    one = b64(b"\x00" * 41)  # 41 bytes: ends in "==" with trailing bits
    bad_b64["nonzero_trailing_bits"] = one[:-3] + "B=="
    for name, text in bad_b64.items():
        assert text != good
        f.err(f"decrypt/b64_{name}", "decrypt", {"encrypted_base64": text, "encryption_key": key}, prefix=B64_FAIL)

    for i, raw in enumerate([b"\xff", b"abc\xc3", b"\xe2\x82", b"\xe2\x82x", b"a\xed\xa0\x80b", b"\xc0\xaf",
                             b"ok\xf0\x9f\x98", b"\xf8\x88\x80\x80\x80", b"caf\xe9", b"\x80abc"]):
        f.err(f"decrypt/not_utf8_{i}", "decrypt",
              {"encrypted_base64": b64(seal(raw, key, rbytes(r, 24))), "encryption_key": key},
              "crypto error: UTF-8 decode failed: " + utf8_fault(raw))

    # encrypt draws a fresh nonce: its length is fixed and it must open to the text
    for i, t in enumerate(texts):
        n = 40 + len(t.encode())
        pad = (3 - n % 3) % 3
        f._add(f"encrypt/text_{i}", "encrypt", {"plaintext": t, "encryption_key": key},
               result_regex="[A-Za-z0-9+/]{%d}%s" % (4 * -(-n // 3) - pad, "=" * pad),
               result_decrypt=[{"field": None, "encoding": "base64", "key": {"hex": key.hex()}, "plaintext": t}])
    for n in (0, 16, 31, 33):
        f.err(f"decrypt/key_len_{n}", "decrypt", {"encrypted_base64": good, "encryption_key": bytes(n)},
              f"expected 32 bytes, got {n}")
        f.err(f"decrypt/key_len_{n}_bad_blob", "decrypt", {"encrypted_base64": "***", "encryption_key": bytes(n)},
              f"expected 32 bytes, got {n}")
        f.err(f"encrypt/key_len_{n}", "encrypt", {"plaintext": "x", "encryption_key": bytes(n)},
              f"expected 32 bytes, got {n}")
    f.err("decrypt/key_as_str", "decrypt", {"encrypted_base64": good, "encryption_key": "k" * 32}, type_="TypeError")
    f.err("encrypt/key_as_str", "encrypt", {"plaintext": "x", "encryption_key": "k" * 32}, type_="TypeError")
