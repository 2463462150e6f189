"""Smart-account call data, user-operation hashes and signatures."""
import re

from coincurve import PrivateKey
from eth_abi import encode as abi_encode
from userop_reference import userop_hash

from .common import jdump, keccak256, rbytes, rng

FAMILY = "user_operations"
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
SINGLE = keccak256(b"execute(address,uint256,bytes)")[:4]
BATCH = keccak256(b"executeBatch(address[],uint256[],bytes[])")[:4]
assert SINGLE.hex() == "b61d27f6" and BATCH.hex() == "47e1da2a"
HEXD = set("0123456789abcdefABCDEF")


def parse_address(text):
    body = text[2:] if text.startswith("0x") else text
    if len(body) != 40 or any(c not in HEXD for c in body):
        return None
    return "0x" + body.lower()


def single_call(payload: bytes, addr: str) -> bytes:
    return SINGLE + abi_encode(["address", "uint256", "bytes"], [addr, 0, payload])


def batch_call(payloads, addr):
    if len(payloads) == 1:
        return single_call(payloads[0], addr)
    n = len(payloads)
    return BATCH + abi_encode(["address[]", "uint256[]", "bytes[]"], [[addr] * n, [0] * n, list(payloads)])


def default_address_regex(calldata: bytes, placeholder: str) -> str:
    """The call data with the (deployment-specific) default address left open:
    the first occurrence is any 40 hex digits, every later one the same."""
    text = calldata.hex()
    first = text.index(placeholder)
    return (re.escape(text[:first]) + "(?P<a>[0-9a-f]{40})"
            + re.escape(text[first + 40:]).replace(re.escape(placeholder), "(?P=a)"))


PLACEHOLDER = "c0ffee" + "5a" * 17  # a placeholder address that does not occur in the payloads


def prepared(payload: bytes, i=0, **over):
    doc = {"fact_id": f"0190f0a0-0000-7000-8000-{i:012x}", "timestamp": "2025-01-02T03:04:05.000Z",
           "owner": "0xowner", "encrypted_blob_hex": "00", "blind_indices": ["a"], "decay_score": 0.5,
           "source": "user", "content_fp": "fp", "agent_id": "agent", "encrypted_embedding": None,
           "protobuf_bytes": list(payload)}
    doc.update(over)
    return doc


def build(f):
    build_calldata(f)
    build_userops(f)
    build_signatures(f)
    build_random_userops(f)


