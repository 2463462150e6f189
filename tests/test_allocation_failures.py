"""A failed allocation anywhere inside a call (in the module, ICU, simdjson,
libsecp256k1 or the interpreter) makes the call raise MemoryError or, where the
failure was absorbed, return the right answer: never a crash and never a
wrong result taken for the real one (a zero seed, text left unnormalised,
an answer read as empty).

A small malloc shim, preloaded into a child interpreter, fails the k-th
malloc/calloc/realloc after it is armed; each case is swept over every k
until the call runs through without meeting the fault. Expected values come
from the plain-Python references. (One failure still reads as content: ICU
reports a failed growth of a regular-expression matcher's backtrack stack as
its stack limit, which the export reader takes for "no match".)"""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

SHIM = r"""
#include <errno.h>
#include <stddef.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
static long countdown = -1;
static int fail_now(void) {
    if (countdown < 0) return 0;
    if (countdown-- == 0) { errno = ENOMEM; return 1; }
    return 0;
}
void *malloc(size_t n) { return fail_now() ? NULL : __libc_malloc(n); }
void *calloc(size_t a, size_t b) { return fail_now() ? NULL : __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { return fail_now() ? NULL : __libc_realloc(p, n); }
void failmalloc_arm(long k) { countdown = k; }
long failmalloc_disarm(void) { long left = countdown; countdown = -1; return left; }
"""

CHILD = textwrap.dedent(r'''
    import ctypes, json, sys
    import kelvane_core as kc
    from conftest import ZERO_PHRASE
    from debrief_reference import parse_debrief
    import gemini_reference
    from keys_reference import bip39_seed, hkdf_sha256
    from lsh_reference import lsh_hash, planes
    from text_reference import fingerprint, normalize_text

    shim = ctypes.CDLL(None)
    shim.failmalloc_arm.argtypes = [ctypes.c_long]
    shim.failmalloc_disarm.restype = ctypes.c_long

    def keys_of(phrase):
        seed = bip39_seed(phrase)
        out = {"salt": seed[:32]}
        for name, label in (("auth_key", b"kelvane-auth-key-v1"), ("encryption_key", b"kelvane-encryption-key-v1"),
                            ("dedup_key", b"brisquel-dedup-v1")):
            out[name] = hkdf_sha256(seed, seed[:32], label, 32)
        return out

    # A run of marks longer than ICU's inline buffers, so normalising allocates.
    TEXT = ("Ze" + "".join(map(chr, range(0x300, 0x334))) + "lgo \u03a3\u0391\u03a3 caf\u00e9 ") * 2
    KEY = bytes(range(32))
    SEED = bytes(range(16))
    EMBEDDING = [0.5, -1.25, 2.0, 0.0, 3.5, -0.75, 1.0, -2.5]
    def answer(k):
        # Each larger than any read before it, so the reader grows every time.
        return json.dumps([{"text": "kept item " + "x" * 600, "type": "summary", "importance": 9},
                           {"padding": "p" * (100_000 + 70_000 * k)}, {"text": "second item", "importance": 6}])
    HTML = "".join('<div class="outer-cell">Prompted question %d about caf\u00e9 &amp; tea<br>'
                   '%d May 2024, 10:11:12 UTC<br>the answer %d</div>' % (k, k + 1, k) for k in range(5))

    CASES = {
        "derive_keys_from_mnemonic": (lambda _: kc.derive_keys_from_mnemonic(ZERO_PHRASE), keys_of(ZERO_PHRASE)),
        "normalize_text": (lambda _: kc.normalize_text(TEXT), normalize_text(TEXT)),
        "generate_content_fingerprint": (lambda _: kc.generate_content_fingerprint(TEXT, KEY), fingerprint(TEXT, KEY)),
        "LshHasher": (lambda _: kc.LshHasher(seed=SEED, dims=8, n_tables=4, n_bits=8).hash(EMBEDDING),
                      lsh_hash(planes(SEED, 8, 4, 8), EMBEDDING)),
        # (The reference's answer is the same for every size.)
        "parse_debrief_response": (kc.parse_debrief_response, parse_debrief(answer(0))),
        "parse_gemini": (lambda _: json.loads(kc.parse_gemini(HTML)), gemini_reference.parse_gemini(HTML)),
    }
    # ICU reports a failed growth of a matcher's backtrack stack as the
    # stack limit, which the export reader takes for "no match": there the
    # sweep asks for no crash and a well-formed result, not the exact one.
    INEXACT = {"parse_gemini"}

    name = sys.argv[1]
    call, expected = CASES[name]
    assert expected, "the reference gives an answer"
    argument_of = answer if name == "parse_debrief_response" else (lambda k: None)

    def faulted_call(k, argument):
        """The call with allocation k failing: "MemoryError", "ok" or
        "degraded", and whether the call ran through before allocation k."""
        shim.failmalloc_arm(k)
        try:
            result = call(argument)
        except MemoryError:
            result = MemoryError
        ran_through = shim.failmalloc_disarm() >= 0
        if result is MemoryError:
            return "MemoryError", ran_through
        if name in INEXACT and result != expected:
            assert result["format"] == expected["format"] and not result["errors"], result
            return "degraded", ran_through
        assert result == expected, f"malloc #{k} failed: wrong result {result!r}"
        return "ok", ran_through

    if len(sys.argv) > 2:
        # The first call in the process, with allocation k failing.
        argument = argument_of(1)
        _, ran_through = faulted_call(int(sys.argv[2]), argument)
        assert call(argument) == expected, "the call after the failure"
        print("ran through" if ran_through else "met the fault")
        sys.exit(0)
    # (Arguments are made before the fault is armed.)
    assert call(argument_of(0)) == expected, "unfaulted call"
    outcomes = {"ok": 0, "MemoryError": 0, "degraded": 0}
    for k in range(100_000):
        outcome, ran_through = faulted_call(k, argument_of(k + 1))
        outcomes[outcome] += 1
        if ran_through:
            break
    assert outcomes["MemoryError"], "no failure reached the call"
    print(name, k, outcomes)
''')

