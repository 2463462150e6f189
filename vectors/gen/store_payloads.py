"""Fact protobuf, tombstones and the deterministic parts of prepared facts."""
import base64
import math
import re
import struct

from .common import Hasher, f32, jdump, jstr, rbytes, rng
from .lsh_codec import lsh_hash, safe_embedding
from .text_indexing import blind_indices, fingerprint

FAMILY = "store_payloads"
HEX = set("0123456789abcdefABCDEF")


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def wstr(tag: int, s: str) -> bytes:
    if not s:
        return b""
    b = s.encode()
    return bytes([tag]) + varint(len(b)) + b


def strict_hex(s: str):
    if len(s) % 2 or any(c not in HEX for c in s):
        return None
    return bytes.fromhex(s)


def encode_fact(doc: dict) -> bytes:
    """The lenient reader and the encoder, from the rules."""
    def text(k):
        v = doc.get(k)
        return v if isinstance(v, str) else ""
    out = wstr(0x0A, text("id")) + wstr(0x12, text("timestamp")) + wstr(0x1A, text("owner"))
    blob = strict_hex(text("encrypted_blob_hex"))
    if blob is not None:
        out += b"\x22" + varint(len(blob)) + blob
    idx = doc.get("blind_indices")
    if isinstance(idx, list):
        for e in idx:
            if isinstance(e, str):
                out += wstr(0x2A, e)
    d = doc.get("decay_score")
    d = float(d) if isinstance(d, (int, float)) and not isinstance(d, bool) else 0.8
    out += b"\x31" + struct.pack("<d", d) + b"\x38\x01"
    v = doc.get("version")
    v = v & 0xFFFFFFFF if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else 3
    out += b"\x40" + varint(v or 3)
    out += wstr(0x52, text("content_fp"))
    emb = doc.get("encrypted_embedding")
    if isinstance(emb, str):
        out += wstr(0x6A, emb)
    return out


def hexre(b: bytes) -> str:
    return b.hex()


TS_ALTERNATIVES = []
for frac, n in (("", 25), (r"\.\d{3}", 29), (r"\.\d{3}(?!000)\d{3}", 32), (r"\.\d{6}(?!000)\d{3}", 35)):
    TS_ALTERNATIVES.append((n, frac))


def ascii_hex_pattern(pattern_parts):
    """A regex over lower-case hex for an ASCII timestamp."""
    digit = "3[0-9]"
    out = []
    for p in pattern_parts:
        if p == "d":
            out.append(digit)
        else:
            out.append(p.encode().hex())
    return "".join(out)


def timestamp_hex_regex():
    """YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00 with its length byte,
    fraction digits the fewest of 0, 3, 6 or 9 that represent the time."""
    base = ["d"] * 4 + ["-"] + ["d"] * 2 + ["-"] + ["d"] * 2 + ["T"] + ["d"] * 2 + [":"] + ["d"] * 2 + [":"] + ["d"] * 2
    head = ascii_hex_pattern(base)
    tail = "+00:00".encode().hex()
    dot = "2e"
    d = "3[0-9]"
    zeros3 = "303030"
    alts = [
        "19" + head + tail,
        "1d" + head + dot + f"(?:{d}){{3}}" + tail,
        "20" + head + dot + f"(?:{d}){{3}}(?!{zeros3})(?:{d}){{3}}" + tail,
        "23" + head + dot + f"(?:{d}){{6}}(?!{zeros3})(?:{d}){{3}}" + tail,
    ]
    return "(?:" + "|".join(alts) + ")"


def tombstone_regex(fact_id: str, owner: str, version: int) -> str:
    head = wstr(0x0A, fact_id).hex() + "12"
    rest = wstr(0x1A, owner) + b"\x22\x00\x31" + bytes(8) + b"\x38\x00\x40" + varint(version or 3)
    return re.escape(head) + timestamp_hex_regex() + re.escape(rest.hex())


def build(f):
    build_protobuf(f)
    build_fact_mutations(f)
    build_tombstones(f)
    build_prepare(f)