def build_calldata(f):
    r = rng("calldata")
    addr = "0x" + rbytes(r, 20).hex()
    for n in (0, 1, 31, 32, 33, 63, 64, 65, 100, 1000):
        p = rbytes(r, n)
        f.ok(f"single/len_{n}", "encode_single_call", {"protobuf_payload": p, "data_edge_address": addr},
             single_call(p, addr))
        f.match(f"single/default_len_{n}", "encode_single_call", {"protobuf_payload": p},
                default_address_regex(single_call(p, "0x" + PLACEHOLDER), PLACEHOLDER))
    assert len(single_call(b"", addr)) == 132 and len(single_call(bytes(33), addr)) == 196
    f.match("single/default_none", "encode_single_call", {"protobuf_payload": b"x", "data_edge_address": None},
            default_address_regex(single_call(b"x", "0x" + PLACEHOLDER), PLACEHOLDER))
    for name, a in (("no_prefix", addr[2:]), ("upper", "0x" + addr[2:].upper()), ("mixed", "0x" + "aBcDeF" * 6 + "0123"),
                    ("zero", "0x" + "0" * 40)):
        f.ok(f"single/address_{name}", "encode_single_call", {"protobuf_payload": b"\x01\x02", "data_edge_address": a},
             single_call(b"\x01\x02", parse_address(a)))
    bad_addresses = {"upper_0X": "0X" + addr[2:], "digits_39": addr[:-1], "digits_41": addr + "a",
                     "nonhex": addr[:-1] + "g", "empty": "", "prefix_only": "0x", "spaces": " " + addr,
                     "double_prefix": "0x" + addr}
    for name, a in bad_addresses.items():
        f.err(f"single/bad_address_{name}", "encode_single_call", {"protobuf_payload": b"", "data_edge_address": a},
              f"invalid input: invalid DataEdge address: {a}")
        f.err(f"batch/bad_address_{name}", "encode_batch_call", {"payloads": [b"a", b"b"], "data_edge_address": a},
              f"invalid input: invalid DataEdge address: {a}")
    f.err("single/bytearray", "encode_single_call", {"protobuf_payload": "abc"}, type_="TypeError")

    sizes = [(2, [0, 0]), (2, [1, 32]), (3, [31, 32, 33]), (4, [0, 64, 5, 100]), (5, [10] * 5)]
    for i, (n, lens) in enumerate(sizes):
        ps = [rbytes(r, L) for L in lens]
        f.ok(f"batch/{i}_n{n}", "encode_batch_call", {"payloads": ps, "data_edge_address": addr}, batch_call(ps, addr))
        f.match(f"batch/{i}_n{n}_default", "encode_batch_call", {"payloads": ps},
                default_address_regex(batch_call(ps, "0x" + PLACEHOLDER), PLACEHOLDER))
    for n in (1, 29, 30):
        ps = [rbytes(r, 1 + (k * 7) % 40) for k in range(n)]
        f.ok(f"batch/count_{n}", "encode_batch_call", {"payloads": ps, "data_edge_address": addr}, batch_call(ps, addr))
    for k in range(20):
        n = r.randint(2, 30)
        ps = [rbytes(r, r.choice([0, 1, 31, 32, 33, 64, r.randint(0, 300)])) for _ in range(n)]
        a = r.choice([addr, "0x" + rbytes(r, 20).hex().upper(), rbytes(r, 20).hex()])
        f.ok(f"batch/random_{k}_n{n}", "encode_batch_call", {"payloads": ps, "data_edge_address": a},
             batch_call(ps, parse_address(a)))
    f.ok("batch/one_empty_is_single", "encode_batch_call", {"payloads": [b""], "data_edge_address": addr},
         single_call(b"", addr))
    f.err("batch/empty", "encode_batch_call", {"payloads": [], "data_edge_address": addr},
          "invalid input: Batch must contain at least 1 payload")
    f.err("batch/empty_bad_address", "encode_batch_call", {"payloads": [], "data_edge_address": "bad"},
          "invalid input: Batch must contain at least 1 payload")
    for n in (31, 32, 100):
        f.err(f"batch/count_{n}", "encode_batch_call", {"payloads": [b"x"] * n, "data_edge_address": addr},
              f"invalid input: Batch size {n} exceeds maximum of 30")
    f.err("batch/count_31_bad_address", "encode_batch_call", {"payloads": [b"x"] * 31, "data_edge_address": "0Xbad"},
          "invalid input: Batch size 31 exceeds maximum of 30")
    f.err("batch/str_refused", "encode_batch_call", {"payloads": "ab"}, type_="TypeError")

    # ---- from prepared facts: only protobuf_bytes is used, with the default address
    payloads = [rbytes(r, L) for L in (0, 5, 40, 77)]
    for i, p in enumerate(payloads):
        f.match(f"from_prepared/single_{i}", "build_single_calldata_from_prepared",
                {"prepared_json": jdump(prepared(p, i))},
                default_address_regex(single_call(p, "0x" + PLACEHOLDER), PLACEHOLDER))
    f.match("from_prepared/single_with_embedding", "build_single_calldata_from_prepared",
            {"prepared_json": jdump(prepared(b"\x05", encrypted_embedding="abc"))},
            default_address_regex(single_call(b"\x05", "0x" + PLACEHOLDER), PLACEHOLDER))
    missing_emb = {k: v for k, v in prepared(b"\x06").items() if k != "encrypted_embedding"}
    f.match("from_prepared/single_no_embedding_key", "build_single_calldata_from_prepared",
            {"prepared_json": jdump(missing_emb)},
            default_address_regex(single_call(b"\x06", "0x" + PLACEHOLDER), PLACEHOLDER))
    f.match("from_prepared/single_unknown_keys", "build_single_calldata_from_prepared",
            {"prepared_json": jdump(dict(prepared(b"\x07"), extra=[1]))},
            default_address_regex(single_call(b"\x07", "0x" + PLACEHOLDER), PLACEHOLDER))
    for n in (1, 2, 3, 30):
        ps = [payloads[k % 4] for k in range(n)]
        arr = "[" + ",".join(jdump(prepared(p, k)) for k, p in enumerate(ps)) + "]"
        f.match(f"from_prepared/batch_{n}", "build_batch_calldata_from_prepared", {"prepared_array_json": arr},
                default_address_regex(batch_call(ps, "0x" + PLACEHOLDER), PLACEHOLDER))
    f.err("from_prepared/batch_empty", "build_batch_calldata_from_prepared", {"prepared_array_json": "[]"},
          "invalid input: Batch must contain at least 1 payload")
    arr = "[" + ",".join(jdump(prepared(b"", k)) for k in range(31)) + "]"
    f.err("from_prepared/batch_31", "build_batch_calldata_from_prepared", {"prepared_array_json": arr},
          "invalid input: Batch size 31 exceeds maximum of 30")
    good = prepared(b"\x01")
    bad_docs = {
        "decay_null": (jdump(dict(good, decay_score=None)), ()),
        "missing_owner": (jdump({k: v for k, v in good.items() if k != "owner"}), ("missing field `owner`",)),
        "missing_protobuf": (jdump({k: v for k, v in good.items() if k != "protobuf_bytes"}),
                             ("missing field `protobuf_bytes`",)),
        "duplicate_source": (jdump(good)[:-1] + ',"source":"x"}', ("duplicate field `source`",)),
        "byte_256": (jdump(dict(good, protobuf_bytes=[1, 256])), ()),
        "byte_negative": (jdump(dict(good, protobuf_bytes=[-1])), ()),
        "indices_not_strings": (jdump(dict(good, blind_indices=[1])), ()),
        "syntax": ("{", ()),
        "not_object": ("[]", ()),
    }
    for name, (text, contains) in bad_docs.items():
        f.err(f"from_prepared/single_{name}", "build_single_calldata_from_prepared", {"prepared_json": text},
              prefix="Invalid PreparedFact JSON: ", contains=contains)
        if name != "not_object":
            f.err(f"from_prepared/batch_{name}", "build_batch_calldata_from_prepared",
                  {"prepared_array_json": "[" + jdump(good) + "," + text + "]"},
                  prefix="Invalid PreparedFact array JSON: ", contains=contains)
    f.err("from_prepared/batch_not_array", "build_batch_calldata_from_prepared", {"prepared_array_json": jdump(good)},
          prefix="Invalid PreparedFact array JSON: ")


