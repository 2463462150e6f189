"""JSON as RFC 8259 and the module's reader take it, for the references:
Python's json also accepts NaN, Infinity and numbers beyond the double range
(read as infinity) and keeps escaped lone surrogates, none of which is JSON;
integers outside the 64-bit ranges read as the nearest double."""
import json
import math
import re

_SURROGATE = re.compile("[\ud800-\udfff]")
# Only an escape can put a surrogate into a str read from a str.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")


def _number(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError(f"number out of range: {text[:20]}")
    return value


def _integer(text):
    value = int(text)
    return value if -(2**63) <= value < 2**64 else _number(text)


def _constant(name):
    raise ValueError(f"not JSON: {name}")


def _check_strings(value):
    """Raises on a str holding a surrogate code point (an escaped lone one)."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, str):
            if _SURROGATE.search(v):
                raise ValueError("lone surrogate escape")
        elif isinstance(v, dict):
            stack.extend(v.keys())
            stack.extend(v.values())
        elif isinstance(v, list):
            stack.extend(v)


_HOOKS = {"parse_float": _number, "parse_int": _integer, "parse_constant": _constant}
_DECODER = json.JSONDecoder(**_HOOKS)


def loads(text, **kwargs):
    """json.loads restricted to JSON; raises ValueError for what is not."""
    # One decoder made once: json.loads with hooks would build one per call.
    decoder = json.JSONDecoder(**_HOOKS, **kwargs) if kwargs else _DECODER
    if text.startswith("\ufeff"):  # as json.loads refuses it
        raise ValueError("unexpected byte order mark")
    value = decoder.decode(text)
    if _SURROGATE_ESCAPE.search(text):
        _check_strings(value)
    return value
