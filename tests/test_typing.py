"""Type information: the installed stub against the module and the name
table, and a typed host under mypy --strict."""
import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kelvane_core as kc
from module_table import FUNCTIONS, LSH_AFTER

ROOT = Path(__file__).resolve().parent.parent
MODULE_DIR = Path(kc.__file__).resolve().parent
STUB = MODULE_DIR / "kelvane_core.pyi"
STUB_PACKAGE = MODULE_DIR / "kelvane_core-stubs" / "__init__.pyi"
TYPED_HOST = ROOT / "examples" / "typed_host.py"

# mypy adds nothing under the sanitizer build but minutes of run time.
needs_mypy = pytest.mark.skipif(bool(os.environ.get("KC_SANITIZED")), reason="type checks run in the plain builds")

# Every function with its annotated signature, in registration order:
# unsigned and signed integers are both int, number sequences accept any
# sequence, JSON texts are str.
TYPED = [
    ("derive_bundle_from_mnemonic", "(mnemonic: str, chain_id: int, provisioned_by: str, smart_account: str) -> str"),
    ("parse_bundle_v1", "(json: str) -> _BundleV1"),
    ("validate_bundle_v1", "(json: str) -> None"),
    ("derive_keys_from_mnemonic", "(mnemonic: str) -> dict[str, bytes]"),
    ("derive_keys_from_mnemonic_lenient", "(mnemonic: str) -> dict[str, bytes]"),
    ("derive_lsh_seed", "(mnemonic: str, salt: bytes) -> bytes"),
    ("compute_auth_key_hash", "(auth_key: bytes) -> str"),
    ("encrypt", "(plaintext: str, encryption_key: bytes) -> str"),
    ("decrypt", "(encrypted_base64: str, encryption_key: bytes) -> str"),
    ("generate_blind_indices", "(text: str) -> list[str]"),
    ("generate_content_fingerprint", "(plaintext: str, dedup_key: bytes) -> str"),
    ("normalize_text", "(text: str) -> str"),
    ("encode_embedding_canonical", "(embedding: Sequence[float]) -> str"),
    ("decode_embedding_universal", "(payload: str) -> list[float]"),
    ("encode_fact_protobuf", "(json_str: str) -> bytes"),
    ("encode_tombstone_protobuf", "(fact_id: str, owner: str, version: int | None = None) -> bytes"),
    ("parse_debrief_response", "(response: str) -> list[_DebriefItem]"),
    ("get_debrief_system_prompt", "() -> str"),
    ("get_extraction_system_prompt", "() -> str"),
    ("get_compaction_system_prompt", "() -> str"),
    ("rerank", "(query: str, query_embedding: Sequence[float], candidates_json: str, top_k: int) -> str"),
    ("rerank_with_config", "(query: str, query_embedding: Sequence[float], candidates_json: str, top_k: int, apply_source_weights: bool) -> str"),
    ("source_weight", "(source: str) -> float"),
    ("legacy_claim_fallback_weight", "() -> float"),
    ("validate_memory_claim_v1", "(claim_json: str) -> str"),
    ("parse_memory_type_v1", "(s: str) -> str"),
    ("parse_memory_source", "(s: str) -> str"),
    ("parse_pin_status", "(s: str) -> str"),
    ("is_pinned_claim_json", "(claim_json: str) -> bool"),
    ("cosine_similarity", "(a: Sequence[float], b: Sequence[float]) -> float"),
    ("pin_boost", "(tier_json: str, now_unix: int, config_json: str) -> float"),
    ("default_pin_config", "() -> str"),
    ("classify_pin_intent", "(text: str) -> str | None"),
    ("derive_eoa", "(mnemonic: str) -> str"),
    ("derive_eoa_address", "(mnemonic: str) -> str"),
    ("prepare_fact", "(text: str, encryption_key: bytes, dedup_key: bytes, lsh_hasher: LshHasher, embedding: Sequence[float], importance: float, source: str, owner: str, agent_id: str) -> str"),
    ("prepare_fact_with_decay_score", "(text: str, encryption_key: bytes, dedup_key: bytes, lsh_hasher: LshHasher, embedding: Sequence[float], decay_score: float, source: str, owner: str, agent_id: str) -> str"),
    ("prepare_tombstone", "(fact_id: str, owner: str) -> bytes"),
    ("encode_single_call", "(protobuf_payload: bytes, data_edge_address: str | None = None) -> bytes"),
    ("encode_batch_call", "(payloads: Sequence[bytes], data_edge_address: str | None = None) -> bytes"),
    ("hash_userop", "(userop_json: str, entrypoint: str, chain_id: int) -> bytes"),
    ("sign_userop", "(hash: bytes, private_key: bytes) -> bytes"),
    ("build_single_calldata_from_prepared", "(prepared_json: str) -> bytes"),
    ("build_batch_calldata_from_prepared", "(prepared_array_json: str) -> bytes"),
    ("generate_search_trapdoors", "(query: str, query_embedding: Sequence[float], lsh_hasher: LshHasher) -> list[str]"),
    ("parse_search_response", "(response_json: str) -> str"),
    ("parse_broadened_response", "(response_json: str) -> str"),
    ("decrypt_and_rerank", "(facts_json: str, query: str, query_embedding: Sequence[float], encryption_key: bytes, top_k: int) -> str"),
    ("get_search_query", "() -> str"),
    ("get_broadened_search_query", "() -> str"),
    ("get_export_query", "() -> str"),
    ("hex_blob_to_base64", "(hex_blob: str) -> str | None"),
    ("generate_expansion_trapdoors", "(queries: Sequence[str], embeddings: Sequence[Sequence[float]], lsh_hasher: LshHasher) -> list[list[str]]"),
    ("merge_expansion_results", "(fact_sets_json: str, rrf_k: float) -> str"),
    ("normalize_entity_name", "(name: str) -> str"),
    ("deterministic_entity_id", "(name: str) -> str"),
    ("parse_claim_or_legacy", "(decrypted: str) -> str"),
    ("canonicalize_claim", "(claim_json: str) -> str"),
    ("build_template_digest", "(claims_json: str, now_unix_seconds: int) -> str"),
    ("build_digest_prompt", "(claims_json: str) -> str"),
    ("parse_digest_response", "(raw: str) -> str"),
    ("assemble_digest_from_llm", "(parsed_json: str, claims_json: str, now_unix_seconds: int) -> str"),
    ("default_resolution_weights", "() -> str"),
    ("compute_score_components", "(claim_json: str, now_unix_seconds: int, weights_json: str) -> str"),
    ("resolve_pair", "(claim_a_json: str, claim_a_id: str, claim_b_json: str, claim_b_id: str, now_unix_seconds: int, weights_json: str) -> str"),
    ("detect_contradictions", "(new_claim_json: str, new_claim_id: str, new_embedding_json: str, existing_json: str, lower_threshold: float, upper_threshold: float) -> str"),
    ("apply_feedback", "(weights_json: str, counterexample_json: str) -> str"),
    ("default_weights_file", "(now_unix_seconds: int) -> str"),
    ("serialize_weights_file", "(file_json: str) -> str"),
    ("parse_weights_file", "(content: str) -> str"),
    ("append_feedback_to_jsonl", "(existing: str, entry_json: str) -> str"),
    ("read_feedback_jsonl", "(content: str) -> str"),
    ("rotate_feedback_log", "(content: str, max_lines: int) -> str"),
    ("feedback_to_counterexample", "(entry_json: str) -> str"),
    ("is_pinned_claim", "(claim_json: str) -> bool"),
    ("respect_pin_in_resolution", "(existing_claim_json: str, new_claim_id: str, existing_claim_id: str, resolution_winner: str, score_gap: float, similarity: float, tie_tolerance: float) -> str"),
    ("find_loser_claim_in_decision_log", "(fact_id: str, log_content: str) -> str | None"),
    ("find_decision_for_pin", "(fact_id: str, role: str, log_content: str) -> str | None"),
    ("build_feedback_from_decision", "(decision_json: str, action: str, now_unix: int) -> str | None"),
    ("append_decision_entry", "(existing_content: str, entry_json: str) -> str"),
    ("decision_log_max_lines", "() -> int"),
    ("contradiction_candidate_cap", "() -> int"),
    ("tie_zone_score_tolerance", "() -> float"),
    ("resolve_with_candidates", "(new_claim_json: str, new_claim_id: str, new_embedding_json: str, candidates_json: str, weights_json: str, threshold_lower: float, threshold_upper: float, now_unix: int, tie_tolerance: float) -> str"),
    ("build_decision_log_entries", "(actions_json: str, new_claim_json: str, existing_claims_json: str, mode: str, now_unix: int) -> str"),
    ("filter_shadow_mode", "(actions_json: str, mode: str) -> str"),
    ("find_near_duplicate", "(new_embedding: Sequence[float], existing_json: str, threshold: float) -> str | None"),
    ("find_best_near_duplicate", "(new_embedding_json: str, existing_json: str, threshold: float) -> str | None"),
    ("cluster_facts", "(candidates_json: str, threshold: float) -> str"),
    ("should_supersede", "(new_importance: float, existing_importance: float) -> bool"),
    ("chunks_to_summaries", "(chunks_json: str) -> str"),
    ("build_profile_batch_prompt", "(summaries_json: str) -> str"),
    ("parse_profile_batch_response", "(llm_output: str) -> str"),
    ("build_profile_merge_prompt", "(partials_json: str) -> str"),
    ("parse_profile_response", "(llm_output: str) -> str"),
    ("build_triage_prompt", "(profile_json: str, summaries_json: str) -> str"),
    ("parse_triage_response", "(llm_output: str) -> str"),
    ("enrich_extraction_prompt", "(profile_json: str, base_prompt: str) -> str"),
    ("parse_gemini", "(input: str) -> str"),
    ("get_valid_memory_types", "() -> list[str]"),
    ("get_type_to_category", "() -> dict[str, str]"),
    ("py_map_type_to_category", "(value: str) -> str | None"),
    ("py_is_valid_memory_type", "(value: str) -> bool"),
    ("confirm_indexed_query", "() -> str"),
    ("confirm_indexed_parse", "(response_json: str) -> bool"),
    ("confirm_indexed_default_poll_ms", "() -> int"),
    ("confirm_indexed_default_timeout_ms", "() -> int"),
    ("format_memory_date", "(created_at_unix: int) -> str"),
    ("recall_context_header", "(now_unix: int) -> str"),
    ("format_recall_context", "(items_json: str, now_unix: int) -> str"),
    ("segment_sessions", "(timestamps: Sequence[float | None], embeddings: Sequence[Sequence[float]], gap_seconds: float = 1800.0, sim_threshold: float = 0.55) -> list[list[int]]"),
]