# ------------------------------------------------------------ user operations

EP = "0x0000000071727De22E5E9d8BAf0edAc6f37da032"


def build_userops(f):
    r = rng("userops")
    sender = "0x" + rbytes(r, 20).hex()
    base = {"sender": sender, "nonce": "0x0", "callData": "0x" + rbytes(r, 100).hex(), "callGasLimit": "0x186a0",
            "verificationGasLimit": "0x30d40", "preVerificationGas": "0xc350", "maxFeePerGas": "0x3b9aca00",
            "maxPriorityFeePerGas": "0x3b9aca00", "signature": "0x"}
    # The packed layout agrees with the standard ABI encoding of the same words.
    words = abi_encode(["address", "uint256", "bytes32", "bytes32", "bytes32", "uint256", "bytes32", "bytes32"],
                       [sender, 0, keccak256(b""), keccak256(bytes.fromhex(base["callData"][2:])),
                        (0x30d40).to_bytes(16, "big") + (0x186a0).to_bytes(16, "big"), 0xc350,
                        (0x3b9aca00).to_bytes(16, "big") * 2, keccak256(b"")])
    inner = keccak256(words)
    assert userop_hash(base, EP, 84532) == keccak256(abi_encode(["bytes32", "address", "uint256"],
                                                                [inner, EP.lower(), 84532]))
    fac = "0x" + rbytes(r, 20).hex()
    pmr = "0x" + rbytes(r, 20).hex()
    ops = {
        "basic": base,
        "nonce_1": dict(base, nonce="0x1"),
        "nonce_odd_digits": dict(base, nonce="0xabc"),
        "nonce_key_and_seq": dict(base, nonce="0x" + "00" * 23 + "01" + "0000000000000005"),
        "nonce_64_digits": dict(base, nonce="0x" + "f" * 64),
        "nonce_65_digits": dict(base, nonce="0x" + "1" * 65),
        "nonce_empty": dict(base, nonce="0x"),
        "nonce_nonhex": dict(base, nonce="0xzz"),
        "nonce_double_prefix": dict(base, nonce="0x0x05"),
        "nonce_no_prefix": dict(base, nonce="ff"),
        "factory": dict(base, factory=fac, factoryData="0x" + rbytes(r, 36).hex()),
        "factory_no_data": dict(base, factory=fac),
        "factory_null_data": dict(base, factory=fac, factoryData=None),
        "factory_null": dict(base, factory=None, factoryData="0x1234"),
        "factory_data_only": dict(base, factoryData="0x1234"),
        "factory_odd": dict(base, factory="0xabc", factoryData="0x12"),
        "paymaster": dict(base, paymaster=pmr, paymasterVerificationGasLimit="0x10000",
                          paymasterPostOpGasLimit="0x20000", paymasterData="0x" + rbytes(r, 50).hex()),
        "paymaster_null_limits": dict(base, paymaster=pmr, paymasterVerificationGasLimit=None,
                                      paymasterPostOpGasLimit=None, paymasterData="0xdead"),
        "paymaster_no_data": dict(base, paymaster=pmr, paymasterVerificationGasLimit="0x1"),
        "paymaster_null": dict(base, paymaster=None, paymasterData="0xdead"),
        "paymaster_fields_without_paymaster": dict(base, paymasterVerificationGasLimit="0x1", paymasterData="0xdead"),
        "call_gas_empty": dict(base, callGasLimit="0x"),
        "call_gas_nonhex": dict(base, callGasLimit="0xZZ"),
        "call_gas_33_digits": dict(base, callGasLimit="0x1" + "0" * 32),
        "call_gas_32_digits_max": dict(base, callGasLimit="0x" + "f" * 32),
        "call_gas_leading_zeros": dict(base, callGasLimit="0x" + "0" * 40 + "10"),
        "call_gas_double_prefix": dict(base, callGasLimit="0x0x10"),
        "call_gas_plus": dict(base, callGasLimit="+10"),
        "call_gas_0x_plus": dict(base, callGasLimit="0x+ff"),
        "call_gas_lone_plus": dict(base, callGasLimit="+"),
        "call_gas_minus": dict(base, callGasLimit="-1"),
        "call_gas_upper": dict(base, callGasLimit="0xABCDEF"),
        "call_gas_0X": dict(base, callGasLimit="0X10"),
        "gas_all_max": dict(base, callGasLimit="0x" + "f" * 32, verificationGasLimit="0x" + "f" * 32,
                            preVerificationGas="0x" + "f" * 32, maxFeePerGas="0x" + "f" * 32,
                            maxPriorityFeePerGas="0x" + "f" * 32),
        "pre_verification_zero": dict(base, preVerificationGas="0x0"),
        "calldata_odd": dict(base, callData="0x123"),
        "calldata_empty": dict(base, callData="0x"),
        "calldata_upper": dict(base, callData="0xDEADBEEF"),
        "calldata_nonhex": dict(base, callData="0xgg"),
        "calldata_double_prefix": dict(base, callData="0x0xdeadbeef"),
        "signature_previous": dict(base, signature="0x" + "ab" * 65),
        "signature_any": dict(base, signature="not hex at all"),
        "unknown_keys": dict(base, extra="0x1", other=5),
        "sender_upper": dict(base, sender="0x" + sender[2:].upper()),
    }
    for name, op in ops.items():
        for ep, chain in ((EP, 84532), ("0x" + "11" * 20, 1)):
            f.ok(f"hash/{name}_{chain}", "hash_userop", {"userop_json": jdump(op), "entrypoint": ep, "chain_id": chain},
                 userop_hash(op, ep, chain))
    for chain in (0, 8453, 2 ** 32, 2 ** 64 - 1):
        f.ok(f"hash/chain_{chain}", "hash_userop", {"userop_json": jdump(base), "entrypoint": EP, "chain_id": chain},
             userop_hash(base, EP, chain))
    for name, ep in (("no_prefix", EP[2:]), ("double_prefix", "0x0x" + EP[2:]), ("upper", "0x" + EP[2:].upper())):
        f.ok(f"hash/entrypoint_{name}", "hash_userop", {"userop_json": jdump(base), "entrypoint": ep, "chain_id": 1},
             userop_hash(base, ep, 1))
    for name, ep in (("odd", EP[:-1]), ("nonhex", EP[:-1] + "z"), ("space", EP + " ")):
        f.err(f"hash/entrypoint_{name}", "hash_userop", {"userop_json": jdump(base), "entrypoint": ep, "chain_id": 1},
              prefix="crypto error: ")
    pretty = "{\n" + ",\n".join(f'  "{k}": "{v}"' for k, v in reversed(list(base.items()))) + "\n}"
    f.ok("hash/reordered_spaced", "hash_userop", {"userop_json": pretty, "entrypoint": EP, "chain_id": 84532},
         userop_hash(base, EP, 84532))
    for key in ("sender", "nonce", "callData", "callGasLimit", "verificationGasLimit", "preVerificationGas",
                "maxFeePerGas", "maxPriorityFeePerGas", "signature"):
        op = {k: v for k, v in base.items() if k != key}
        f.err(f"hash/missing_{key}", "hash_userop", {"userop_json": jdump(op), "entrypoint": EP, "chain_id": 1},
              prefix="Invalid UserOp JSON: ", contains=[f"missing field `{key}`"])
    f.err("hash/duplicate_nonce", "hash_userop",
          {"userop_json": jdump(base)[:-1] + ',"nonce":"0x1"}', "entrypoint": EP, "chain_id": 1},
          prefix="Invalid UserOp JSON: ", contains=["duplicate field `nonce`"])
    for name, text in (("number_gas", jdump(dict(base, callGasLimit=5))), ("number_factory", jdump(dict(base, factory=1))),
                       ("null_sender", jdump(dict(base, sender=None))), ("syntax", "{"), ("array", "[]"),
                       ("trailing", jdump(base) + " x"), ("empty", "")):
        f.err(f"hash/bad_{name}", "hash_userop", {"userop_json": text, "entrypoint": EP, "chain_id": 1},
              prefix="Invalid UserOp JSON: ")
    f.err("hash/chain_negative", "hash_userop", {"userop_json": jdump(base), "entrypoint": EP, "chain_id": -1},
          type_="OverflowError")
    f.err("hash/chain_2_64", "hash_userop", {"userop_json": jdump(base), "entrypoint": EP, "chain_id": 2 ** 64},
          type_="OverflowError")


