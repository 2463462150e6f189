"""The locality-sensitive hasher and the embedding codec."""
import base64
import math
import struct
from fractions import Fraction

import numpy as np

import lsh_reference

from .common import Hasher, f32, rbytes, rng

FAMILY = "lsh_codec"


# ------------------------------------------------------------ LSH oracle

_planes = {}


def planes(h: Hasher):
    key = (h.seed, h.dims, h.n_tables, h.n_bits)
    if key not in _planes:
        _planes[key] = lsh_reference.planes(*key)
    return _planes[key]


def lsh_hash(h: Hasher, emb):
    return lsh_reference.lsh_hash(planes(h), emb)


def min_abs_dot(h: Hasher, emb):
    m = math.inf
    for table in planes(h):
        for plane in table:
            m = min(m, abs(lsh_reference.dot(plane, emb)))
    return m


def safe_embedding(h, emb):
    """Keeps generated embeddings away from dots within rounding noise of zero,
    where another math library's log/cos could flip a bit."""
    return min_abs_dot(h, emb) > 1e-9


# ------------------------------------------------------------ codec oracle

def fmt32_plain(x: float) -> str:
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return np.format_float_positional(np.float32(x), unique=True, trim="-")


def encode_canonical(emb):
    """(payload, None) or (None, error message)."""
    if not emb:
        return "", None
    if len(emb) == 640:
        for i, x in enumerate(emb):
            if not math.isfinite(x):
                return None, (f"invalid input: embedding[{i}] is {fmt32_plain(x)} — non-finite components are not "
                              "encodable (they would permanently poison cosine similarity on-chain)")
            if abs(x) > 65504:
                return None, (f"invalid input: embedding[{i}] = {fmt32_plain(x)} exceeds the f16 range (|x| <= 65504); "
                              "refusing to silently saturate to ±inf")
        buf = np.array(emb, dtype=np.float32).astype("<f2").tobytes()
    else:
        for i, x in enumerate(emb):
            if not math.isfinite(x):
                return None, (f"invalid input: embedding[{i}] is {fmt32_plain(x)} — non-finite components are not "
                              "encodable (they would permanently poison cosine similarity on-chain)")
        buf = np.array(emb, dtype="<f4").tobytes()
    return base64.b64encode(buf).decode(), None


def decode_buffer(buf: bytes):
    if len(buf) == 1280:
        return [float(v) for v in np.frombuffer(buf, dtype="<f2").astype(np.float32)]
    if len(buf) % 4:
        return None
    return [float(v) for v in np.frombuffer(buf, dtype="<f4")]


def fraction_to_f32(q: Fraction) -> float:
    """Exact decimal -> nearest binary32 (ties to even), rounded once."""
    if q == 0:
        return 0.0
    sign = -1.0 if q < 0 else 1.0
    q = abs(q)
    e = q.numerator.bit_length() - q.denominator.bit_length()
    if Fraction(2) ** e > q:
        e -= 1
    if Fraction(2) ** (e + 1) <= q:
        e += 1
    if e > 127:
        return sign * math.inf
    e = max(e, -126)
    scaled = q / Fraction(2) ** (e - 23)
    m = scaled.numerator // scaled.denominator
    rem = scaled - m
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and m % 2):
        m += 1
    val = Fraction(m) * Fraction(2) ** (e - 23)
    if val >= 2 ** 128:
        return sign * math.inf
    return sign * float(val)


def fr(text):
    return Fraction(text)


def build(f):
    # worked examples: payload sizes of the two widths
    assert len(encode_canonical([0.5] * 640)[0]) == 1708
    assert len(base64.b64decode(encode_canonical([0.5] * 641)[0])) == 2564
    assert fmt32_plain(70000.0) == "70000" and fmt32_plain(f32(0.1)) == "0.1"
    build_lsh(f)
    build_codec(f)
    f16_boundaries(f)
    legacy_midpoints(f)
    production_shape(f)


SEED32 = bytes(range(32))


