"""The Python boundary under hostile arguments. Every public function of the
module (found through the module itself, so new ones join automatically) is
called with a mix of well-formed arguments and hostile ones: wrong types,
objects whose __index__/__float__/__len__/__iter__ raise or lie, lone
surrogates, huge integers, sequences that change while being read. Only the
documented exception classes, or the hostile object's own exception, may
come out, and the module must keep working after every call.

KC_BOUNDARY_EXAMPLES raises the number of calls per function (default small,
so the suite stays quick)."""
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvane_core as kc

from samples import EMBEDDING, HASHER, public_functions, sample

EXAMPLES = int(os.environ.get("KC_BOUNDARY_EXAMPLES", "12"))
ALLOWED = (TypeError, ValueError, OverflowError, UnicodeEncodeError)


class Boom(Exception):
    """Raised by the hostile objects themselves."""


# ---- hostile values ---------------------------------------------------------------------------

class RaisingIndex:
    def __index__(self):
        raise Boom("index")


class HugeIndex:
    def __index__(self):
        return 2**200


class RaisingFloat:
    def __float__(self):
        raise Boom("float")


class NanFloat:
    def __float__(self):
        return math.nan


class WrongFloat:
    def __float__(self):
        return "not a float"


class LyingLength:
    """Three items behind a __len__ that claims far more (or raises)."""

    def __init__(self, items, claimed):
        self.items, self.claimed = items, claimed

    def __len__(self):
        if self.claimed is None:
            raise Boom("len")
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]


class RaisingIter(list):
    def __iter__(self):
        raise Boom("iter")


class RaisingItem:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise Boom("item")


def shrinking(items):
    """A list whose second item empties the list when converted."""
    values = list(items)

    class Shrinker:
        def __float__(self):
            values.clear()
            return 0.5

        def __index__(self):
            values.clear()
            return 1

    if len(values) > 1:
        values[1] = Shrinker()
    return values


def growing(items):
    """A list whose first item appends to the list when converted."""
    values = list(items)

    class Grower:
        def __float__(self):
            if len(values) < 64:
                values.append(0.25)
            return 0.5

    if values:
        values[0] = Grower()
    return values


class StrSubclass(str):
    pass


def hostile_values(name):
    good = sample(name)
    scalars = st.sampled_from([
        None, True, 0, -1, 2**31, 2**63, 2**64, -(2**63) - 1, 2**200, 1.5, math.nan, math.inf, -0.0,
        "", "x", "\ud800", "a\udfffb", "\x00", "\u0301" * 50, StrSubclass("tea"), b"", b"\x00" * 31, bytes(33),
        bytearray(32), memoryview(bytes(32)), [], {}, (), {1, 2}, object(), RaisingIndex(), HugeIndex(),
        RaisingFloat(), NanFloat(), WrongFloat(), RaisingItem(), RaisingIter([1.0]), HASHER, kc,
    ])
    sequences = st.sampled_from([
        LyingLength([0.5, 0.25, 0.125], 2**62), LyingLength([0.5, 0.25, 0.125], 2**31),
        LyingLength([0.5, 0.25, 0.125], None), LyingLength(["a", "b"], 2**40),
        LyingLength([EMBEDDING, EMBEDDING], 2**33), [RaisingFloat()], [NanFloat(), math.inf], [HugeIndex()],
        ["\ud800"], [b"\x00", bytearray(2), "x"], [[RaisingFloat()]], [None, 1.0], [[1.0] * 3, "abc"],
        shrinking(EMBEDDING), growing(EMBEDDING), shrinking([EMBEDDING, EMBEDDING]), (x for x in EMBEDDING),
        [2**70, -(2**70)], [1e308, -1e308, 5e-324],
    ])
    texts = st.text(alphabet=st.characters(blacklist_categories=()), max_size=40)
    candidates = [scalars, sequences, texts, st.binary(max_size=40),
                  st.integers(min_value=-3, max_value=40), st.floats(allow_nan=True, allow_infinity=True)]
    if isinstance(good, list) and good and isinstance(good[0], float):
        candidates.append(st.lists(st.floats(width=64), max_size=6))
    return st.one_of(*candidates)


FUNCTIONS = public_functions()


def sanity():
    # The module answers a plain call correctly, and no exception is pending.
    assert kc.normalize_text("  Tea\u00a0TIME ") == "tea time"
    assert kc.hex_blob_to_base64("0x00ff") == "AP8="


@pytest.mark.parametrize("name,func,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck), database=None)
@given(data=st.data())
def test_hostile_arguments_raise_only_documented_errors(name, func, params, data):
    args = []
    for p in params:
        if data.draw(st.booleans(), label=f"{p} hostile"):
            args.append(data.draw(hostile_values(p), label=p))
        else:
            args.append(sample(p))
    as_keywords = data.draw(st.booleans(), label="keywords")
    try:
        if as_keywords:
            func(**dict(zip(params, args)))
        else:
            func(*args)
    except ALLOWED:
        pass
    except Boom:
        pass
    sanity()


@pytest.mark.parametrize("name,func,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_arity_errors_are_type_errors(name, func, params):
    # Too many, too few and unknown arguments are refused before any work.
    calls = [lambda: func(*([None] * (len(params) + 1))),
             lambda: func(**{p: None for p in params}, surplus_argument=1)]
    if params:
        calls.append(lambda: func())
    for call in calls:
        with pytest.raises(TypeError):
            call()
    sanity()


def test_every_function_is_driven():
    # The harness covers every public function with a signature it can read.
    names = {f[0] for f in FUNCTIONS}
    assert {"derive_keys_from_mnemonic", "LshHasher", "decrypt_and_rerank", "canonicalize_claim"} <= names
    assert len(names) == len([n for n in dir(kc) if not n.startswith("_")]) + 1


# Functions whose results differ from call to call (fresh nonces, ids, the clock).
RANDOMISED = {"encrypt", "prepare_fact", "prepare_fact_with_decay_score", "prepare_tombstone",
              "encode_tombstone_protobuf", "derive_bundle_from_mnemonic", "LshHasher"}


def outcome(name, func, params):
    try:
        value = func(*[sample(p) for p in params])
    except Exception as e:  # the outcome itself is what is compared
        return ("raised", type(e), str(e))
    return ("returned", type(value)) if name in RANDOMISED else ("returned", repr(value))


def test_every_function_is_unchanged_after_every_error():
    before = {name: outcome(name, func, params) for name, func, params in FUNCTIONS}
    for name, func, params in FUNCTIONS:
        # Each function fails at conversion and, where it can, inside.
        for args in ([None] * len(params), ["{"] * len(params), [b"\x00"] * len(params)):
            try:
                func(*args)
            except ALLOWED:
                pass
        sanity()
    after = {name: outcome(name, func, params) for name, func, params in FUNCTIONS}
    assert after == before