LSH_HASHER = {
    "__new__": "(cls, seed: bytes, dims: int, n_tables: int = 20, n_bits: int = 32) -> LshHasher",
    "hash": "(self, embedding: Sequence[float]) -> list[str]",
}
LSH_PROPERTIES = ["tables", "bits", "dimensions"]

# The dictionaries' keys in insertion order, with their value types.
TYPED_DICTS = {
    "_BundleVault": [
        ("encryption_key", "bytes"),
        ("dedup_key", "bytes"),
        ("auth_key", "bytes"),
        ("lsh_seed", "bytes"),
    ],
    "_BundleSigning": [
        ("kind", "Literal['owner-eoa', 'session-key']"),
        ("private_key", "bytes"),
        ("address", "str"),
        ("grant", "str | None"),
    ],
    "_BundleAccount": [("smart_account", "str"), ("chain_id", "int")],
    "_BundleV1": [
        ("vault", "_BundleVault"),
        ("signing", "_BundleSigning"),
        ("account", "_BundleAccount"),
        ("provisioned_at", "str"),
        ("provisioned_by", "str"),
    ],
    "_DebriefItem": [("text", "str"), ("type", "Literal['summary', 'context']"), ("importance", "int")],
}


def render(fn: ast.FunctionDef) -> str:
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), fn.name
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    parts = []
    for arg, default in zip(args.args, defaults):
        text = arg.arg if arg.annotation is None else f"{arg.arg}: {ast.unparse(arg.annotation)}"
        if default is not None:
            text += f" = {ast.unparse(default)}"
        parts.append(text)
    return f"({', '.join(parts)}) -> {ast.unparse(fn.returns)}"


