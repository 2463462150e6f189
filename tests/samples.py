"""Well-formed arguments for the module's functions, by parameter name, and
the list of functions as the module itself reports them. Shared by the
boundary harness and the resource checks, so a new function with familiar
parameter names joins both without edits."""
import inspect

import kelvane_core as kc

from conftest import ZERO_PHRASE

# ---- well-formed arguments, by parameter name-----------------------------------------------
# A parameter not listed gets a short text; its function is still called
# with every hostile value, so the exception classes are checked anyway.

HASHER = kc.LshHasher(bytes(range(32)), 4, 3, 8)
KEY = bytes(range(1, 33))
EMBEDDING = [0.5, -0.25, 0.125, 1.0]

SAMPLES = {
    "mnemonic": ZERO_PHRASE,
    "chain_id": 8453,
    "provisioned_by": "spa",
    "smart_account": "0x" + "cd" * 20,
    "salt": bytes(32),
    "auth_key": KEY,
    "encryption_key": KEY,
    "dedup_key": KEY,
    "private_key": KEY,
    "hash": bytes(32),
    "seed": KEY,
    "dims": 4,
    "n_tables": 3,
    "n_bits": 8,
    "encrypted_base64": kc.encrypt("hello", KEY),
    "embedding": EMBEDDING,
    "query_embedding": EMBEDDING,
    "new_embedding": EMBEDDING,
    "a": EMBEDDING,
    "b": EMBEDDING,
    "embeddings": [EMBEDDING],
    "timestamps": [0.0],
    "payload": kc.encode_embedding_canonical(EMBEDDING),
    "payloads": [b"\x01\x02"],
    "protobuf_payload": b"\x01\x02",
    "lsh_hasher": HASHER,
    "top_k": 3,
    "apply_source_weights": True,
    "importance": 5.0,
    "decay_score": 0.5,
    "rrf_k": 60.0,
    "version": 3,
    "now_unix": 1_700_000_000,
    "now_unix_seconds": 1_700_000_000,
    "created_at_unix": 1_700_000_000,
    "queries": ["tea"],
    "candidates_json": '[{"id":"a","text":"tea","embedding":[0.5,-0.25,0.125,1.0],"timestamp":"t"}]',
    "facts_json": "[]",
    "fact_sets_json": "[[]]",
    "items_json": '[{"category":"fact","text":"tea","created_at":1600000000}]',
    "tier_json": '{"tier":"soft","pinned_at":1600000000}',
    "config_json": kc.default_pin_config(),
    "claim_json": '{"t":"x","c":"fact","cf":0.5,"i":3,"sa":"a"}',
    "entrypoint": "0x" + "00" * 20,
    "data_edge_address": None,
}
PREPARED = kc.prepare_fact("tea with milk", KEY, KEY, HASHER, EMBEDDING, 7.0, "conversation", "0x" + "ab" * 20, "agent")
SAMPLES |= {
    "json": kc.derive_bundle_from_mnemonic(ZERO_PHRASE, 8453, "spa", "0x" + "cd" * 20),
    "json_str": PREPARED,
    "prepared_json": PREPARED,
    "prepared_array_json": f"[{PREPARED},{PREPARED}]",
    "userop_json": '{"sender":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","nonce":"0x1","callData":"0x",'
                   '"callGasLimit":"0x1","verificationGasLimit":"0x1","preVerificationGas":"0x1",'
                   '"maxFeePerGas":"0x1","maxPriorityFeePerGas":"0x1","signature":"0x"}',
    "response_json": '{"blindIndexes":[{"id":"b","fact":{"id":"f","encryptedBlob":"0x00","isActive":true}}]}',
    "decrypted": '{"t":"x","c":"fact","cf":0.5,"i":3,"sa":"a"}',
    "s": " Preference ",
    "source": "user",
}


def sample(name):
    return SAMPLES.get(name, "tea time")


# ---- the module's own functions --------------------------------------------------------------

def public_functions():
    out = []
    for name in dir(kc):
        obj = getattr(kc, name)
        if name.startswith("_") or not callable(obj):
            continue
        params = list(inspect.signature(obj).parameters)
        out.append((name, obj, params))
    # The one method: hashing with a shared hasher.
    out.append(("LshHasher.hash", HASHER.hash, ["embedding"]))
    return out