def build_lsh(f):
    r = rng("lsh")
    configs = [
        ("s16_d1_t1_b1", rbytes(r, 16), 1, 1, 1),
        ("s32_d3_t2_b4", SEED32, 3, 2, 4),
        ("s32_d8_t4_b8", rbytes(r, 32), 8, 4, 8),
        ("s17_d16_t3_b16", rbytes(r, 17), 16, 3, 16),
        ("s64_d5_t20_b32", rbytes(r, 64), 5, 20, 32),
        ("s32_d2_t1_b64", rbytes(r, 32), 2, 1, 64),
        ("s32_d300_t2_b14", rbytes(r, 32), 300, 2, 14),  # 33,600 stream bytes: five HKDF blocks
    ]
    for name, seed, dims, nt, nb in configs:
        h = Hasher(seed, dims, nt, nb)
        f.ok(f"ctor/{name}", "LshHasher", {"seed": seed, "dims": dims, "n_tables": nt, "n_bits": nb},
             {"tables": nt, "bits": nb, "dimensions": dims})
        embs = []
        for i in range(6):
            embs.append([r.uniform(-1, 1) for _ in range(dims)])
        embs.append([0.0] * dims)                   # dot 0.0 -> every bit 1
        embs.append([-0.0] * dims)
        embs.append([r.gauss(0, 1e-3) for _ in range(dims)])
        base = embs[0]
        embs.append([x * 1000.0 for x in base])     # positive scaling keeps every bucket
        embs.append([-x for x in base])             # negation flips every bit
        embs.append([float(r.randint(-5, 5)) for _ in range(dims)])
        embs.append([math.nan] + [1.0] * (dims - 1))  # NaN dots give 0
        embs.append([math.inf] + [0.0] * (dims - 1))
        for i, e in enumerate(embs):
            finite = all(math.isfinite(x) for x in e)
            if finite and any(e) and not safe_embedding(h, e):
                continue
            f.ok(f"hash/{name}/{i}", "LshHasher.hash", {"self": h, "embedding": e}, lsh_hash(h, e))
        f.err(f"hash/{name}/short", "LshHasher.hash", {"self": h, "embedding": [0.5] * (dims - 1)},
              f"LSH error: embedding dimension mismatch: expected {dims}, got {dims - 1}")
        f.err(f"hash/{name}/long", "LshHasher.hash", {"self": h, "embedding": [0.5] * (dims + 1)},
              f"LSH error: embedding dimension mismatch: expected {dims}, got {dims + 1}")
    # Defaults: 20 tables of 32 bits.
    h = Hasher(SEED32, 4)
    f.ok("ctor/defaults", "LshHasher", {"seed": SEED32, "dims": 4}, {"tables": 20, "bits": 32, "dimensions": 4})
    for i in range(4):
        e = [r.uniform(-1, 1) for _ in range(4)]
        if safe_embedding(h, e):
            f.ok(f"hash/defaults/{i}", "LshHasher.hash", {"self": h, "embedding": e}, lsh_hash(h, e))
    # Seeds differing in one byte give unrelated hashers.
    seed2 = bytes([SEED32[0] ^ 1]) + SEED32[1:]
    h2 = Hasher(seed2, 4)
    e = [0.25, -0.5, 0.75, -1.0]
    f.ok("hash/defaults/seed_flip_a", "LshHasher.hash", {"self": h, "embedding": e}, lsh_hash(h, e))
    f.ok("hash/defaults/seed_flip_b", "LshHasher.hash", {"self": h2, "embedding": e}, lsh_hash(h2, e))
    f.err("hash/defaults/empty", "LshHasher.hash", {"self": h, "embedding": []},
          "LSH error: embedding dimension mismatch: expected 4, got 0")
    # Construction errors, checked in order.
    for n in (0, 1, 8, 15):
        f.err(f"ctor/seed_{n}", "LshHasher", {"seed": bytes(n), "dims": 4},
              f"LSH error: seed too short: expected >= 16 bytes, got {n}")
    f.ok("ctor/seed_16", "LshHasher", {"seed": bytes(16), "dims": 4}, {"tables": 20, "bits": 32, "dimensions": 4})
    f.err("ctor/dims_0", "LshHasher", {"seed": SEED32, "dims": 0}, "LSH error: dims must be positive, got 0")
    f.err("ctor/tables_0", "LshHasher", {"seed": SEED32, "dims": 4, "n_tables": 0},
          "LSH error: n_tables must be positive, got 0")
    f.err("ctor/bits_0", "LshHasher", {"seed": SEED32, "dims": 4, "n_bits": 0},
          "LSH error: n_bits must be positive, got 0")
    f.err("ctor/short_seed_before_dims", "LshHasher", {"seed": bytes(3), "dims": 0, "n_tables": 0, "n_bits": 0},
          "LSH error: seed too short: expected >= 16 bytes, got 3")
    f.err("ctor/dims_before_tables", "LshHasher", {"seed": SEED32, "dims": 0, "n_tables": 0, "n_bits": 0},
          "LSH error: dims must be positive, got 0")
    f.err("ctor/tables_before_bits", "LshHasher", {"seed": SEED32, "dims": 1, "n_tables": 0, "n_bits": 0},
          "LSH error: n_tables must be positive, got 0")
    f.err("ctor/dims_negative", "LshHasher", {"seed": SEED32, "dims": -1}, type_="OverflowError")
    f.err("ctor/seed_as_str", "LshHasher", {"seed": "x" * 32, "dims": 4}, type_="TypeError")


