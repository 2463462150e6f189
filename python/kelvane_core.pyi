"""Core cryptographic primitives of the Kelvane memory client.

Texts that hold JSON are typed ``str``; their shapes are documented with each
function. Sequence parameters accept any sequence (lists, tuples, arrays).
"""

from collections.abc import Sequence
from typing import Literal, TypedDict, final

# ---- dictionary results -------------------------------------------------------

class _BundleVault(TypedDict):
    encryption_key: bytes
    dedup_key: bytes
    auth_key: bytes
    lsh_seed: bytes

class _BundleSigning(TypedDict):
    kind: Literal["owner-eoa", "session-key"]
    private_key: bytes
    address: str
    grant: str | None

class _BundleAccount(TypedDict):
    smart_account: str
    chain_id: int

class _BundleV1(TypedDict):
    vault: _BundleVault
    signing: _BundleSigning
    account: _BundleAccount
    provisioned_at: str
    provisioned_by: str

class _DebriefItem(TypedDict):
    text: str
    type: Literal["summary", "context"]
    importance: int

# ---- derived key bundle -------------------------------------------------------

def derive_bundle_from_mnemonic(mnemonic: str, chain_id: int, provisioned_by: str, smart_account: str) -> str:
    """Derive the canonical derived-bundle-v1 JSON document from a recovery phrase."""

def parse_bundle_v1(json: str) -> _BundleV1:
    """Validate a derived-bundle-v1 document and return its contents."""

def validate_bundle_v1(json: str) -> None:
    """Validate a derived-bundle-v1 document; returns None or raises ValueError."""

# ---- keys, envelope, fingerprint, blind indices, embedding codec ---------------

def derive_keys_from_mnemonic(mnemonic: str) -> dict[str, bytes]:
    """Derive salt, auth_key, encryption_key and dedup_key from a valid BIP-39 phrase."""

def derive_keys_from_mnemonic_lenient(mnemonic: str) -> dict[str, bytes]:
    """Derive the key set from 12 or 24 BIP-39 words, ignoring the checksum."""

def derive_lsh_seed(mnemonic: str, salt: bytes) -> bytes:
    """Derive the 32-byte LSH seed from the phrase and the key set's salt."""

def compute_auth_key_hash(auth_key: bytes) -> str:
    """SHA-256 of the auth key as lower-case hex."""

def encrypt(plaintext: str, encryption_key: bytes) -> str:
    """Encrypt text with XChaCha20-Poly1305 into a base64 blob."""

def decrypt(encrypted_base64: str, encryption_key: bytes) -> str:
    """Decrypt a base64 blob made by encrypt()."""

def generate_blind_indices(text: str) -> list[str]:
    """Blind indices (hex SHA-256) of the text's words and stems."""

def generate_content_fingerprint(plaintext: str, dedup_key: bytes) -> str:
    """Keyed fingerprint of the normalised text, as hex."""

def normalize_text(text: str) -> str:
    """Normalise text the way the content fingerprint sees it."""

def encode_embedding_canonical(embedding: Sequence[float]) -> str:
    """Encode an embedding as the canonical embedding payload."""

def decode_embedding_universal(payload: str) -> list[float]:
    """Decode an embedding payload in any supported form."""

# ---- locality-sensitive hasher --------------------------------------------------

@final
class LshHasher:
    """Random-hyperplane locality-sensitive hasher built from a seed."""

    def __new__(cls, seed: bytes, dims: int, n_tables: int = 20, n_bits: int = 32) -> LshHasher:
        """Build the hasher's hyperplanes from the seed (at least 16 bytes)."""
    def hash(self, embedding: Sequence[float]) -> list[str]:
        """Bucket hashes of an embedding, one hex digest per table."""
    @property
    def tables(self) -> int:
        """Number of hash tables."""
    @property
    def bits(self) -> int:
        """Number of bits per table."""
    @property
    def dimensions(self) -> int:
        """Embedding dimensionality."""

# ---- protobuf ---------------------------------------------------------------------

def encode_fact_protobuf(json_str: str) -> bytes:
    """Encode a fact payload JSON object as FactPayload protobuf bytes."""

def encode_tombstone_protobuf(fact_id: str, owner: str, version: int | None = None) -> bytes:
    """Encode the tombstone FactPayload that deletes a fact."""

# ---- extraction prompts and debrief ---------------------------------------------

def parse_debrief_response(response: str) -> list[_DebriefItem]:
    """Parse a model's debrief answer into at most five items; never raises on bad output."""

