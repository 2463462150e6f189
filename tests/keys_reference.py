"""Key derivation written out with hashlib and hmac, independent of the
module: HKDF-SHA256 (RFC 5869) and the BIP-39 seed. The oracle of the key,
bundle and LSH tests and vectors."""
import hashlib
import hmac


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
