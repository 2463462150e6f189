"""Writes the seed corpora in fuzz/corpus/<target>/: valid records of every
reader (made with the installed module where it writes them) and a few
faulty ones. The first byte of a seed picks the reader inside its target.

    python fuzz/make_corpus.py     (with kelvane_core importable)
"""
import base64
import hashlib
import json
import pathlib
import struct

import kelvane_core as kc

HERE = pathlib.Path(__file__).resolve().parent
PHRASE = "abandon " * 11 + "about"
KEY = bytes(range(1, 33))
SEVEN = bytes([7]) + bytes(31)


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def seeds():
    keys = kc.derive_keys_from_mnemonic(PHRASE)
    seed = kc.derive_lsh_seed(PHRASE, keys["salt"])
    hasher = kc.LshHasher(seed, 4, 3, 7)
    prepared = json.loads(kc.prepare_fact("I like tea", KEY, KEY, hasher, [0.1, 0.2, 0.3, 0.4], 7.0,
                                          "conversation", "0x" + "ab" * 20, "agent"))
    bundle = kc.derive_bundle_from_mnemonic(PHRASE, 8453, "spa", "0x" + "cd" * 20)
    blob7 = kc.encrypt(compact({"a": "agent", "s": "src", "t": "tea with milk"}), SEVEN)
    emb7 = kc.encrypt("", SEVEN)
    fact = {"id": "f1", "encryptedBlob": "0x" + base64.b64decode(blob7).hex(), "encryptedEmbedding": emb7,
            "decayScore": "0.7", "timestamp": "1700000000", "createdAt": "1700000000", "isActive": True,
            "contentFp": "ab" * 32}
    claim = {"t": "Alice works at Acme", "c": "fact", "cf": 0.9, "i": 8, "cc": 2, "sa": "agent",
             "ea": "2025-01-02T03:04:05Z", "e": [{"n": "Alice", "tp": "person", "r": "employee"}], "st": "p"}
    v1 = {"id": "c1", "text": "Prefers tea", "type": "preference", "source": "user",
          "created_at": "2025-01-02T03:04:05Z", "schema_version": "1.0", "scope": "personal",
          "entities": [{"name": "Tea", "type": "concept"}], "importance": 7, "confidence": 0.5,
          "pin_status": "pinned", "metadata": {"topics_discussed": ["drinks"]}}
    userop = {"sender": "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "nonce": "0x1b", "factory": None,
              "callData": "0xb61d27f6" + "00" * 40, "callGasLimit": "0x30d40", "verificationGasLimit": "0x186a0",
              "preVerificationGas": "0xc350", "maxFeePerGas": "0x59682f00", "maxPriorityFeePerGas": "0x3b9aca00",
              "paymaster": "0x" + "11" * 20, "paymasterVerificationGasLimit": "0x10", "paymasterPostOpGasLimit": "0x20",
              "paymasterData": "0xdead", "signature": "0x"}
    candidate = {"id": "a", "text": "tea with milk", "embedding": [0.5, -1.0], "timestamp": "t", "source": "user"}
    i64 = lambda v: struct.pack("<q", v)

    yield "frame", [
        b"\x00" + compact({"a": [1, -2, 3.5, 1e300, 18446744073709551616, None, True, "\u00e9\\n"], "b": {}}).encode(),
        b"\x00" + b'{"a":1,"a":2}', b"\x00" + b"[[[[[[[[[[]]]]]]]]]]", b"\x00" + b'"\xff"',
        b"\x01" + base64.b64encode(b"hello world!!").decode().encode(), b"\x01" + b"aGk=", b"\x01" + b"aGk",
        b"\x02" + b"0aFF10", b"\x02" + b"abc",
        b"\x03" + b"2025-01-02T03:04:05.123456789+05:30", b"\x03" + b"1999-12-31t23:59:60z",
        b"\x04" + "  A\u0301\u0316 \u00c5ngstr\u00f6m \ufb01 \u2003x\u0345\u03a3 ".encode(),
        b"\x05" + struct.pack("<df", 0.1, 1e-7) + "s\u00e9\x01".encode(),
    ]
    yield "crypto", [
        b"\x00" + kc.encode_embedding_canonical([0.5, -2.0, 1e-40]).encode(),
        b"\x00" + kc.encode_embedding_canonical([0.25] * 640).encode(),
        b"\x00" + b"[1, 2.5e3, -0.0, 1e400, 123456789012345678901234567890]", b"\x00" + b"  ",
        b"\x01" + struct.pack("<4f", 1.0, -0.0, 3e38, 1e-45), b"\x01" + struct.pack("<2f", 0.5, 1.0),
        b"\x02" + bundle.encode(),
        b"\x03" + kc.encrypt("secret text", KEY).encode(), b"\x03" + b"AAAA",
        b"\x04" + PHRASE.encode(), b"\x04" + ("zoo " * 11 + "wrong").encode(), b"\x04" + ("legal " * 24).encode(),
        b"\x05" + "The Running foxes \u00c9T\u00c9 caf\u00e9 \u03a3\u03a3 running".encode(),
        b"\x06" + b"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", b"\x06" + b"ab" * 32, b"\x06" + b"spa-1",
        b"\x07" + b"\x03\x00\x02" + struct.pack("<3d", 0.5, -1.0, float("nan")),
    ]
    yield "store", [
        b"\x00" + compact({k: v for k, v in prepared.items() if k != "protobuf_bytes"} | {"version": 4}).encode(),
        b"\x00" + b'{"blind_indices":["a",1,null],"decay_score":"x"}',
        b"\x01" + compact(prepared).encode(), b"\x02" + compact([prepared, prepared]).encode(), b"\x02" + b"[]",
        b"\x03" + compact(userop).encode() + b"0x0000000071727De22E5E9d8BAf0edAc6f37da032" + b"\x00" * 7 + b"\x01",
        b"\x04" + b"0x7d1e3b0c5a2f94e6b8c04d17a3e9f25b6c80d4a1", b"\x04" + b"0x0x+ffffffffffffffffffffffffffffffff",
        b"\x05" + bytes(range(64)),
    ]
    yield "search", [
        b"\x00" + compact({"blindIndexes": [{"id": "b1", "fact": fact}, {"id": "b2", "fact": None},
                                            {"id": "b3", "fact": fact | {"id": "f2", "isActive": False}}]}).encode(),
        b"\x01" + compact({"facts": [fact, fact | {"decayScore": None}]}).encode(),
        b"\x02" + b"\x03\x02" + compact([candidate, candidate | {"id": "b", "source": None, "embedding": []}]).encode(),
        b"\x03" + compact([fact, fact | {"id": "f9", "encryptedBlob": "zz"}]).encode(),
        b"\x04" + b"\x00" + compact([[fact], [fact | {"id": "g"}, fact]]).encode(),
        b"\x05" + i64(1_700_000_000) + compact([{"category": "fact", "text": "tea", "created_at": 1_600_000_000},
                                                 {"text": 3}]).encode(),
        b"\x06" + b'{"data":{"fact":{"id":"x","isActive":true}}}', b"\x06" + b'{"fact":null}',
        b"\x07" + b"0x" + b"00ff" * 5,
    ]
    yield "claims", [
        b"\x00" + compact(claim).encode(), b"\x00" + compact(["t", "fact", 0.5, 3, "sa"]).encode(),
        b"\x01" + b'{"text":"old style","metadata":{"source":"x"}}', b"\x01" + b"plain text",
        b"\x02" + compact(v1).encode(),
        b"\x03" + i64(1_700_000_000) + b'{"tier":"soft","pinned_at":1600000000}',
        b"\x03" + i64(-1) + b'{"soft_half_life_days":0,"soft_max_boost":1e308,"hard_boost":-1}',
        b"\x04" + "  \u0130stanbul  CAF\u00c9 \u03a3".encode(),
    ]
    yield "extraction", [
        b"```json\n[{\"text\": \"x\"}]\n```", b"  plain answer \u3000".decode("latin-1").encode(), b"```", b"```\n```",
    ]