def build_protobuf(f):
    r = rng("protobuf")
    full = {"id": "550e8400-e29b-41d4-a716-446655440000", "timestamp": "2025-01-02T03:04:05.678Z",
            "owner": "0x" + "ab" * 20, "encrypted_blob_hex": rbytes(r, 60).hex(),
            "blind_indices": [rbytes(r, 32).hex() for _ in range(3)], "decay_score": 0.7, "source": "user",
            "content_fp": rbytes(r, 32).hex(), "agent_id": "agent-1", "encrypted_embedding": "QUJD" * 10}
    docs = {
        "all_empty": {},
        "all_empty_explicit": {"id": "", "timestamp": "", "owner": "", "encrypted_blob_hex": "", "blind_indices": [],
                               "source": "", "content_fp": "", "agent_id": ""},
        "full": full,
        "no_embedding": {k: v for k, v in full.items() if k != "encrypted_embedding"},
        "embedding_empty": dict(full, encrypted_embedding=""),
        "embedding_null": dict(full, encrypted_embedding=None),
        "embedding_number": dict(full, encrypted_embedding=5),
        "blob_0x_prefix": dict(full, encrypted_blob_hex="0x" + full["encrypted_blob_hex"]),
        "blob_odd": dict(full, encrypted_blob_hex="abc"),
        "blob_upper": dict(full, encrypted_blob_hex="ABCD"),
        "blob_lower": dict(full, encrypted_blob_hex="abcd"),
        "blob_space": dict(full, encrypted_blob_hex="ab cd"),
        "blob_nonhex": dict(full, encrypted_blob_hex="zz"),
        "blob_number": dict(full, encrypted_blob_hex=1234),
        "blob_200_bytes": dict(full, encrypted_blob_hex=rbytes(r, 200).hex()),
        "indices_mixed": dict(full, blind_indices=["a", "", 5, "b", None, ["c"], True]),
        "indices_not_array": dict(full, blind_indices="abc"),
        "indices_many": dict(full, blind_indices=[f"idx{i}" for i in range(40)]),
        "decay_string": dict(full, decay_score="0.5"),
        "decay_int_1": dict(full, decay_score=1),
        "decay_zero": dict(full, decay_score=0),
        "decay_negative": dict(full, decay_score=-2.5),
        "decay_null": dict(full, decay_score=None),
        "decay_bool": dict(full, decay_score=True),
        "decay_tiny": dict(full, decay_score=5e-324),
        "decay_big_int": dict(full, decay_score=12345678901234567890),
        "decay_third": dict(full, decay_score=1 / 3),
        "version_0": dict(full, version=0),
        "version_3": dict(full, version=3),
        "version_4": dict(full, version=4),
        "version_127": dict(full, version=127),
        "version_128": dict(full, version=128),
        "version_300": dict(full, version=300),
        "version_u32_max": dict(full, version=4294967295),
        "version_2_32": dict(full, version=4294967296),
        "version_2_32_plus_5": dict(full, version=4294967301),
        "version_u64_max": dict(full, version=18446744073709551615),
        "version_negative": dict(full, version=-1),
        "version_fraction": dict(full, version=4.5),
        "version_string": dict(full, version="4"),
        "text_127": dict(full, id="x" * 127),
        "text_128": dict(full, id="y" * 128),
        "text_16384": dict(full, content_fp="z" * 16384),
        "unicode": dict(full, owner="ówner ✓", id="日本"),
        "source_agent_ignored": dict(full, source="other", agent_id="another"),
        "unknown_keys": dict(full, extra={"x": 1}, protobuf_bytes=[1, 2]),
        "wrong_types": {"id": 1, "timestamp": None, "owner": [], "content_fp": {}},
    }
    for name, doc in docs.items():
        f.ok(f"fact/{name}", "encode_fact_protobuf", {"json_str": jdump(doc)}, encode_fact(doc))
    # Key order and white space of the input do not matter.
    spaced = '{\n  "version": 4,\n  "id": "a",\n  "decay_score": 0.25\n}'
    f.ok("fact/spaced_reordered", "encode_fact_protobuf", {"json_str": spaced},
         encode_fact({"version": 4, "id": "a", "decay_score": 0.25}))
    f.ok("fact/exponent_decay", "encode_fact_protobuf", {"json_str": '{"decay_score":2.5E-1}'},
         encode_fact({"decay_score": 0.25}))
    assert encode_fact({}) == b"\x22\x00\x31" + struct.pack("<d", 0.8) + b"\x38\x01\x40\x03"
    for name, text in (("array", "[]"), ("string", '"x"'), ("number", "5"), ("null", "null"), ("true", "true")):
        f.err(f"fact/not_object_{name}", "encode_fact_protobuf", {"json_str": text}, "expected JSON object")
    for name, text in (("empty", ""), ("garbage", "{x"), ("trailing", "{} x"), ("unterminated", '{"id":"a"')):
        f.err(f"fact/bad_json_{name}", "encode_fact_protobuf", {"json_str": text})
    f.err("fact/bytes_refused", "encode_fact_protobuf", {"json_str": b"{}"}, type_="TypeError")