def get_debrief_system_prompt() -> str:
    """The debrief prompt, with its {already_stored_facts} placeholder."""

def get_extraction_system_prompt() -> str:
    """The fact extraction prompt."""

def get_compaction_system_prompt() -> str:
    """The compaction prompt."""

# ---- reranker, memory taxonomy, pins ---------------------------------------------

def rerank(query: str, query_embedding: Sequence[float], candidates_json: str, top_k: int) -> str:
    """Rank candidate JSON by BM25, cosine similarity and rank fusion; returns RankedResult JSON."""

def rerank_with_config(
    query: str, query_embedding: Sequence[float], candidates_json: str, top_k: int, apply_source_weights: bool
) -> str:
    """rerank() with source weights switched on or off."""

def source_weight(source: str) -> float:
    """Provenance weight of a memory source token."""

def legacy_claim_fallback_weight() -> float:
    """Weight of a candidate without a source."""

def validate_memory_claim_v1(claim_json: str) -> str:
    """Validate a Memory Taxonomy v1 claim and return its canonical JSON."""

def parse_memory_type_v1(s: str) -> str:
    """Map a memory type token to its v1 type, falling back to the default."""

def parse_memory_source(s: str) -> str:
    """Map a memory source token, falling back to the default."""

def parse_pin_status(s: str) -> str:
    """Map a pin status token, falling back to the default."""

def is_pinned_claim_json(claim_json: str) -> bool:
    """Whether a claim JSON text carries the pinned status."""

def cosine_similarity(a: Sequence[float], b: Sequence[float]) -> float:
    """Cosine similarity of two vectors at single precision."""

def pin_boost(tier_json: str, now_unix: int, config_json: str) -> float:
    """Ranking boost of a pin tier at the given time."""

def default_pin_config() -> str:
    """The default pin configuration JSON."""

def classify_pin_intent(text: str) -> str | None:
    """Pin-intent JSON of a user utterance, or None when it expresses none."""

# ---- wallet ---------------------------------------------------------------------------

def derive_eoa(mnemonic: str) -> str:
    """Compact JSON of the phrase's Ethereum account."""

def derive_eoa_address(mnemonic: str) -> str:
    """Lower-case 0x address of the phrase's Ethereum account."""

# ---- fact preparation and submission -------------------------------------------------

def prepare_fact(
    text: str,
    encryption_key: bytes,
    dedup_key: bytes,
    lsh_hasher: LshHasher,
    embedding: Sequence[float],
    importance: float,
    source: str,
    owner: str,
    agent_id: str,
) -> str:
    """Encrypt, index and encode a new fact; returns PreparedFact JSON."""

def prepare_fact_with_decay_score(
    text: str,
    encryption_key: bytes,
    dedup_key: bytes,
    lsh_hasher: LshHasher,
    embedding: Sequence[float],
    decay_score: float,
    source: str,
    owner: str,
    agent_id: str,
) -> str:
    """prepare_fact() with an explicit decay score; returns PreparedFact JSON."""

def prepare_tombstone(fact_id: str, owner: str) -> bytes:
    """Tombstone protobuf for a fact, stamped with the current time."""

def encode_single_call(protobuf_payload: bytes, data_edge_address: str | None = None) -> bytes:
    """SimpleAccount execute() calldata for one payload."""

def encode_batch_call(payloads: Sequence[bytes], data_edge_address: str | None = None) -> bytes:
    """SimpleAccount executeBatch() calldata for several payloads."""

def hash_userop(userop_json: str, entrypoint: str, chain_id: int) -> bytes:
    """ERC-4337 v0.7 user operation hash."""

def sign_userop(hash: bytes, private_key: bytes) -> bytes:
    """65-byte signature of a user operation hash."""

def build_single_calldata_from_prepared(prepared_json: str) -> bytes:
    """execute() calldata for one PreparedFact JSON."""

def build_batch_calldata_from_prepared(prepared_array_json: str) -> bytes:
    """executeBatch() calldata for a JSON array of PreparedFact."""

# ---- search -------------------------------------------------------------------------------

def generate_search_trapdoors(query: str, query_embedding: Sequence[float], lsh_hasher: LshHasher) -> list[str]:
    """Word and bucket trapdoors of a search query."""

def parse_search_response(response_json: str) -> str:
    """Parse the blind-search answer into SubgraphFact JSON."""

def parse_broadened_response(response_json: str) -> str:
    """Parse the broadened-search answer into SubgraphFact JSON."""