def dictionaries():
    """Member names and tokens of each family's records, in libFuzzer's format."""
    common = ["{", "}", "[", "]", ":", ",", "null", "true", "false", "-0", "1e400", "-1e400", "1e-400",
              "18446744073709551616", "9223372036854775807", "-9223372036854775809", "0.1", "NaN", "Infinity",
              "\\u0000", "\\ud800", "\\udc00", "\\\"", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xe2\x80\x83", "\xcc\x81"]
    words = {
        "frame": ["=", "==", "+", "/", "T", "Z", "z", "+00:00", "-23:59", ".", "60", "\xcd\x85"],
        "crypto": ["version", "schema", "derived-bundle-v1", "vault", "encryption_key", "dedup_key", "auth_key",
                   "lsh_seed", "signing", "kind", "owner-eoa", "session-key", "private_key", "address", "grant",
                   "account", "smart_account", "chain_id", "provisioned_at", "provisioned_by", "signer", "domain",
                   "chainId", "0x", "abandon", "about", "zoo", "wrong", "legal", "AAAA", "===="],
        "store": ["id", "timestamp", "owner", "encrypted_blob_hex", "blind_indices", "decay_score", "source",
                  "content_fp", "agent_id", "encrypted_embedding", "version", "protobuf_bytes", "fact_id",
                  "sender", "nonce", "factory", "factoryData", "callData", "callGasLimit", "verificationGasLimit",
                  "preVerificationGas", "maxFeePerGas", "maxPriorityFeePerGas", "paymaster",
                  "paymasterVerificationGasLimit", "paymasterPostOpGasLimit", "paymasterData", "signature",
                  "0x", "0x0x", "+", "255", "256"],
        "search": ["data", "blindIndexes", "fact", "facts", "id", "encryptedBlob", "encryptedEmbedding",
                   "decayScore", "timestamp", "createdAt", "isActive", "contentFp", "text", "embedding", "source",
                   "user", "user-inferred", "assistant", "external", "derived", "category", "created_at", "0x"],
        "claims": ["t", "c", "cf", "i", "cc", "sa", "sc", "ea", "e", "sup", "sby", "vf", "st", "n", "tp", "r",
                   "a", "s", "p", "fact", "pref", "rule", "goal", "epi", "sum", "person", "concept", "text",
                   "metadata", "source", "id", "type", "created_at", "schema_version", "1.0", "scope", "volatility",
                   "entities", "name", "role", "reasoning", "expires_at", "importance", "confidence",
                   "superseded_by", "pin_status", "pinned", "unpinned", "subtype", "session_id", "context",
                   "key_outcomes", "open_threads", "lessons", "topics_discussed", "files_affected", "import_source",
                   "tier", "none", "soft", "hard", "pinned_at", "soft_half_life_days", "soft_max_boost", "hard_boost"],
        "extraction": ["```", "```json", "\n", "\r\n", "\xe3\x80\x80"],
    }
    for target, extra in words.items():
        lines = [f'"{escape(w)}"' for w in dict.fromkeys(common + extra + [f'"{w}"' for w in extra])]
        yield target, "\n".join(lines) + "\n"


def escape(w):
    out = []
    for b in w.encode("utf-8", "surrogatepass") if isinstance(w, str) else w:
        out.append(chr(b) if 0x20 <= b < 0x7F and b not in (0x22, 0x5C) else f"\\x{b:02x}")
    return "".join(out)


def main():
    for target, items in seeds():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for item in items:
            (folder / hashlib.sha1(item).hexdigest()).write_bytes(item)
    for target, text in dictionaries():
        (HERE / "dict" / f"{target}.dict").parent.mkdir(exist_ok=True)
        (HERE / "dict" / f"{target}.dict").write_text(text)


if __name__ == "__main__":
    main()
