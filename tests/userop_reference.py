"""The ERC-4337 v0.7 user-operation hash written out in plain Python from
the reading rules (Keccak-256 of pycryptodomex), independent of the module:
the oracle of the user-operation tests and vectors and the baseline of the
wallet benchmark."""
import re

from keys_reference import keccak256

_HEX = re.compile(r"[0-9A-Fa-f]*")


def strip_0x(text):
    while text.startswith("0x"):
        text = text[2:]
    return text


def is_hex(text):
    return _HEX.fullmatch(text) is not None


def bytes_rule(text):
    """A byte field: hex after any number of 0x prefixes; anything else is empty."""
    text = strip_0x(text)
    if len(text) % 2 or not is_hex(text):
        return b""
    return bytes.fromhex(text)


def quantity_rule(text):
    """A quantity: hex digits after 0x prefixes and one plus sign, below 2**128; anything else is 0."""
    text = strip_0x(text)
    if text.startswith("+"):
        text = text[1:]
    if not text or not is_hex(text):
        return 0
    value = int(text, 16)
    return value if value < 2**128 else 0


def nonce_rule(text):
    """The nonce word: 1 to 32 bytes of hex (odd lengths padded), right-aligned; anything else is zero."""
    text = strip_0x(text)
    if len(text) % 2:
        text = "0" + text
    raw = bytes.fromhex(text) if is_hex(text) else b""
    return raw.rjust(32, b"\0") if 1 <= len(raw) <= 32 else bytes(32)


def u128(value):
    return value.to_bytes(16, "big")


def userop_hash(op, entrypoint, chain_id):
    """The hash of a user operation given as a dict of its JSON members."""
    def data(name):  # optional bytes: missing and null alike are empty
        return b"" if op.get(name) is None else bytes_rule(op[name])

    def quantity(name):  # missing and null alike are 0
        return 0 if op.get(name) is None else quantity_rule(op[name])

    init_code = b""
    if op.get("factory") is not None:
        init_code = data("factory") + data("factoryData")
    paymaster_and_data = b""
    if op.get("paymaster") is not None:
        paymaster_and_data = (data("paymaster") + u128(quantity("paymasterVerificationGasLimit"))
                              + u128(quantity("paymasterPostOpGasLimit")) + data("paymasterData"))
    packed = (
        bytes(12) + bytes_rule(op["sender"])
        + nonce_rule(op["nonce"])
        + keccak256(init_code)
        + keccak256(bytes_rule(op["callData"]))
        + u128(quantity("verificationGasLimit")) + u128(quantity("callGasLimit"))
        + quantity("preVerificationGas").to_bytes(32, "big")
        + u128(quantity("maxPriorityFeePerGas")) + u128(quantity("maxFeePerGas"))
        + keccak256(paymaster_and_data)
    )
    ep = bytes.fromhex(strip_0x(entrypoint))
    return keccak256(keccak256(packed) + bytes(12) + ep + chain_id.to_bytes(32, "big"))