def build_tombstones(f):
    cases = [("plain", "550e8400-e29b-41d4-a716-446655440000", "0x" + "cd" * 20, None),
             ("empty_id", "", "0xowner", None), ("empty_owner", "fact", "", None), ("both_empty", "", "", None),
             ("v0", "f", "o", 0), ("v3", "f", "o", 3), ("v4", "f", "o", 4), ("v300", "f", "o", 300),
             ("v_u32_max", "f", "o", 4294967295), ("long_id", "i" * 200, "o" * 130, 4), ("unicode", "ïd", "ówner", 1)]
    for name, fid, owner, version in cases:
        args = {"fact_id": fid, "owner": owner}
        if version is not None:
            args["version"] = version
        f.match(f"tombstone/{name}", "encode_tombstone_protobuf", args, tombstone_regex(fid, owner, version or 3))
        if version is None:
            f.match(f"prepare_tombstone/{name}", "prepare_tombstone", {"fact_id": fid, "owner": owner},
                    tombstone_regex(fid, owner, 3))
    f.match("tombstone/version_none", "encode_tombstone_protobuf", {"fact_id": "f", "owner": "o", "version": None},
            tombstone_regex("f", "o", 3))
    f.err("tombstone/version_negative", "encode_tombstone_protobuf", {"fact_id": "f", "owner": "o", "version": -1},
          type_="OverflowError")
    f.err("tombstone/version_2_32", "encode_tombstone_protobuf",
          {"fact_id": "f", "owner": "o", "version": 4294967296}, type_="OverflowError")
    f.err("tombstone/version_float", "encode_tombstone_protobuf", {"fact_id": "f", "owner": "o", "version": 4.0},
          type_="TypeError")


def f32_payload(emb):
    return base64.b64encode(b"".join(struct.pack("<f", f32(x)) for x in emb)).decode()


def clamp01(x):
    if x < 0.0:
        x = 0.0
    if x > 1.0:
        x = 1.0
    return x


PREPARED_KEYS = ["fact_id", "timestamp", "owner", "encrypted_blob_hex", "blind_indices", "decay_score", "source",
                 "content_fp", "agent_id", "encrypted_embedding", "protobuf_bytes"]


BYTE = r"(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)"
HEX_LOWER = r"(?:4[89]|5[0-7]|9[7-9]|10[0-2])"          # ASCII 0-9, a-f
DIGIT = r"(?:4[89]|5[0-7])"                            # ASCII 0-9
B64 = r"(?:4[37]|4[89]|5[0-7]|61|6[5-9]|[78]\d|90|9[7-9]|1[01]\d|12[0-2])"  # + / 0-9 = A-Z a-z


def byte_list(parts):
    """A regex for a JSON array of byte values: exact bytes or per-byte patterns."""
    out = []
    for p in parts:
        if isinstance(p, (bytes, bytearray)):
            out.extend(str(b) for b in p)
        else:
            out.append(p)
    return r"\[" + ",".join(out) + r"\]"