def bare(signature: str) -> str:
    """The signature without annotations, as inspect shows it: "(a, b=None)"."""
    fn = ast.parse(f"def f{signature}: ...").body[0]
    defaults = [None] * (len(fn.args.args) - len(fn.args.defaults)) + list(fn.args.defaults)
    return "(" + ", ".join(
        a.arg if d is None else f"{a.arg}={ast.unparse(d)}" for a, d in zip(fn.args.args, defaults)
    ) + ")"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def docstring_ok(node) -> bool:
    doc = ast.get_docstring(node)
    return bool(doc) and "\n" not in doc.strip()


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    assert STUB.is_file()
    # A single-module distribution is read by mypy only through the stub package.
    assert STUB_PACKAGE.read_bytes() == STUB.read_bytes()


def test_annotated_table_matches_the_name_table():
    assert [(n, bare(s)) for n, s in TYPED] == FUNCTIONS


def test_stub_functions_follow_the_table(stub):
    public = [node for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))
              and not node.name.startswith("_")]
    names = [node.name for node in public]
    expected = [name for name, _ in TYPED]
    expected.insert(expected.index(LSH_AFTER) + 1, "LshHasher")
    assert names == expected
    functions = {node.name: node for node in public if isinstance(node, ast.FunctionDef)}
    mismatched = [(name, render(functions[name]), sig) for name, sig in TYPED if render(functions[name]) != sig]
    assert mismatched == []
    assert [name for name, node in functions.items() if not docstring_ok(node)] == []