def sign(h: bytes, key: bytes) -> bytes:
    digest = keccak256(b"\x19Ethereum Signed Message:\n32" + h)
    sig = PrivateKey(key).sign_recoverable(digest, hasher=None)
    s = int.from_bytes(sig[32:64], "big")
    assert s <= N // 2
    return sig[:64] + bytes([27 + sig[64]])


def build_signatures(f):
    r = rng("signatures")
    keys = [(1).to_bytes(32, "big"), (N - 1).to_bytes(32, "big"), (2).to_bytes(32, "big")] + [rbytes(r, 32) for _ in range(8)]
    hashes = [bytes(32), b"\xff" * 32] + [rbytes(r, 32) for _ in range(6)]
    for i, k in enumerate(keys):
        for j, h in enumerate(hashes[i % 3: i % 3 + 3]):
            f.ok(f"sign/k{i}_h{j}", "sign_userop", {"hash": h, "private_key": k}, sign(h, k))
    for name, k in (("zero", bytes(32)), ("order", N.to_bytes(32, "big")), ("ff", b"\xff" * 32)):
        f.err(f"sign/key_{name}", "sign_userop", {"hash": bytes(32), "private_key": k},
              prefix="crypto error: Invalid signing key: ")
    for n in (0, 31, 33, 65):
        f.err(f"sign/hash_len_{n}", "sign_userop", {"hash": bytes(n), "private_key": keys[3]},
              f"Hash must be 32 bytes, got {n}")
        f.err(f"sign/key_len_{n}", "sign_userop", {"hash": bytes(32), "private_key": bytes(n)},
              f"expected 32 bytes, got {n}")
    f.err("sign/hash_before_key", "sign_userop", {"hash": bytes(31), "private_key": bytes(5)},
          "Hash must be 32 bytes, got 31")
    f.err("sign/hash_str", "sign_userop", {"hash": "00" * 32, "private_key": keys[3]}, type_="TypeError")


