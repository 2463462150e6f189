"""Key derivation written out with hashlib, hmac and pycryptodomex,
independent of the module: HKDF-SHA256 (RFC 5869), the BIP-39 seed and
Keccak-256. The oracle of the key, bundle, wallet and LSH tests and
vectors."""
import hashlib
import hmac

from Cryptodome.Hash import keccak


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    """RFC 5869 with hmac; an empty salt is the zero key."""
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block = b"", b""
    counter = 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def bip39_seed(phrase: str) -> bytes:
    """The BIP-39 seed of a phrase with an empty passphrase (the phrase as given)."""
    return hashlib.pbkdf2_hmac("sha512", phrase.encode(), b"mnemonic", 2048, 64)


def keccak256(data: bytes) -> bytes:
    return keccak.new(digest_bits=256, data=data).digest()
