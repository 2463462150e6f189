import math
import os

# pycryptodomex loads its native parts with RTLD_DEEPBIND when cffi is
# present, which the sanitizer runtime refuses (the process exits); plain
# dlopen works everywhere. Set before any test module imports Cryptodome.
os.environ.setdefault("PYCRYPTODOME_DISABLE_DEEPBIND", "1")

import pytest
from keys_reference import bip39_seed, hkdf_sha256  # noqa: F401  (still importable from here)

# The twelve-word phrase of all-zero 128-bit entropy (BIP-39 test vectors).
ZERO_PHRASE = "abandon " * 11 + "about"


@pytest.fixture(scope="session")
def zero_keys():
    import kelvane_core

    return kelvane_core.derive_keys_from_mnemonic(ZERO_PHRASE)


def tie_thresholds(run, bases):
    """Thresholds that make the reference meet exact ties. Under base t the
    run compares similarities `trace`; with u the smallest of them at or
    above t (or the largest below it), a run under u makes every earlier
    decision the same and then compares u with itself. u and the floats next
    to it therefore put comparisons exactly on the threshold or one ulp from
    it, where any other summation order or rounding shows."""
    out = []
    for t in bases:
        trace = []
        run(t, trace)
        above = min((s for s in trace if s >= t), default=None)
        below = max((s for s in trace if s < t), default=None)
        if above is not None:
            out += [above, math.nextafter(above, math.inf)]
        if below is not None:
            out += [below, math.nextafter(below, -math.inf)]
    return out