def decrypt_and_rerank(
    facts_json: str, query: str, query_embedding: Sequence[float], encryption_key: bytes, top_k: int
) -> str:
    """Decrypt indexer hits and rank them; returns RankedResult JSON."""

def get_search_query() -> str:
    """GraphQL text of the blind search."""

def get_broadened_search_query() -> str:
    """GraphQL text of the broadened search."""

def get_export_query() -> str:
    """GraphQL text of the fact export."""

def hex_blob_to_base64(hex_blob: str) -> str | None:
    """Base64 form of an indexer hex blob, or None when it is not valid hex."""

def generate_expansion_trapdoors(
    queries: Sequence[str], embeddings: Sequence[Sequence[float]], lsh_hasher: LshHasher
) -> list[list[str]]:
    """Trapdoors of each query reformulation."""

def merge_expansion_results(fact_sets_json: str, rrf_k: float) -> str:
    """Merge several parsed fact sets by reciprocal rank fusion."""

# ---- claims, digest, contradiction resolution, feedback ---------------------------------

def normalize_entity_name(name: str) -> str:
    """Normalised form of an entity name."""

def deterministic_entity_id(name: str) -> str:
    """Stable identifier of an entity name."""

def parse_claim_or_legacy(decrypted: str) -> str:
    """Read a decrypted claim, turning legacy plain text into a claim; returns claim JSON."""

def canonicalize_claim(claim_json: str) -> str:
    """Canonical compact JSON of a claim."""

def build_template_digest(claims_json: str, now_unix_seconds: int) -> str:
    """Knowledge digest built by template; returns digest JSON."""

def build_digest_prompt(claims_json: str) -> str:
    """Prompt asking the model for a knowledge digest."""

def parse_digest_response(raw: str) -> str:
    """Parse the model's digest answer strictly; returns JSON."""

def assemble_digest_from_llm(parsed_json: str, claims_json: str, now_unix_seconds: int) -> str:
    """Digest assembled from the parsed model answer and the claims."""

def default_resolution_weights() -> str:
    """The default resolution weights JSON."""

def compute_score_components(claim_json: str, now_unix_seconds: int, weights_json: str) -> str:
    """Weighted score components of a claim."""

def resolve_pair(
    claim_a_json: str,
    claim_a_id: str,
    claim_b_json: str,
    claim_b_id: str,
    now_unix_seconds: int,
    weights_json: str,
) -> str:
    """Resolve a contradiction between two claims; returns ResolutionOutcome JSON."""

def detect_contradictions(
    new_claim_json: str,
    new_claim_id: str,
    new_embedding_json: str,
    existing_json: str,
    lower_threshold: float,
    upper_threshold: float,
) -> str:
    """Contradictions of a new claim among existing ones."""

def apply_feedback(weights_json: str, counterexample_json: str) -> str:
    """Fold a counterexample into the resolution weights."""

def default_weights_file(now_unix_seconds: int) -> str:
    """A fresh weights file JSON."""

def serialize_weights_file(file_json: str) -> str:
    """The weights file in its pretty-printed on-disk form."""

def parse_weights_file(content: str) -> str:
    """Read a weights file; returns it as compact canonical JSON."""

def append_feedback_to_jsonl(existing: str, entry_json: str) -> str:
    """The feedback log with one entry appended."""

def read_feedback_jsonl(content: str) -> str:
    """Entries of a feedback log, with a warning for each unreadable line, as JSON."""

def rotate_feedback_log(content: str, max_lines: int) -> str:
    """The feedback log cut to its last max_lines lines."""

def feedback_to_counterexample(entry_json: str) -> str:
    """Counterexample JSON of a feedback entry, or the text null."""

def is_pinned_claim(claim_json: str) -> bool:
    """Whether a claim is pinned."""

def respect_pin_in_resolution(
    existing_claim_json: str,
    new_claim_id: str,
    existing_claim_id: str,
    resolution_winner: str,
    score_gap: float,
    similarity: float,
    tie_tolerance: float,
) -> str:
    """Resolution action that keeps a pinned existing claim."""

def find_loser_claim_in_decision_log(fact_id: str, log_content: str) -> str | None:
    """The losing claim JSON recorded for a fact in the decision log, or None."""

def find_decision_for_pin(fact_id: str, role: str, log_content: str) -> str | None:
    """Decision log entry JSON behind a pin gesture, or None."""

def build_feedback_from_decision(decision_json: str, action: str, now_unix: int) -> str | None:
    """Feedback entry JSON for a pin or unpin of a decision, or None."""