def prepared_regex(owner, blob_len, indices, decay, source, fp, agent, emb_len):
    """The whole PreparedFact text with only the fresh parts left open: the
    version 7 id, the millisecond time, the envelope bytes and the encrypted
    embedding (whose lengths are fixed by the inputs)."""
    esc = re.escape
    uuid_re = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
    ts_re = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
    text = ('{"fact_id":"' + uuid_re + '","timestamp":"' + ts_re + '","owner":' + esc(jstr(owner))
            + ',"encrypted_blob_hex":"[0-9a-f]{' + str(2 * blob_len) + '}","blind_indices":'
            + esc(jdump(indices)) + ',"decay_score":' + esc(jdump(decay)) + ',"source":' + esc(jstr(source))
            + ',"content_fp":' + esc(jstr(fp)) + ',"agent_id":' + esc(jstr(agent))
            + ',"encrypted_embedding":"[A-Za-z0-9+/]{' + str(emb_len - 2) + '}[A-Za-z0-9+/=]{2}","protobuf_bytes":')
    uuid_bytes = []
    for i in range(36):
        uuid_bytes.append("45" if i in (8, 13, 18, 23) else "55" if i == 14 else "(?:56|57|97|98)" if i == 19
                          else HEX_LOWER)
    ts_bytes = []
    for ch in "dddd-dd-ddTdd:dd:dd.dddZ":
        ts_bytes.append(DIGIT if ch == "d" else str(ord(ch)))
    parts = [b"\x0a\x24", *uuid_bytes, b"\x12\x18", *ts_bytes]
    parts.append(wstr(0x1A, owner))
    parts.append(b"\x22" + varint(blob_len))
    parts.extend([BYTE] * blob_len)
    for ix in indices:
        parts.append(wstr(0x2A, ix))
    dbytes = struct.pack("<d", decay) if decay is not None else None
    parts.append(b"\x31")
    parts.extend([dbytes] if dbytes else [BYTE] * 8)
    parts.append(b"\x38\x01\x40\x03" + wstr(0x52, fp) + b"\x6a" + varint(emb_len))
    parts.extend([B64] * emb_len)
    return text + byte_list([p for p in parts if p != b""]) + "}"