def test_stub_lsh_hasher(stub):
    (cls,) = [node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "LshHasher"]
    assert [ast.unparse(d) for d in cls.decorator_list] == ["final"]
    assert docstring_ok(cls)
    methods = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert set(methods) == set(LSH_HASHER) | set(LSH_PROPERTIES)
    for name, signature in LSH_HASHER.items():
        assert render(methods[name]) == signature
        assert methods[name].decorator_list == []
    for name in LSH_PROPERTIES:
        prop = methods[name]
        # A getter only: no setter is declared, so assignment is a type error.
        assert [ast.unparse(d) for d in prop.decorator_list] == ["property"]
        assert render(prop) == "(self) -> int"
    assert all(docstring_ok(m) for m in methods.values())


def test_stub_dictionary_shapes(stub):
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    for name, fields in TYPED_DICTS.items():
        cls = classes[name]
        assert [ast.unparse(b) for b in cls.bases] == ["TypedDict"]
        got = [(s.target.id, ast.unparse(s.annotation)) for s in cls.body if isinstance(s, ast.AnnAssign)]
        assert got == fields, name


def run_tool(args, cwd, **env):
    proc = subprocess.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=600,
    )
    return proc.returncode, proc.stdout + proc.stderr


def stubtest(tmp_path, **env):
    cache = tmp_path / "cache"
    return run_tool(["mypy.stubtest", "kelvane_core",
                     "--mypy-config-file", str(write_config(tmp_path, cache))], tmp_path, **env)


def write_config(tmp_path, cache):
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {cache}\n")
    return config


@needs_mypy
def test_stubtest_finds_the_stub_and_module_in_agreement(tmp_path):
    code, out = stubtest(tmp_path)
    assert code == 0, out


@needs_mypy
def test_stubtest_fails_on_a_disagreeing_signature(tmp_path):
    # The same stub with one parameter renamed and one default changed, found
    # first through MYPYPATH: the check must report both.
    text = STUB.read_text(encoding="utf-8")
    wrong = text.replace("def encrypt(plaintext: str,", "def encrypt(text: str,").replace(
        "n_tables: int = 20", "n_tables: int = 16"
    )
    assert wrong != text
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "kelvane_core.pyi").write_text(wrong, encoding="utf-8")
    code, out = stubtest(tmp_path, MYPYPATH=str(stubs))
    assert code != 0
    assert "kelvane_core.encrypt" in out
    assert "kelvane_core.LshHasher.__new__" in out


BAD_HOST = """\
import kelvane_core as kc

keys = kc.derive_keys_from_mnemonic("abandon " * 11 + "about")
blob: bytes = kc.encrypt("text", keys["encryption_key"])
kc.decrypt(blob, keys["encryption_key"])
hasher = kc.LshHasher(keys["salt"], 8)
hasher.tables = 3
width: str = hasher.dimensions
kc.encode_tombstone_protobuf("id", "0xowner", version="3")
kc.no_such_function()
"""


@needs_mypy
def test_typed_host_passes_mypy_strict_and_mistakes_do_not(tmp_path):
    bad = tmp_path / "bad_host.py"
    bad.write_text(BAD_HOST)
    code, out = run_tool(["mypy", "--strict", "--no-error-summary", "--config-file",
                          str(write_config(tmp_path, tmp_path / "cache")), str(TYPED_HOST), str(bad)], tmp_path)
    assert code == 1, out
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert not [e for e in errors if "typed_host.py" in e], out
    # One error on each wrong line: result types, argument types, a read-only
    # property, an unknown name.
    assert sorted({int(e.split(":")[1]) for e in errors}) == [4, 5, 7, 8, 9, 10], out


def test_typed_host_runs():
    proc = subprocess.run([sys.executable, str(TYPED_HOST)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("ok")