def append_decision_entry(existing_content: str, entry_json: str) -> str:
    """The decision log with one entry appended."""

def decision_log_max_lines() -> int:
    """The line limit hosts keep the decision log to (10000); appending does not trim."""

def contradiction_candidate_cap() -> int:
    """Most existing claims checked for contradictions."""

def tie_zone_score_tolerance() -> float:
    """Score gap below which a resolution is a tie."""

def resolve_with_candidates(
    new_claim_json: str,
    new_claim_id: str,
    new_embedding_json: str,
    candidates_json: str,
    weights_json: str,
    threshold_lower: float,
    threshold_upper: float,
    now_unix: int,
    tie_tolerance: float,
) -> str:
    """Resolution actions of a new claim against similar existing claims."""

def build_decision_log_entries(
    actions_json: str, new_claim_json: str, existing_claims_json: str, mode: str, now_unix: int
) -> str:
    """Decision log entries for resolution actions."""

def filter_shadow_mode(actions_json: str, mode: str) -> str:
    """The resolution actions to carry out in a mode."""

# ---- consolidation ----------------------------------------------------------------------------

def find_near_duplicate(new_embedding: Sequence[float], existing_json: str, threshold: float) -> str | None:
    """Id of the first existing fact at or above the similarity threshold, or None."""

def find_best_near_duplicate(new_embedding_json: str, existing_json: str, threshold: float) -> str | None:
    """JSON of the most similar existing fact at or above the threshold, or None."""

def cluster_facts(candidates_json: str, threshold: float) -> str:
    """Clusters of near-duplicate facts."""

def should_supersede(new_importance: float, existing_importance: float) -> bool:
    """Whether a new fact replaces its near duplicate."""

# ---- smart import -------------------------------------------------------------------------------

def chunks_to_summaries(chunks_json: str) -> str:
    """Conversation summaries of export chunks."""

def build_profile_batch_prompt(summaries_json: str) -> str:
    """Prompt for a partial user profile from a batch of summaries."""

def parse_profile_batch_response(llm_output: str) -> str:
    """Partial profile JSON of the model's answer."""

def build_profile_merge_prompt(partials_json: str) -> str:
    """Prompt merging partial profiles."""

def parse_profile_response(llm_output: str) -> str:
    """Profile JSON of the model's answer."""

def build_triage_prompt(profile_json: str, summaries_json: str) -> str:
    """Prompt triaging conversations for extraction."""

def parse_triage_response(llm_output: str) -> str:
    """Triage decisions of the model's answer."""

def enrich_extraction_prompt(profile_json: str, base_prompt: str) -> str:
    """Extraction prompt enriched with the user profile."""

# ---- import parsers -------------------------------------------------------------------------------

def parse_gemini(input: str) -> str:
    """Parse a Gemini export (activity JSON, activity HTML or saved info) into chunk JSON."""

# ---- memory types ---------------------------------------------------------------------------------

def get_valid_memory_types() -> list[str]:
    """The six memory type tokens."""

def get_type_to_category() -> dict[str, str]:
    """Category token of each memory type."""

def py_map_type_to_category(value: str) -> str | None:
    """Category of a memory type, or None for an unknown type."""

def py_is_valid_memory_type(value: str) -> bool:
    """Whether a token is one of the six memory types."""

# ---- recall context and index confirmation ---------------------------------------------------------

def confirm_indexed_query() -> str:
    """GraphQL text that checks a fact is indexed."""

def confirm_indexed_parse(response_json: str) -> bool:
    """Whether the confirmation answer shows the fact indexed and active."""

def confirm_indexed_default_poll_ms() -> int:
    """Default polling interval of the index confirmation, in milliseconds."""

def confirm_indexed_default_timeout_ms() -> int:
    """Default time limit of the index confirmation, in milliseconds."""

def format_memory_date(created_at_unix: int) -> str:
    """Calendar date of a memory for the recall block."""

def recall_context_header(now_unix: int) -> str:
    """Heading of the recall block."""

def format_recall_context(items_json: str, now_unix: int) -> str:
    """The recall block placed into the agent's prompt."""

# ---- session segmentation -----------------------------------------------------------------------------

def segment_sessions(
    timestamps: Sequence[float | None],
    embeddings: Sequence[Sequence[float]],
    gap_seconds: float = 1800.0,
    sim_threshold: float = 0.55,
) -> list[list[int]]:
    """Split a turn stream into sessions; returns the turn indices of each."""