def build_random_userops(f):
    r = rng("userops-random")
    digits = "0123456789abcdefABCDEF"

    def hexnum(maxlen):
        return r.choice(["0x", "", "0x0x", "+"]) + "".join(r.choice(digits) for _ in range(r.randint(0, maxlen)))

    for i in range(30):
        op = {"sender": "0x" + rbytes(r, 20).hex(), "nonce": hexnum(66), "callData": "0x" + rbytes(r, r.randint(0, 90)).hex(),
              "callGasLimit": hexnum(34), "verificationGasLimit": hexnum(34), "preVerificationGas": hexnum(34),
              "maxFeePerGas": hexnum(34), "maxPriorityFeePerGas": hexnum(34), "signature": "0x"}
        if r.random() < 0.5:
            op["factory"] = "0x" + rbytes(r, 20).hex()
            if r.random() < 0.7:
                op["factoryData"] = "0x" + rbytes(r, r.randint(0, 40)).hex()
        if r.random() < 0.5:
            op["paymaster"] = "0x" + rbytes(r, 20).hex()
            for k in ("paymasterVerificationGasLimit", "paymasterPostOpGasLimit"):
                if r.random() < 0.7:
                    op[k] = hexnum(34)
            if r.random() < 0.7:
                op["paymasterData"] = "0x" + rbytes(r, r.randint(0, 40)).hex()
        chain = r.choice([1, 10, 8453, 84532, 2 ** 63])
        f.ok(f"hash/random_{i}", "hash_userop", {"userop_json": jdump(op), "entrypoint": EP, "chain_id": chain},
             userop_hash(op, EP, chain))
