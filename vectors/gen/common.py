"""Shared pieces of the vector generators: the case format, the typed
values, and small oracles written from the published rules (those the tests
use too come from tests/*_reference.py).

Nothing here imports kelvane_core: every expected value is computed by an
independent means (hashlib, hmac, PyNaCl, pycryptodomex, coincurve, ecdsa,
eth-abi, mnemonic or plain Python written from the rule).
"""
import hashlib
import json
import math
import random

import text_reference
from keys_reference import keccak256  # noqa: F401  (Keccak-256 of the oracles)
from rerank_reference import f32  # noqa: F401  (the one rounding to single precision)
from text_reference import ws_split, ws_trim  # noqa: F401  (the White_Space rules of the oracles)

# ---------------------------------------------------------------- case format


class Hasher:
    """An LshHasher argument: the replay builds LshHasher(seed, dims, n_tables, n_bits)."""

    def __init__(self, seed: bytes, dims: int, n_tables: int = 20, n_bits: int = 32):
        self.seed, self.dims, self.n_tables, self.n_bits = seed, dims, n_tables, n_bits


def typed(value):
    """Python value -> JSON value of the vector files (bytes as {"hex"},
    non-finite floats as {"float"}, hashers as {"lsh_hasher"})."""
    if isinstance(value, (bytes, bytearray)):
        return {"hex": bytes(value).hex()}
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, float):
        if math.isnan(value):
            return {"float": "nan"}
        if math.isinf(value):
            return {"float": "inf" if value > 0 else "-inf"}
        return value
    if isinstance(value, Hasher):
        return {"lsh_hasher": {"seed": value.seed.hex(), "dims": value.dims,
                               "n_tables": value.n_tables, "n_bits": value.n_bits}}
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [typed(v) for v in value]
    raise TypeError(f"no vector form for {type(value).__name__}")


class Family:
    """Collects the cases of one vector file."""

    def __init__(self, name: str):
        self.name = name
        self.cases = []
        self._ids = set()

    def _add(self, id_, fn, args, **outcome):
        if id_ in self._ids:
            raise ValueError(f"{self.name}: duplicate case id {id_}")
        self._ids.add(id_)
        case = {"id": id_, "fn": fn, "args": typed(args)}
        case.update(outcome)
        self.cases.append(case)

    def ok(self, id_, fn, args, result):
        self._add(id_, fn, args, result=typed(result))

    def fields(self, id_, fn, args, fields: dict, keys=None):
        """The JSON text result holds these members with these values (the
        rest of it depends on the clock or on random bits); `keys`, when
        given, is its complete member list in order."""
        extra = {"result_fields": typed(fields)}
        if keys is not None:
            extra["result_keys"] = list(keys)
        self._add(id_, fn, args, **extra)

    def match(self, id_, fn, args, regex: str):
        """The result (a str, or bytes as lower-case hex) matches this regular expression whole."""
        self._add(id_, fn, args, result_regex=regex)

    def err(self, id_, fn, args, message=None, *, type_="ValueError", prefix=None, contains=()):
        error = {"type": type_}
        if message is not None:
            error["message"] = message
        if prefix is not None:
            error["message_prefix"] = prefix
        if contains:
            error["message_contains"] = list(contains)
        self._add(id_, fn, args, error=error)

    def dump(self) -> str:
        lines = [json.dumps(c, ensure_ascii=False, allow_nan=False) for c in self.cases]
        return "[\n" + ",\n".join(lines) + "\n]\n"


# ---------------------------------------------------------------- JSON writing


def fmt_double(x: float) -> str:
    """Shortest round-trip text; integral values keep a fraction; plain
    notation for 1e-5 <= |x| < 1e16, else d[.ddd]e±x; non-finite as null."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    return _shortest_form(repr(x), abs(x))


def fmt_f32(x: float) -> str:
    """The same forms for a 32-bit value: the shortest digits that read back to that float."""
    if math.isnan(x) or math.isinf(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    return _shortest_form(shortest_f32_digits(x), abs(x))


def shortest_f32_digits(x: float) -> str:
    """Shortest decimal (as Python float syntax) that rounds back to the 32-bit value x."""
    import numpy as np
    return np.format_float_scientific(np.float32(x), unique=True, trim="-")


def _shortest_form(text: str, mag: float) -> str:
    sign = "-" if text.startswith("-") else ""
    text = text.lstrip("-")
    mant, _, exp = text.lower().partition("e")
    exp = int(exp) if exp else 0
    int_part, _, frac = mant.partition(".")
    digits = (int_part + frac).lstrip("0")
    # exponent of the first significant digit
    point = len(int_part) + exp  # position of the decimal point after int_part digits
    lead_zeros = len(int_part + frac) - len((int_part + frac).lstrip("0"))
    point -= lead_zeros
    digits = digits.rstrip("0") or "0"
    e10 = point - 1
    if 1e-5 <= mag < 1e16:
        if point <= 0:
            return sign + "0." + "0" * (-point) + digits
        if point >= len(digits):
            return sign + digits + "0" * (point - len(digits)) + ".0"
        return sign + digits[:point] + "." + digits[point:]
    body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return f"{sign}{body}e{'+' if e10 >= 0 else '-'}{abs(e10)}"


def jstr(s: str) -> str:
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\b":
            out.append("\\b")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\f":
            out.append("\\f")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20:
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


class F32(float):
    """A float that the JSON writer renders by its 32-bit shortest form."""


def jdump(v) -> str:
    """Compact JSON in the module's conventions; dict members in insertion order."""
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, F32):
        return fmt_f32(float(v))
    if isinstance(v, float):
        return fmt_double(v)
    if isinstance(v, str):
        return jstr(v)
    if isinstance(v, dict):
        return "{" + ",".join(jstr(k) + ":" + jdump(x) for k, x in v.items()) + "}"
    if isinstance(v, (list, tuple)):
        return "[" + ",".join(jdump(x) for x in v) + "]"
    raise TypeError(type(v))


# ---------------------------------------------------------------- primitives

WHITE_SPACE = frozenset(text_reference.WHITE_SPACE)


def sha256_hex(b) -> str:
    if isinstance(b, str):
        b = b.encode()
    return hashlib.sha256(b).hexdigest()


def rng(tag: str) -> random.Random:
    return random.Random(hashlib.sha256(tag.encode()).digest())


def rbytes(r: random.Random, n: int) -> bytes:
    return bytes(r.getrandbits(8) for _ in range(n))
