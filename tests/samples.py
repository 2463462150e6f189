"""Well-formed arguments for the module's functions, by parameter name, and
the list of functions as the module itself reports them. Shared by the
boundary harness and the resource checks, so a new function with familiar
parameter names joins both without edits."""
import inspect
import json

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

# The knowledge, digest, import and consolidation families: real records, so
# a call gets past the argument checks and into the readers.
NOW = 1_700_000_000
CLAIM = {"t": "Alice works at Globex", "c": "fact", "cf": 0.9, "i": 8, "sa": "agent",
         "ea": "2023-11-01T00:00:00Z", "e": [{"n": "Alice", "tp": "person"}]}
OLD_CLAIM = CLAIM | {"t": "Alice works at Acme", "cf": 0.5, "ea": "2020-01-01T00:00:00Z"}
WEIGHTS = kc.default_resolution_weights()
COMPONENTS = json.loads(kc.compute_score_components(json.dumps(OLD_CLAIM), NOW, WEIGHTS))
ACTIONS = json.dumps([{"type": "supersede_existing", "existing_id": "old", "new_id": "new", "similarity": 0.7,
                       "score_gap": 0.2, "entity_id": "e1", "winner_score": 0.8, "loser_score": 0.6,
                       "winner_components": COMPONENTS, "loser_components": COMPONENTS}])
DECISION = json.loads(kc.build_decision_log_entries(ACTIONS, json.dumps(CLAIM),
                                                    json.dumps({"old": json.dumps(OLD_CLAIM)}), "active", NOW))[0]
FEEDBACK = kc.build_feedback_from_decision(json.dumps(DECISION), "pin_loser", NOW)
SUMMARIES = kc.chunks_to_summaries(json.dumps([{"index": 0, "title": "Rust", "messages": [
    {"role": "user", "content": "How do I borrow?"}, {"role": "assistant", "content": "With care."}]}]))
PROFILE = json.dumps({"identity": "A Rust developer", "themes": ["systems"], "projects": ["kelvane"],
                      "stack": ["rust"], "decisions": [], "interests": ["tea"], "skip_patterns": []})
FACT = {"id": "a", "text": "tea", "embedding": EMBEDDING, "timestamp": "t", "importance": 5.0, "decay_score": 0.5,
        "created_at": 1, "claim": OLD_CLAIM}
SAMPLES |= {
    "threshold": 0.8,
    "lower_threshold": 0.3, "upper_threshold": 0.99, "threshold_lower": 0.3, "threshold_upper": 0.99,
    "tie_tolerance": 0.01, "score_gap": 0.2, "similarity": 0.7, "gap_seconds": 1800.0, "sim_threshold": 0.55,
    "new_importance": 6.0, "existing_importance": 5.0,
    "now_unix": NOW, "max_lines": 100,
    "new_embedding_json": json.dumps(EMBEDDING),
    # One record shape that every reader of these names accepts (undeclared members are ignored).
    "existing_json": json.dumps([FACT]),
    "candidates_json": json.dumps([FACT]),
    "weights_json": WEIGHTS,
    "new_claim_json": json.dumps(CLAIM), "claim_a_json": json.dumps(CLAIM), "claim_b_json": json.dumps(OLD_CLAIM),
    "existing_claim_json": json.dumps(OLD_CLAIM),
    "new_claim_id": "new", "claim_a_id": "new", "claim_b_id": "old", "existing_claim_id": "old",
    "resolution_winner": "new", "fact_id": "old", "role": "loser", "action": "pin_loser", "mode": "active",
    "counterexample_json": kc.feedback_to_counterexample(FEEDBACK) or "{}",
    "file_json": kc.default_weights_file(NOW), "content": kc.default_weights_file(NOW),
    "existing": FEEDBACK + "\n", "entry_json": FEEDBACK,
    "actions_json": ACTIONS, "existing_claims_json": json.dumps({"old": json.dumps(OLD_CLAIM)}),
    "decision_json": json.dumps(DECISION), "log_content": json.dumps(DECISION) + "\n",
    "existing_content": json.dumps(DECISION) + "\n",
    "claims_json": json.dumps([CLAIM, OLD_CLAIM]),
    "raw": '```json\n{"identity": "A developer", "top_claim_indices": [2, 1], "active_project_names": ["x"]}\n```',
    "parsed_json": kc.parse_digest_response('{"identity": "A developer", "top_claim_indices": [2]}'),
    "response": '[{"text": "We chose Rust for the core", "type": "summary", "importance": 8}]',
    "chunks_json": json.dumps([{"index": 0, "title": "Rust", "messages": [{"role": "user", "content": "hi"}]}]),
    "summaries_json": SUMMARIES, "partials_json": f"[{PROFILE}]", "profile_json": PROFILE,
    "base_prompt": "Extract the facts.", "llm_output": PROFILE,
    "input": '[{"title": "Prompted hi there", "time": "2024-01-01T00:00:00Z", "description": "hello"}]',
    "text": "please pin this",
}

# Where one parameter name means different records in different functions.
BY_FUNCTION = {
    ("confirm_indexed_parse", "response_json"): '{"data":{"fact":{"id":"f","isActive":true}}}',
    ("validate_memory_claim_v1", "claim_json"):
        '{"id":"c1","text":"Prefers tea","type":"preference","source":"user","created_at":"2025-01-02T03:04:05Z",'
        '"schema_version":"1.0"}',
    ("parse_weights_file", "content"): kc.default_weights_file(NOW),
    ("read_feedback_jsonl", "content"): FEEDBACK + "\n",
    ("rotate_feedback_log", "content"): FEEDBACK + "\n" + FEEDBACK + "\n",
}


def sample(name, func=None):
    """The well-formed value of parameter `name` (of function `func` when it has its own)."""
    return BY_FUNCTION.get((func, name), SAMPLES.get(name, "tea time"))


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
