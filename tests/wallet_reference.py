"""The Ethereum account of a recovery phrase written out in plain Python,
independent of the module: BIP-32 private derivation (hmac) of
m/44'/60'/0'/0/0, secp256k1 public keys from the pure-Python ecdsa package,
Keccak-256 addresses and EIP-55 casing. The oracle of the wallet, bundle and
user-operation tests and of the wallet vectors."""
import hashlib
import hmac

import ecdsa
from keys_reference import bip39_seed, keccak256

CURVE_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
HARDENED = 0x80000000
ETH_PATH = (44 | HARDENED, 60 | HARDENED, 0 | HARDENED, 0, 0)


def public_key(secret: bytes, encoding: str) -> bytes:
    """SEC1 public key of a secret ("compressed" or "uncompressed")."""
    vk = ecdsa.SigningKey.from_string(secret, curve=ecdsa.SECP256k1).get_verifying_key()
    return vk.to_string(encoding)


def address_of(secret: bytes) -> str:
    """Lower-case Ethereum address of a secret key."""
    return "0x" + keccak256(public_key(secret, "uncompressed")[1:])[-20:].hex()


def eip55(address: str) -> str:
    """EIP-55 casing, written from the EIP's rule."""
    lower = address.removeprefix("0x").lower()
    digest = keccak256(lower.encode()).hex()
    return "0x" + "".join(c.upper() if c.isalpha() and int(digest[i], 16) >= 8 else c for i, c in enumerate(lower))


def bip32_eth_key(seed: bytes) -> bytes:
    """BIP-32 private derivation of m/44'/60'/0'/0/0."""
    i = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    k, chain = int.from_bytes(i[:32], "big"), i[32:]
    assert 0 < k < CURVE_ORDER
    for index in ETH_PATH:
        if index & HARDENED:
            data = b"\0" + k.to_bytes(32, "big")
        else:
            data = public_key(k.to_bytes(32, "big"), "compressed")
        i = hmac.new(chain, data + index.to_bytes(4, "big"), hashlib.sha512).digest()
        tweak = int.from_bytes(i[:32], "big")
        assert tweak < CURVE_ORDER
        k, chain = (tweak + k) % CURVE_ORDER, i[32:]
        assert k != 0
    return k.to_bytes(32, "big")


def oracle_account(phrase_as_hashed: str) -> tuple[bytes, str]:
    """(secret key, lower-case address) of account 0 of a phrase, taken as it is hashed."""
    key = bip32_eth_key(bip39_seed(phrase_as_hashed))
    return key, address_of(key)
