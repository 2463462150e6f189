"""Replays the cross-client conformance vectors in vectors/*.json against the
installed module (the case format is described in vectors/README.md)."""
import base64
import builtins
import json
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import kelvane_core as kc

VECTORS = Path(__file__).resolve().parent.parent / "vectors"
FILES = sorted(VECTORS.glob("*.json"))


def load_cases():
    out = []
    for path in FILES:
        for case in json.loads(path.read_text(encoding="utf-8")):
            out.append(pytest.param(case, id=f"{path.stem}:{case['id']}"))
    return out


_hashers = {}


def hasher(shape):
    key = (shape["seed"], shape["dims"], shape["n_tables"], shape["n_bits"])
    if key not in _hashers:
        _hashers[key] = kc.LshHasher(bytes.fromhex(shape["seed"]), shape["dims"], shape["n_tables"], shape["n_bits"])
    return _hashers[key]


def decode(value):
    """Vector JSON -> Python value (bytes, non-finite floats and hashers are typed objects)."""
    if isinstance(value, list):
        return [decode(v) for v in value]
    if isinstance(value, dict):
        if set(value) == {"hex"}:
            return bytes.fromhex(value["hex"])
        if set(value) == {"float"}:
            return float(value["float"])
        if set(value) == {"lsh_hasher"}:
            return hasher(value["lsh_hasher"])
        return {k: decode(v) for k, v in value.items()}
    return value


def same(got, want):
    """Exact equality: types, float bits (sign of zero, NaN), dict order."""
    if isinstance(want, float):
        return isinstance(got, float) and (
            (math.isnan(got) and math.isnan(want)) or (got == want and math.copysign(1, got) == math.copysign(1, want)))
    if isinstance(want, bool) or want is None:
        return got is want
    if isinstance(want, dict):
        return (isinstance(got, dict) and list(got) == list(want)
                and all(same(got[k], want[k]) for k in want))
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    return type(got) is type(want) and got == want


def call(case):
    fn, args = case["fn"], decode(case["args"])
    if fn == "LshHasher":
        h = kc.LshHasher(**args)
        return {"tables": h.tables, "bits": h.bits, "dimensions": h.dimensions}
    if fn == "LshHasher.hash":
        this = args.pop("self")
        return this.hash(**args)
    return getattr(kc, fn)(**args)


@pytest.mark.parametrize("case", load_cases())
def test_vector(case):
    if "error" in case:
        want = case["error"]
        with pytest.raises(getattr(builtins, want["type"])) as info:
            call(case)
        assert type(info.value).__name__ == want["type"]
        text = str(info.value)
        if "message" in want:
            assert text == want["message"]
        if "message_prefix" in want:
            assert text.startswith(want["message_prefix"]), text
        if "message_suffix" in want:
            assert text.endswith(want["message_suffix"]), text
        for part in want.get("message_contains", []):
            assert part in text
        return
    got = call(case)
    if "result" in case:
        want = decode(case["result"])
        assert same(got, want), f"got {got!r}, want {want!r}"
    if "result_regex" in case:
        text = got.hex() if isinstance(got, bytes) else got
        assert re.fullmatch(case["result_regex"], text, re.S), text
    if "result_fields" in case:
        doc = json.loads(got)
        if "result_keys" in case:
            assert list(doc) == case["result_keys"]
        for key, value in decode(case["result_fields"]).items():
            assert same(doc[key], value), f"{key}: got {doc[key]!r}, want {value!r}"
    for check in case.get("result_decrypt", []):
        text = got if check["field"] is None else json.loads(got)[check["field"]]
        assert opened(text, check["encoding"], decode(check["key"])) == check["plaintext"]


def opened(text, encoding, key):
    """Opens an envelope (nonce, tag, ciphertext) with PyNaCl, independently of the module."""
    from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

    blob = bytes.fromhex(text) if encoding == "hex" else base64.b64decode(text, validate=True)
    nonce, tag, body = blob[:24], blob[24:40], blob[40:]
    return crypto_aead_xchacha20poly1305_ietf_decrypt(body + tag, None, nonce, key).decode()


@pytest.mark.skipif(os.environ.get("KC_SANITIZED") == "1", reason="runs only the oracles, no module code")
def test_the_files_are_what_the_generator_writes(tmp_path):
    # The generator runs in its own interpreter (it refuses to run where the
    # module is loaded) and must reproduce every file byte for byte.
    pytest.importorskip("regex")
    subprocess.run([sys.executable, str(VECTORS / "generate.py"), "--out", str(tmp_path)], check=True,
                   capture_output=True)
    written = sorted(p.name for p in tmp_path.glob("*.json"))
    assert written == [p.name for p in FILES]
    for path in FILES:
        assert (tmp_path / path.name).read_bytes() == path.read_bytes(), path.name


def test_every_family_file_is_a_list_of_well_formed_cases():
    assert FILES
    for path in FILES:
        cases = json.loads(path.read_text(encoding="utf-8"))
        ids = [c["id"] for c in cases]
        assert len(ids) == len(set(ids)), path.name
        for c in cases:
            outcomes = {"result", "error", "result_regex", "result_fields", "result_decrypt"} & set(c)
            assert len(outcomes) >= 1 and not ("error" in c and len(outcomes) > 1), c["id"]
            assert c["fn"] in ("LshHasher", "LshHasher.hash") or hasattr(kc, c["fn"]), c["fn"]
