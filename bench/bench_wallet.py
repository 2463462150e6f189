"""The Ethereum account, user-operation hash and signature against same-run
Python baselines (hashlib PBKDF2 + hmac BIP-32 + coincurve; pycryptodomex
Keccak + coincurve)."""
import hashlib
import hmac
import json
import os
import sys

import coincurve

import kelvane_core as kc
from _common import median_ns, report

# The plain-Python user-operation hash written for the tests is the baseline here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import userop_reference as ref  # noqa: E402
from keys_reference import keccak256 as k256  # noqa: E402

PHRASE = "abandon " * 11 + "about"
ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
HARDENED = 0x80000000
ENTRYPOINT = "0x0000000071727De22E5E9d8BAf0edAc6f37da032"
CHAIN_ID = 84532


def python_eoa():
    seed = hashlib.pbkdf2_hmac("sha512", PHRASE.encode(), b"mnemonic", 2048, 64)
    i = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    k, chain = int.from_bytes(i[:32], "big"), i[32:]
    for index in (44 | HARDENED, 60 | HARDENED, HARDENED, 0, 0):
        if index & HARDENED:
            data = b"\0" + k.to_bytes(32, "big")
        else:
            data = coincurve.PrivateKey(k.to_bytes(32, "big")).public_key.format(compressed=True)
        i = hmac.new(chain, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
        k, chain = (int.from_bytes(i[:32], "big") + k) % ORDER, i[32:]
    key = k.to_bytes(32, "big")
    pub = coincurve.PrivateKey(key).public_key.format(compressed=False)
    return json.dumps({"private_key": key.hex(), "address": "0x" + k256(pub[1:])[-20:].hex()},
                      separators=(",", ":"))


def python_hash(op_json):
    return ref.userop_hash(json.loads(op_json), ENTRYPOINT, CHAIN_ID)


def python_sign(h, key):
    digest = k256(b"\x19Ethereum Signed Message:\n32" + h)
    sig = coincurve.PrivateKey(key).sign_recoverable(digest, hasher=None)
    return sig[:64] + bytes([27 + sig[64]])


def main():
    assert kc.derive_eoa(PHRASE) == python_eoa()
    # A batch of 30 typical payloads worth of call data (about 12 KB).
    op = json.dumps({
        "sender": "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "nonce": "0x1b",
        "callData": "0x47e1da2a" + "ab" * 12000, "callGasLimit": "0x30d40", "verificationGasLimit": "0x186a0",
        "preVerificationGas": "0xc350", "maxFeePerGas": "0x59682f00", "maxPriorityFeePerGas": "0x3b9aca00",
        "signature": "0x",
    })
    key = json.loads(python_eoa())["private_key"]
    key = bytes.fromhex(key)
    h = kc.hash_userop(op, ENTRYPOINT, CHAIN_ID)
    assert h == python_hash(op)
    assert kc.sign_userop(h, key) == python_sign(h, key)

    def ours():
        return kc.sign_userop(kc.hash_userop(op, ENTRYPOINT, CHAIN_ID), key)

    def theirs():
        return python_sign(python_hash(op), key)

    small = json.loads(op) | {"callData": "0x" + "ab" * 196}
    small = json.dumps(small)
    rows = [
        ("derive_eoa", median_ns(lambda: kc.derive_eoa(PHRASE)), "hashlib + hmac + coincurve",
         median_ns(python_eoa)),
        ("hash_userop (12 KB call data)", median_ns(lambda: kc.hash_userop(op, ENTRYPOINT, CHAIN_ID)),
         "json + pycryptodomex keccak", median_ns(lambda: python_hash(op))),
        ("hash_userop (196 B call data)", median_ns(lambda: kc.hash_userop(small, ENTRYPOINT, CHAIN_ID)),
         "json + pycryptodomex keccak", median_ns(lambda: python_hash(small))),
        ("sign_userop", median_ns(lambda: kc.sign_userop(h, key)), "pycryptodomex + coincurve",
         median_ns(lambda: python_sign(h, key))),
        ("hash_userop + sign_userop (12 KB)", median_ns(ours), "pycryptodomex + coincurve", median_ns(theirs)),
    ]
    report("Ethereum account and user operations", rows)


if __name__ == "__main__":
    main()
