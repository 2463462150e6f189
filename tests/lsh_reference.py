"""A plain-Python reference of the whole LSH rule, independent of the
module: the HKDF block stream (hmac), Box–Muller with math.log/math.cos, dot
products added one product at a time in component order, SHA-256 of the
bucket identifier (hashlib). The oracle of the LSH tests and vectors and the
baseline of the LSH benchmark."""
import hashlib
import math
import struct

from keys_reference import hkdf_sha256

BLOCK = 8160  # the most one HKDF-SHA256 expansion gives (255 blocks of 32 bytes)


def labelled_stream(ikm: bytes, label: str, length: int) -> bytes:
    out = bytearray()
    block = 0
    while len(out) < length:
        take = min(BLOCK, length - len(out))
        out += hkdf_sha256(ikm, b"", f"{label}_block_{block}".encode(), take)
        block += 1
    return bytes(out)


def planes(seed: bytes, dims: int, n_tables: int, n_bits: int):
    """Per table the n_bits hyperplanes, each a list of dims floats."""
    log, cos, sqrt = math.log, math.cos, math.sqrt
    tables = []
    for t in range(n_tables):
        stream = labelled_stream(seed, f"lsh_table_{t}", n_bits * dims * 8)
        words = struct.unpack(f"<{2 * n_bits * dims}I", stream)
        values = [sqrt(log((words[2 * j] + 1.0) / 4294967297.0) * -2.0)
                  * cos((words[2 * j + 1] + 1.0) / 4294967297.0 * 6.283185307179586) for j in range(n_bits * dims)]
        tables.append([values[k * dims:(k + 1) * dims] for k in range(n_bits)])
    return tables


def dot(plane, embedding):
    total = 0.0
    for h, x in zip(plane, embedding):
        total += h * x
    return total


def bits(tables, embedding):
    # NaN >= 0.0 is False ("0"); -0.0 >= 0.0 is True ("1").
    return ["".join("1" if dot(p, embedding) >= 0.0 else "0" for p in table) for table in tables]


def lsh_hash(tables, embedding):
    """The bucket ids of an embedding under these planes."""
    return [hashlib.sha256(f"lsh_t{t}_{b}".encode()).hexdigest() for t, b in enumerate(bits(tables, embedding))]