def build_prepare(f):
    r = rng("prepare")
    enc, dedup = rbytes(r, 32), rbytes(r, 32)
    h = Hasher(rbytes(r, 32), 4, 3, 8)
    texts = ["Prefers dark roast coffee", "", "Quote \" backslash \\ tab\t newline\n ctrl\u0001 slash / é ✓",
             "Meeting with Bob about the budget on Tuesday", "RUNNING runners ran", "x" * 200]

    def case(id_, fn, args, text, emb, decay, source, owner, agent):
        doc = '{"a":' + jstr(agent) + ',"s":' + jstr(source) + ',"t":' + jstr(text) + "}"
        indices = blind_indices(text) + lsh_hash(h, [f32(x) for x in emb])
        fp = fingerprint(text, dedup)
        decay = None if math.isnan(decay) else decay
        emb_len = 4 * -(-(40 + len(f32_payload(emb))) // 3)
        f._add(id_, fn, args,
               result_regex=prepared_regex(owner, 40 + len(doc.encode()), indices, decay, source, fp, agent, emb_len),
               result_fields={"owner": owner, "blind_indices": indices, "decay_score": decay, "source": source,
                              "content_fp": fp, "agent_id": agent},
               result_keys=PREPARED_KEYS,
               result_decrypt=[{"field": "encrypted_blob_hex", "encoding": "hex", "key": {"hex": enc.hex()},
                                "plaintext": doc},
                               {"field": "encrypted_embedding", "encoding": "base64", "key": {"hex": enc.hex()},
                                "plaintext": f32_payload(emb)}])

    importances = [7, 0, -3, 15, 10, 1, 5.5, 0.1, math.nan, math.inf, -math.inf, 3, 9.99, 10.01]
    for i, imp in enumerate(importances):
        text = texts[i % len(texts)]
        emb = [r.uniform(-1, 1) for _ in range(4)]
        while not safe_embedding(h, [f32(x) for x in emb]):
            emb = [r.uniform(-1, 1) for _ in range(4)]
        agent, source = f"agent-{i}", ["user", "assistant", "", "weird \"src\""][i % 4]
        owner = "" if i == 5 else "0x" + f"{i:02x}" * 20
        args = {"text": text, "encryption_key": enc, "dedup_key": dedup, "lsh_hasher": h, "embedding": emb,
                "importance": imp, "source": source, "owner": owner, "agent_id": agent}
        case(f"prepare/importance_{i}", "prepare_fact", args, text, emb, clamp01(imp / 10), source, owner, agent)
    # the production shape: 640 single-precision values, 20 tables of 32 bits
    hp = Hasher(rng("lsh-production").randbytes(32), 640)
    emb = [round(r.gauss(0, 0.05), 6) for _ in range(640)]
    while not safe_embedding(hp, [f32(x) for x in emb]):
        emb = [round(r.gauss(0, 0.05), 6) for _ in range(640)]
    h_saved, h = h, hp
    text = "The production embedding has 640 dimensions"
    case("prepare/production_shape", "prepare_fact",
         {"text": text, "encryption_key": enc, "dedup_key": dedup, "lsh_hasher": hp, "embedding": emb,
          "importance": 8, "source": "user", "owner": "0x" + "ab" * 20, "agent_id": "agent"},
         text, emb, 0.8, "user", "0x" + "ab" * 20, "agent")
    h = h_saved
    for i, score in enumerate([0.5, 1.7, -0.2, 0.0, 1.0, 0.123456789, math.nan, 5e-324]):
        text = texts[i % len(texts)]
        emb = [0.5, -0.25, 0.125, 1.0]
        args = {"text": text, "encryption_key": enc, "dedup_key": dedup, "lsh_hasher": h, "embedding": emb,
                "decay_score": score, "source": "user", "owner": "", "agent_id": "a"}
        case(f"prepare_decay/{i}", "prepare_fact_with_decay_score", args, text, emb, clamp01(score), "user", "", "a")
    base = {"text": "x", "encryption_key": enc, "dedup_key": dedup, "lsh_hasher": h, "embedding": [1, 2, 3, 4],
            "importance": 5, "source": "s", "owner": "o", "agent_id": "a"}
    for n in (0, 31, 33):
        f.err(f"prepare/enc_key_{n}", "prepare_fact", dict(base, encryption_key=bytes(n)), f"expected 32 bytes, got {n}")
        f.err(f"prepare/dedup_key_{n}", "prepare_fact", dict(base, dedup_key=bytes(n)), f"expected 32 bytes, got {n}")
        f.err(f"prepare/both_keys_{n}", "prepare_fact", dict(base, encryption_key=bytes(n), dedup_key=bytes(1)),
              f"expected 32 bytes, got {n}")
        f.err(f"prepare_decay/enc_key_{n}", "prepare_fact_with_decay_score",
              {**{k: v for k, v in base.items() if k != "importance"}, "decay_score": 0.5, "encryption_key": bytes(n)},
              f"expected 32 bytes, got {n}")
    for n in (0, 3, 5):
        f.err(f"prepare/embedding_len_{n}", "prepare_fact", dict(base, embedding=[0.5] * n),
              f"LSH error: embedding dimension mismatch: expected 4, got {n}")
    f.err("prepare/embedding_str", "prepare_fact", dict(base, embedding="1234"), type_="TypeError")
    f.err("prepare/hasher_wrong_type", "prepare_fact", dict(base, lsh_hasher=None), type_="TypeError")


def build_fact_mutations(f):
    """Fact documents whose members take values of every JSON type: the
    lenient reader keeps what has the right type and defaults the rest."""
    r = rng("protobuf-mutations")
    vals = [None, True, False, 0, 1, -1, 3, 4, 2 ** 32 + 4, 0.25, 1e300, -0.0, "", "abc", "0xab", "ABcd", "a" * 130,
            [], ["x", 1, "", "y"], {}, {"a": 1}]
    keys = ["id", "timestamp", "owner", "encrypted_blob_hex", "blind_indices", "decay_score", "source", "content_fp",
            "agent_id", "encrypted_embedding", "version", "unknown"]
    for n in range(80):
        doc = {}
        for k in r.sample(keys, r.randint(0, len(keys))):
            doc[k] = r.choice(vals)
        f.ok(f"fact/mutation_{n}", "encode_fact_protobuf", {"json_str": jdump(doc)}, encode_fact(doc))