def build_codec(f):
    r = rng("codec")
    # ---- encode: lengths around the half-precision size
    for n in (0, 1, 2, 3, 5, 16, 319, 321, 639, 640, 641):
        e = [r.uniform(-2, 2) if k < 8 else round(r.uniform(-2, 2), 6) for k in range(n)]
        payload, err = encode_canonical([f32(x) for x in e])
        f.ok(f"encode/len_{n}", "encode_embedding_canonical", {"embedding": e}, payload)
    # 320 single-precision values would be 1280 bytes, which every reader
    # takes for 640 half-precision values: the payload could not round-trip,
    # so it is refused rather than written.
    f.err("encode/len_320_refused", "encode_embedding_canonical", {"embedding": [0.5] * 320},
          prefix="invalid input: ")
    # values that exercise binary16 rounding: ties, subnormals, signed zero, the range edge
    special16 = [0.0, -0.0, 65504.0, -65504.0, 65488.0, 1.0 + 2 ** -11, 1.0 + 3 * 2 ** -11, 2 ** -24, 2 ** -25,
                 2 ** -25 + 2 ** -40, 2 ** -26, 6.1e-5, 5.96e-8, 0.1, 1 / 3, -2.5e-6, 2048.5, 2049.0, 4097.0,
                 1e-10, 65503.9]
    for k in range(0, len(special16), 7):
        e = special16[k:k + 7] + [round(r.uniform(-1, 1), 6) for _ in range(640 - 7)]
        payload, err = encode_canonical([f32(x) for x in e])
        f.ok(f"encode/f16_specials_{k}", "encode_embedding_canonical", {"embedding": e}, payload)
        buf = base64.b64decode(payload)
        f.ok(f"decode/f16_specials_{k}", "decode_embedding_universal", {"payload": payload}, decode_buffer(buf))
    special32 = [0.0, -0.0, 1e-45, -1e-45, 1.17549435e-38, 3.4028234663852886e38, 70000.0, 65504.5, 0.1, 1 / 3,
                 16777217.0, 1e30, -1e-30, 2.5, 1e300 * 0 + 1.5]
    f.ok("encode/f32_specials", "encode_embedding_canonical", {"embedding": special32},
         encode_canonical([f32(x) for x in special32])[0])
    # single-precision narrowing on entry
    narrow = [0.1, 0.2, 1 / 3, 1e-40, 16777217.0, 2 ** 24 + 3.0]
    f.ok("encode/narrowed", "encode_embedding_canonical", {"embedding": narrow},
         encode_canonical([f32(x) for x in narrow])[0])
    f.ok("encode/ints_accepted", "encode_embedding_canonical", {"embedding": [1, -2, 3]},
         encode_canonical([1.0, -2.0, 3.0])[0])
    # range limit of the 640 form
    for name, val in (("65504", 65504.0), ("65504_5", 65504.5), ("70000", 70000.0), ("neg70000", -70000.0),
                      ("65519", 65519.0), ("1e6", 1e6), ("huge", 1e38)):
        for idx in (0, 639):
            e = [0.5] * 640
            e[idx] = val
            payload, err = encode_canonical([f32(x) for x in e])
            if err:
                f.err(f"encode/range_{name}_at_{idx}", "encode_embedding_canonical", {"embedding": e}, err)
            else:
                f.ok(f"encode/range_{name}_at_{idx}", "encode_embedding_canonical", {"embedding": e}, payload)
        e = [0.5] * 641
        e[3] = val
        f.ok(f"encode/range_{name}_641", "encode_embedding_canonical", {"embedding": e},
             encode_canonical([f32(x) for x in e])[0])
    # single-precision overflow on entry becomes infinity, then non-finite
    for n in (1, 3, 640, 641):
        for name, val in (("nan", math.nan), ("inf", math.inf), ("neginf", -math.inf), ("overflow", 1e39)):
            e = [0.25] * n
            e[n // 2] = val
            payload, err = encode_canonical([f32(x) for x in e])
            assert err
            f.err(f"encode/{name}_len_{n}", "encode_embedding_canonical", {"embedding": e}, err)
    e = [0.5] * 640
    e[5], e[9] = 70000.0, math.nan
    f.err("encode/first_fault_range", "encode_embedding_canonical", {"embedding": e},
          encode_canonical([f32(x) for x in e])[1])
    e[5], e[9] = math.inf, 70000.0
    f.err("encode/first_fault_nonfinite", "encode_embedding_canonical", {"embedding": e},
          encode_canonical([f32(x) for x in e])[1])
    f.err("encode/str_refused", "encode_embedding_canonical", {"embedding": "0.5"}, type_="TypeError")

    # ---- decode
    for n in (1, 2, 4, 319, 320, 321, 639, 641):
        vals = [f32(r.uniform(-3, 3)) for _ in range(n)]
        payload = base64.b64encode(np.array(vals, dtype="<f4").tobytes()).decode()
        want = decode_buffer(base64.b64decode(payload))
        f.ok(f"decode/f32_len_{n}", "decode_embedding_universal", {"payload": payload}, want)
    # 320 single-precision values are 1280 bytes, read as 640 half-precision values
    raw = rbytes(r, 1280)
    f.ok("decode/1280_bytes_is_f16", "decode_embedding_universal", {"payload": base64.b64encode(raw).decode()},
         decode_buffer(raw))
    halfs = np.array([0x7C00, 0xFC00, 0x7E00, 0x0001, 0x8001, 0x3C00, 0x7BFF, 0x8000] * 80, dtype="<u2").tobytes()
    want = decode_buffer(halfs)
    f.ok("decode/f16_special_codes", "decode_embedding_universal", {"payload": base64.b64encode(halfs).decode()}, want)
    f32s = struct.pack("<4I", 0x7F800000, 0xFF800000, 0x00000001, 0x80000000)
    f.ok("decode/f32_special_bits", "decode_embedding_universal", {"payload": base64.b64encode(f32s).decode()},
         decode_buffer(f32s))
    for text in ("", "   ", "\n\t", "\u3000"):
        f.ok(f"decode/blank_{len(text)}_{ord(text[0]) if text else 0}", "decode_embedding_universal",
             {"payload": text}, [])
    payload = base64.b64encode(struct.pack("<2f", 1.5, -2.0)).decode()
    f.ok("decode/trimmed", "decode_embedding_universal", {"payload": " \n" + payload + "\u00a0"}, [1.5, -2.0])
    for n in (1, 2, 3, 5, 6, 7, 1279, 1281, 1282):
        buf = rbytes(r, n)
        f.err(f"decode/length_{n}", "decode_embedding_universal", {"payload": base64.b64encode(buf).decode()},
              f"invalid input: decoded embedding buffer has length {n} (expected 1280 for f16, or a multiple of 4 for f32)")
    for name, text in (("no_padding", base64.b64encode(b"\x00" * 5).decode().rstrip("=")),
                       ("inner_space", "AAAA AAAA"), ("urlsafe", "AAA-AAA_"), ("star", "AAA*"),
                       ("bad_tail_bits", "AAB="), ("excess_padding", "AAAA====")):
        f.err(f"decode/b64_{name}", "decode_embedding_universal", {"payload": text}, prefix="base64 decode failed: ")
    # legacy JSON arrays: each number rounded once to the nearest single-precision value
    legacy = {
        "spec_spaces": (" [1, 2.5, -3] ", ["1", "2.5", "-3"]),
        "empty_array": ("[]", []),
        "decimals": ("[0.1,-0.2,0.3]", ["0.1", "-0.2", "0.3"]),
        "exponents": ("[1e-3,2E+2,-5e0]", ["1e-3", "2E+2", "-5e0"]),
        "big_int": ("[123456789012345678901234567890]", ["123456789012345678901234567890"]),
        "f32_tie_decimal": ("[16777217]", ["16777217"]),
        "double_rounding": ("[1.00000005960464477539062500000001]", ["1.00000005960464477539062500000001"]),
        "tiny": ("[1e-50]", ["1e-50"]),
        "f32_subnormal": ("[1e-40]", ["1e-40"]),
        "huge_to_inf": ("[1e39]", ["1e39"]),
        "beyond_double": ("[1e400]", ["1e400"]),
        "negative_zero": ("[-0.0]", ["-0.0"]),
        "newline_inside": ("[\n1,\n2\n]", ["1", "2"]),
        "640_values": ("[" + ",".join(["0.5"] * 640) + "]", ["0.5"] * 640),
    }
    for name, (text, nums) in legacy.items():
        want = []
        for s in nums:
            v = fraction_to_f32(Fraction(s))
            if s.startswith("-") and v == 0:
                v = -0.0
            want.append(v)
        f.ok(f"decode/legacy_{name}", "decode_embedding_universal", {"payload": text}, want)
    for name, text in (("unterminated", "[1, 2"), ("trailing", "[1] x"), ("string_item", '["1"]'),
                       ("object", "[{}]"), ("nested", "[[1]]"), ("bare_bracket", "["), ("nan_word", "[NaN]"),
                       ("trailing_comma", "[1,]"), ("leading_plus", "[+1]"), ("null_item", "[null]")):
        f.err(f"decode/legacy_bad_{name}", "decode_embedding_universal", {"payload": text},
              prefix="invalid JSON embedding array: ")


def f16_boundaries(f):
    """640-vectors of values at and next to the midpoints between adjacent
    binary16 values, where round-to-nearest-even decides."""
    r = rng("f16-boundaries")

    def f32_next(x, up):
        bits = struct.unpack("<I", struct.pack("<f", x))[0]
        bits += 1 if (x >= 0) == up else -1
        return struct.unpack("<f", struct.pack("<I", bits))[0]

    for v in range(6):
        vals = []
        while len(vals) < 640:
            code = r.randint(0, 0x7BFE)  # finite, below the largest value
            lo = float(np.frombuffer(struct.pack("<H", code), dtype="<f2")[0])
            hi = float(np.frombuffer(struct.pack("<H", code + 1), dtype="<f2")[0])
            mid = (lo + hi) / 2
            sign = -1.0 if r.random() < 0.5 else 1.0
            kind = r.randrange(3)
            x = mid if kind == 0 else f32_next(mid, kind == 1) if mid != 0 else mid
            vals.append(sign * x)
        payload, err = encode_canonical(vals)
        f.ok(f"encode/f16_midpoints_{v}", "encode_embedding_canonical", {"embedding": vals}, payload)
        f.ok(f"decode/f16_midpoints_{v}", "decode_embedding_universal", {"payload": payload},
             decode_buffer(base64.b64decode(payload)))
    # the top of the range: 65504 and the values just above it
    top = [65504.0, f32_next(65504.0, True), 65519.0, 65520.0]
    for i, x in enumerate(top):
        e = [0.0] * 640
        e[100] = -x
        payload, err = encode_canonical(e)
        if err:
            f.err(f"encode/top_{i}", "encode_embedding_canonical", {"embedding": e}, err)
        else:
            f.ok(f"encode/top_{i}", "encode_embedding_canonical", {"embedding": e}, payload)


def legacy_midpoints(f):
    """Legacy JSON numbers at, just below and just above the midpoint between
    two adjacent binary32 values: one rounding from the exact decimal decides
    (reading a double first would round twice)."""
    r = rng("legacy-midpoints")
    for n in range(60):
        bits = r.randint(1, 0x7F7FFFFE)
        a = struct.unpack("<f", struct.pack("<I", bits))[0]
        b = struct.unpack("<f", struct.pack("<I", bits + 1))[0]
        mid = (Fraction(a) + Fraction(b)) / 2
        q = mid + Fraction(n % 3 - 1, 10 ** r.randint(25, 40)) * mid
        text = f"{q.numerator * 10 ** 60 // q.denominator}e-60"
        sign = "-" if n % 2 else ""
        f.ok(f"decode/legacy_midpoint_{n}", "decode_embedding_universal", {"payload": f"[{sign}{text}]"},
             [(-1 if sign else 1) * fraction_to_f32(Fraction(text))])


def production_shape(f):
    """The production hasher: 640 dimensions, 20 tables of 32 bits (each
    table's stream is 163,840 bytes, 21 HKDF blocks)."""
    r = rng("lsh-production")
    seed = rbytes(r, 32)
    h = Hasher(seed, 640)
    f.ok("ctor/production", "LshHasher", {"seed": seed, "dims": 640}, {"tables": 20, "bits": 32, "dimensions": 640})
    done = 0
    while done < 3:
        e = [round(r.gauss(0, 0.05), 6) for _ in range(640)]
        if not safe_embedding(h, e):
            continue
        f.ok(f"hash/production_{done}", "LshHasher.hash", {"self": h, "embedding": e}, lsh_hash(h, e))
        done += 1
    f.err("hash/production_639", "LshHasher.hash", {"self": h, "embedding": [0.0] * 639},
          "LSH error: embedding dimension mismatch: expected 640, got 639")