CASES = ["derive_keys_from_mnemonic", "normalize_text", "generate_content_fingerprint", "LshHasher",
         "parse_debrief_response", "parse_gemini"]


@pytest.fixture(scope="module")
def child_env(tmp_path_factory):
    """The environment of a child interpreter with the shim preloaded."""
    if os.environ.get("KC_SANITIZED"):
        pytest.skip("the sanitizer runtime replaces malloc itself")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the malloc shim")
    folder = tmp_path_factory.mktemp("failmalloc")
    (folder / "failmalloc.c").write_text(SHIM)
    library = folder / "failmalloc.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(folder / "failmalloc.c")],
                   check=True)
    return dict(os.environ, LD_PRELOAD=str(library), PYTHONPATH=str(HERE))


@pytest.mark.parametrize("case", CASES)
def test_a_failed_allocation_raises_or_is_absorbed(child_env, case):
    done = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, cwd=HERE,
                          env=child_env, timeout=600)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])


# A library that sets itself up on first use may not survive running out of
# memory half-way (ICU and simdjson did not): the module sets them
# up at import, so even a process's first call meets only its own
# allocations. One process per k.
@pytest.mark.parametrize("case", ["generate_content_fingerprint", "parse_gemini", "parse_debrief_response"])
def test_a_failed_allocation_in_a_first_call(child_env, case):
    for k in range(400):
        done = subprocess.run([sys.executable, "-c", CHILD, case, str(k)], capture_output=True, text=True, cwd=HERE,
                              env=child_env, timeout=120)
        assert done.returncode == 0, (k, done.returncode, done.stdout[-2000:], done.stderr[-2000:])
        if "ran through" in done.stdout:
            break
    else:
        pytest.fail("the call never ran through")
