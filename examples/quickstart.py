"""A reference host for kelvane_core: every path end to end, against an
in-process GraphQL stand-in for the indexer (examples/indexer.py).

    python examples/quickstart.py [--db PATH] [--data DIR] [--model-command CMD]
                                  [--sentence-transformer MODEL]

Store path: keys from a recovery phrase, the vault's LshHasher, prepared
facts, executeBatch call data, a signed ERC-4337 user operation, which the
stand-in runs and indexes; the host then polls with the confirmation query
until the facts are indexed, and deletes one with a tombstone. Search path:
trapdoors, the blind search, decryption and ranking, a query reformulation
merged by rank fusion, the broadened fallback, an indexer answer the module
refuses, and the recall block as the agent would receive it. Export: every
active fact, page by page, decrypted on the client.

Knowledge path: facts of an extraction answer become compact claims; each is
checked for a near duplicate, resolved against similar stored claims under
the weights file's weights and window, the decisions go to the decision log
and a superseded claim gets a tombstone; the user pins it back ("pin that"),
which becomes feedback and tunes the weights file. Model path: a digest by
template and one from the model's answer; the debrief. Import path: an
activity export (JSON, and the same in HTML) through summaries, profiling,
triage and the profile-enriched extraction, and session segmentation of the
imported turns.

The language model is the command given with --model-command (the prompt on
its standard input, the answer on its standard output); without it the host
uses answers written for the demonstration, one of them garbage on purpose
to show the module's fallback. The decision log, feedback log, weights file
and digest live in the --data folder (a temporary one by default).

Every query the host sends is the module's own text with variables; the
stand-in parses and validates it against its schema, so a query the indexer
would not accept stops the run.
"""
import argparse
import hashlib
import json
import math
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

import kelvane_core as kc
from indexer import Indexer, IndexerError

# A fixed demonstration phrase (all-zero entropy); never use it for real data.
PHRASE = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
SMART_ACCOUNT = "0x5a0b54d5dc17e0aadc383d2db43b0a0d3e029c4c"  # the demo vault's smart account
ENTRYPOINT = "0x0000000071727De22E5E9d8BAf0edAc6f37da032"  # ERC-4337 v0.7 EntryPoint
CHAIN_ID = 84532
AGENT = "quickstart-agent"
DIMS = 640

FACTS = [
    ("The user prefers dark roast coffee, brewed black every morning.", 8, "user"),
    ("The user lives in Lisbon and works remotely for a design studio.", 9, "user"),
    ("The user used to live in Porto before moving.", 5, "user"),
    ("The user's daughter Ana plays the cello in a youth orchestra.", 7, "user-inferred"),
    ("The user is allergic to peanuts and avoids satay.", 10, "user"),
    ("The user runs ten kilometres along the river every Saturday.", 6, "assistant"),
]


# ---- embeddings ------------------------------------------------------------------------------------


class HashedBagOfWords:
    """A deterministic stand-in for an embedding model: each content word,
    cut to its first four letters (a crude stem, so "lives" meets "live"),
    is hashed to one of DIMS signed coordinates; the vector is normalised.
    Texts that share words point the same way."""

    dims = DIMS
    # Related texts share only some words, so they score lower here than
    # under a sentence model; this plays the part of the usual 0.55 when
    # turns are split into sessions by topic.
    session_similarity = 0.3
    common = set("a an and any are before does every for i in is me of should something tell the to user "
                 "users what where with".split())

    def __call__(self, text):
        vec = [0.0] * self.dims
        for word in re.findall(r"\w+", text.lower()):
            if word in self.common:
                continue
            digest = hashlib.sha256(word[:4].encode()).digest()
            slot = int.from_bytes(digest[:4], "little") % self.dims
            vec[slot] += 1.0 if digest[4] & 1 else -1.0
        norm = math.sqrt(sum(x * x for x in vec)) or 1.0
        return [x / norm for x in vec]


class SentenceTransformerEmbedder:
    session_similarity = 0.55

    def __init__(self, model):
        from sentence_transformers import SentenceTransformer

        self.model = SentenceTransformer(model)
        self.dims = self.model.get_sentence_embedding_dimension()

    def __call__(self, text):
        return [float(x) for x in self.model.encode(text, normalize_embeddings=True)]


# ---- the vault: the host's side of the chain and the indexer ---------------------------------------


def user_operation(calldata, nonce):
    return {
        "sender": SMART_ACCOUNT, "nonce": hex(nonce), "factory": None, "factoryData": None,
        "callData": "0x" + calldata.hex(), "callGasLimit": "0x493e0", "verificationGasLimit": "0x186a0",
        "preVerificationGas": "0xc350", "maxFeePerGas": "0x3b9aca00", "maxPriorityFeePerGas": "0x5f5e100",
        "paymaster": None, "paymasterVerificationGasLimit": None, "paymasterPostOpGasLimit": None,
        "paymasterData": None, "signature": "0x",
    }


def recover_signer(userop_hash, signature):
    """The EOA that signed an EIP-191 user-operation hash (what the smart
    account checks); None when the optional verification libraries are
    missing."""
    try:
        from coincurve import PublicKey
        from Cryptodome.Hash import keccak
    except ImportError:
        return None
    message = b"\x19Ethereum Signed Message:\n32" + userop_hash
    digest = keccak.new(digest_bits=256, data=message).digest()
    recoverable = signature[:64] + bytes([signature[64] - 27])
    public = PublicKey.from_signature_and_message(recoverable, digest, hasher=None).format(compressed=False)
    return "0x" + keccak.new(digest_bits=256, data=public[1:]).digest()[-20:].hex()


def unix_seconds(timestamp):
    return int(datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp())


class Vault:
    """One user's vault as the host drives it. Every indexer request goes
    through `ask` (query text and variables in, the JSON text of the
    answer's `data` out), and every answer through the module's parsers."""

    def __init__(self, indexer, embed):
        self.indexer = indexer
        self.ask = indexer.query
        self.embed = embed
        self.keys = kc.derive_keys_from_mnemonic(PHRASE)
        self.account = json.loads(kc.derive_eoa(PHRASE))
        self.hasher = kc.LshHasher(kc.derive_lsh_seed(PHRASE, self.keys["salt"]), embed.dims)
        self.nonce = 0

    # -- store ---------------------------------------------------------------------------------------

    def submit(self, calldata):
        """Signs a user operation around the call data and hands it to the chain;
        returns its hash, its signature and the number of fact messages indexed."""
        userop = user_operation(calldata, self.nonce)
        self.nonce += 1
        userop_hash = kc.hash_userop(json.dumps(userop), ENTRYPOINT, CHAIN_ID)
        signature = kc.sign_userop(userop_hash, bytes.fromhex(self.account["private_key"]))
        userop["signature"] = "0x" + signature.hex()
        indexed = self.indexer.submit(userop)
        return userop_hash, signature, indexed

    def store(self, facts):
        prepared = [kc.prepare_fact(text, self.keys["encryption_key"], self.keys["dedup_key"], self.hasher,
                                    self.embed(text), importance, source, SMART_ACCOUNT, AGENT)
                    for text, importance, source in facts]
        calldata = kc.build_batch_calldata_from_prepared("[" + ",".join(prepared) + "]")
        userop_hash, signature, indexed = self.submit(calldata)
        return [json.loads(p) for p in prepared], calldata, userop_hash, signature, indexed

    def store_claims(self, claims):
        """Stores canonical compact claims (JSON texts) as facts, each embedded by
        its text; returns their prepared facts."""
        prepared = []
        for claim_json, source in claims:
            claim = json.loads(claim_json)
            prepared.append(kc.prepare_fact(claim_json, self.keys["encryption_key"], self.keys["dedup_key"],
                                            self.hasher, self.embed(claim["t"]), claim["i"], source,
                                            SMART_ACCOUNT, AGENT))
        self.submit(kc.build_batch_calldata_from_prepared("[" + ",".join(prepared) + "]"))
        return [json.loads(p) for p in prepared]

    def forget(self, fact_id):
        self.submit(kc.encode_single_call(kc.prepare_tombstone(fact_id, SMART_ACCOUNT)))

    def confirm(self, fact_id):
        """One confirmation query: (indexed and active, block number or None,
        the module's reason when it refuses the answer, else None)."""
        data = self.ask(kc.confirm_indexed_query(), {"id": fact_id})
        try:
            active = kc.confirm_indexed_parse(data)
        except ValueError as error:
            return False, None, f"indexer answer refused: {error}"
        fact = json.loads(data).get("fact")
        return active, fact.get("blockNumber") if isinstance(fact, dict) else None, None

    def wait_until_indexed(self, fact_id, poll_ms=None, timeout_ms=None):
        """Polls with the confirmation query until the fact is indexed and
        active, the timeout passes or an answer is refused; returns
        (confirmed, polls, block number, refusal or None)."""
        poll_ms = kc.confirm_indexed_default_poll_ms() if poll_ms is None else poll_ms
        timeout_ms = kc.confirm_indexed_default_timeout_ms() if timeout_ms is None else timeout_ms
        deadline = time.monotonic() + timeout_ms / 1000
        polls = 0
        while True:
            polls += 1
            active, block, refused = self.confirm(fact_id)
            if active or refused or time.monotonic() + poll_ms / 1000 > deadline:
                return active, polls, block, refused
            time.sleep(poll_ms / 1000)

    # -- search --------------------------------------------------------------------------------------

    def read(self, parser, data, notes):
        """The module's reading of an indexer answer. An answer it refuses is
        noted and reads as no facts, so the host carries on."""
        try:
            return json.loads(parser(data))
        except ValueError as error:
            notes.append(f"indexer answer refused: {error}")
            return []

    def blind_search(self, trapdoors, notes, first=50):
        data = self.ask(kc.get_search_query(), {"trapdoors": trapdoors, "owner": SMART_ACCOUNT, "first": first})
        return self.read(kc.parse_search_response, data, notes)

    def broadened_search(self, notes, first=20):
        data = self.ask(kc.get_broadened_search_query(), {"owner": SMART_ACCOUNT, "first": first})
        return self.read(kc.parse_broadened_response, data, notes)

    def recall(self, question, reformulations=(), top_k=3, min_hits=2):
        """(ranked memories, the route taken, notes on the way)."""
        notes = []
        queries = [question, *reformulations]
        embeddings = [self.embed(q) for q in queries]
        if reformulations:
            sets = [self.blind_search(t, notes)
                    for t in kc.generate_expansion_trapdoors(queries, embeddings, self.hasher)]
            facts = json.loads(kc.merge_expansion_results(json.dumps(sets), 60.0))
        else:
            facts = self.blind_search(kc.generate_search_trapdoors(question, embeddings[0], self.hasher), notes)
        route = "blind search" + (f" + {len(reformulations)} reformulation(s)" if reformulations else "")
        if len(facts) < min_hits:  # too little: fall back to the most recent facts
            facts = self.broadened_search(notes)
            route = "broadened fallback"
        ranked = json.loads(kc.decrypt_and_rerank(json.dumps(facts), question, embeddings[0],
                                                  self.keys["encryption_key"], top_k))
        notes.append(f"{len(facts)} candidate fact(s), {len(ranked)} shown")
        return ranked, route, notes

    def recall_block(self, ranked, categories):
        items = [{"category": categories.get(r["id"], "memory"), "text": r["text"],
                  "created_at": unix_seconds(r["timestamp"])} for r in ranked]
        return kc.format_recall_context(json.dumps(items), int(time.time()))

    # -- export --------------------------------------------------------------------------------------

    def export(self, page_size=100):
        """Every active fact, newest first, read page by page; returns (facts, pages)."""
        facts, pages, notes, seen = [], 0, [], set()
        while True:
            data = self.ask(kc.get_export_query(), {"owner": SMART_ACCOUNT, "first": page_size, "skip": len(facts)})
            page = self.read(kc.parse_broadened_response, data, notes)
            pages += 1
            if any(f["id"] in seen for f in page):  # an indexer that ignores skip would page forever
                notes.append("the indexer repeated facts across pages; export stopped")
                return facts, pages, notes
            seen.update(f["id"] for f in page)
            facts.extend(page)
            if len(page) < page_size or notes:
                return facts, pages, notes

    def open_embedding(self, fact):
        """The embedding stored with an indexer record, or [] when it has none."""
        if not fact.get("encryptedEmbedding"):
            return []
        payload = kc.decrypt(fact["encryptedEmbedding"], self.keys["encryption_key"])
        return kc.decode_embedding_universal(payload)

    def open_fact(self, fact):
        """The fact document {"a": agent, "s": source, "t": text} inside an indexer record."""
        sealed = kc.hex_blob_to_base64(fact["encryptedBlob"])
        return json.loads(kc.decrypt(sealed, self.keys["encryption_key"]))


def damaged_in_transit(ask):
    """A transport that loses the blob of the first blind-search hit, as a
    faulty proxy might: the module refuses such an answer."""

    def damaged(text, variables):
        data = json.loads(ask(text, variables))
        for entry in data.get("blindIndexes") or []:
            if entry.get("fact"):
                del entry["fact"]["encryptedBlob"]
                break
        return json.dumps(data)

    return damaged


# ---- the run: one section per path ------------------------------------------------------------------


@dataclass
class Run:
    """What the sections of one run share."""

    vault: Vault
    data_dir: Path  # the host's files: decision log, feedback log, weights file, digest
    model: "Model" = None
    stored: list = field(default_factory=list)  # prepared facts (dicts) still active
    categories: dict = field(default_factory=dict)  # fact id -> label in the recall block
    session_facts: list = field(default_factory=list)  # texts stored from the conversation, for the debrief


def keys_section(run):
    vault = run.vault
    print("== keys")
    print("auth key hash:  ", kc.compute_auth_key_hash(vault.keys["auth_key"]))
    print("LSH seed length:", len(kc.derive_lsh_seed(PHRASE, vault.keys["salt"])), "bytes")
    print("signing account:", vault.account["address"])
    sealed = kc.encrypt("a memory", vault.keys["encryption_key"])
    assert kc.decrypt(sealed, vault.keys["encryption_key"]) == "a memory"


def store_path(run):
    vault = run.vault
    print("\n== store path")
    prepared, calldata, userop_hash, signature, indexed = vault.store(FACTS)
    for fact, (text, _, source) in zip(prepared, FACTS):
        print(f"fact {fact['fact_id']}  {len(fact['blind_indices']):3d} index terms  decay "
              f"{fact['decay_score']:.1f}  {text[:40]}…")
        run.categories[fact["fact_id"]] = source
    print("batch call data:", len(calldata), "bytes for", len(prepared), "facts")
    print("user operation hash:", "0x" + userop_hash.hex())
    signer = recover_signer(userop_hash, signature)
    if signer is None:
        print("recovered signer: (coincurve/pycryptodomex not installed; check skipped)")
    else:
        print("recovered signer:", signer, "matches the account:", "yes" if signer == vault.account["address"]
              else "NO")
    print("fact messages indexed:", indexed)
    confirmations = [vault.wait_until_indexed(f["fact_id"]) for f in prepared]
    blocks = sorted({block for _, _, block, _ in confirmations if block is not None})
    print("indexed and active:", all(ok for ok, _, _, _ in confirmations),
          f" ({sum(polls for _, polls, _, _ in confirmations)} confirmation queries, block {', '.join(blocks)})")
    for refused in {refused for _, _, _, refused in confirmations if refused}:
        print(f"    {refused}")

    porto = prepared[2]["fact_id"]
    vault.forget(porto)
    print("deleted with a tombstone:", porto, "still active:", vault.confirm(porto)[0])
    run.stored = [f for f in prepared if f["fact_id"] != porto]


def search_path(run):
    vault = run.vault
    print("\n== search path")
    questions = [
        ("What coffee does the user drink?", ()),
        ("Where does the user live?", ()),
        ("Any food allergies?", ("Is the user allergic to peanuts?",)),
        ("Tell me something I should remember", ()),
    ]
    blocks = []
    for question, reformulations in questions:
        ranked, route, notes = vault.recall(question, reformulations)
        show_recall(question, ranked, route, notes)
        blocks.append(vault.recall_block(ranked, run.categories))

    print("\n== a damaged indexer answer")
    question = questions[0][0]
    print(f"the blind-search answer for {question!r} loses the blob of its first hit on the way")
    honest = vault.ask
    vault.ask = damaged_in_transit(honest)
    try:
        ranked, route, notes = vault.recall(question)
    finally:
        vault.ask = honest
    show_recall(question, ranked, route, notes)

    print(f"\n== recall block for the agent's prompt ({questions[0][0]})")
    print(blocks[0])


def show_recall(question, ranked, route, notes):
    print(f"Q: {question}  [{route}]")
    for r in ranked:
        print(f"   {r['score']:.5f}  {r['text']}")
    for note in notes:
        print(f"    {note}")


def export_section(run):
    vault = run.vault
    print("\n== export")
    page_size = 2
    facts, pages, notes = vault.export(page_size)
    print(f"active facts exported: {len(facts)} in {pages} page(s) of up to {page_size}")
    for note in notes:
        print(f"    {note}")
    for fact in facts:
        document = vault.open_fact(fact)
        print(f"   [{document['s']}] {document['t']}")


# ---- the language model ------------------------------------------------------------------------------


class Model:
    """The host's language model. With a command, each prompt goes to the
    command's standard input and its standard output is the answer (so any
    local model runner can be plugged in); without one, the answer written
    for the demonstration is used."""

    def __init__(self, command=None):
        self.command = command

    def __call__(self, prompt, canned):
        if self.command is None:
            return canned
        done = subprocess.run(self.command, shell=True, input=prompt, capture_output=True, text=True)
        if done.returncode != 0:
            # The pipeline goes on: a failed call reads as an unusable answer.
            print(f"    the model command failed ({done.returncode}): {done.stderr.strip()[:200]}")
            return ""
        return done.stdout


# ---- the knowledge path: claims, contradictions, decisions, feedback ----------------------------------

# Extraction answers say what kind of memory a fact is; the compact claim keeps a category.
CATEGORY_OF_TYPE = {"claim": "fact", "preference": "pref", "directive": "rule", "commitment": "goal",
                    "episode": "epi", "summary": "sum"}
ENTITY_TYPES = {"person", "project", "tool", "company", "concept", "place"}
MIN_IMPORTANCE = 6  # the extraction prompt's floor for a fact worth storing
NEAR_DUPLICATE = 0.85  # cosine similarity from which a new fact repeats a stored one
MODE = "active"  # "shadow" logs the decisions and changes nothing
FEEDBACK_MAX_LINES = 10000  # the feedback log keeps its newest lines
DECISIONS_FILE, FEEDBACK_FILE, WEIGHTS_FILE = "decisions.jsonl", "feedback.jsonl", "weights.json"

# Claims that earlier conversations left in the vault.
EARLIER_CLAIMS = [
    ({"t": "The user's Atlas project stores its data in PostgreSQL.", "c": "fact", "cf": 0.9, "i": 7,
      "sa": AGENT, "ea": "2025-03-02T09:00:00Z",
      "e": [{"n": "Atlas", "tp": "project"}, {"n": "PostgreSQL", "tp": "tool"}]}, "user"),
    ({"t": "The user decided to keep the family photo archive on a home server.", "c": "dec", "cf": 0.85,
      "i": 8, "sa": AGENT, "ea": "2025-09-14T18:30:00Z", "e": [{"n": "photo archive", "tp": "project"}]}, "user"),
    ({"t": "The user prefers green tea in the afternoon.", "c": "pref", "cf": 0.8, "i": 6, "sa": AGENT,
      "ea": "2025-11-20T15:00:00Z"}, "user"),
]

CONVERSATION = """[user]: Quick update: we moved the Atlas project from PostgreSQL to SQLite last week.
[assistant]: Noted. Did the migration go smoothly?
[user]: Yes. Also, reminder that I'm severely allergic to peanuts and avoid satay, so skip those recipes.
[user]: And Ana has her cello recital on the 14th of June."""

EXTRACTION_ANSWER = """```json
{
  "topics": ["Atlas database migration", "food allergy", "daughter's recital"],
  "facts": [
    {"text": "The user moved the Atlas project from PostgreSQL to SQLite.", "type": "claim",
     "source": "user", "scope": "work", "importance": 8, "confidence": 0.95, "action": "ADD",
     "reasoning": "SQLite is enough for Atlas's load",
     "entities": [{"name": "Atlas", "type": "project"}, {"name": "SQLite", "type": "tool"},
                  {"name": "PostgreSQL", "type": "tool"}]},
    {"text": "The user is severely allergic to peanuts and avoids satay.", "type": "claim",
     "source": "user", "scope": "health", "importance": 9, "confidence": 0.95, "action": "ADD",
     "entities": []},
    {"text": "The user's daughter Ana has a cello recital on 14 June.", "type": "episode",
     "source": "user", "scope": "family", "importance": 7, "confidence": 0.9, "action": "ADD",
     "entities": [{"name": "Ana", "type": "person"}]},
    {"text": "The user said hello.", "type": "episode", "source": "user", "scope": "misc",
     "importance": 2, "confidence": 0.9, "action": "ADD", "entities": []}
  ]
}
```"""

LATER_FACT = {"text": "The user moved the Atlas project from PostgreSQL to SQLite.", "type": "claim",
              "importance": 8, "confidence": 0.95,
              "entities": [{"name": "Atlas", "type": "project"}, {"name": "SQLite", "type": "tool"}]}

PIN_UTTERANCE = "Hmm, the archive of Atlas is still in PostgreSQL. Pin that, please."


def strip_fence(answer):
    """A model answer without white space around it and without an enclosing
    code fence (the rule the module's answer parsers apply)."""
    text = answer.strip()
    if len(text) > 2 and text.startswith("```"):
        text = text.split("\n", 1)[1] if "\n" in text else text
        if text.rstrip().endswith("```"):
            text = text.rstrip()[:-3].rstrip()
    return text


def facts_of_extraction(answer):
    """The usable facts of an answer to the extraction prompt, whose parse the
    module leaves to the host: [] for an answer that is not the expected JSON;
    facts without text or below the importance floor are dropped."""
    try:
        parsed = json.loads(strip_fence(answer))
    except ValueError:
        return []
    facts = parsed.get("facts") if isinstance(parsed, dict) else None
    kept = []
    for fact in facts if isinstance(facts, list) else []:
        if not isinstance(fact, dict) or not isinstance(fact.get("text"), str) or not fact["text"].strip():
            continue
        importance = fact.get("importance")
        if not isinstance(importance, int) or isinstance(importance, bool) or importance < MIN_IMPORTANCE:
            continue
        kept.append(fact)
    return kept


def claim_of_fact(fact, extracted_at):
    """A fact of the extraction answer as a canonical compact claim (JSON text)."""
    confidence = fact.get("confidence")
    entities = [{"n": e["name"], "tp": e["type"]} for e in fact.get("entities") or []
                if isinstance(e, dict) and isinstance(e.get("name"), str) and e["name"].strip()
                and e.get("type") in ENTITY_TYPES]
    claim = {"t": fact["text"].strip(), "c": CATEGORY_OF_TYPE.get(fact.get("type"), "fact"),
             "cf": float(confidence) if isinstance(confidence, (int, float)) and math.isfinite(confidence) else 0.8,
             "i": min(fact["importance"], 10), "sa": AGENT, "ea": extracted_at, "e": entities}
    return kc.canonicalize_claim(json.dumps(claim))


def source_of_fact(fact):
    return fact.get("source") if fact.get("source") in ("user", "user-inferred", "assistant") else "user"


def rfc3339(unix):
    return datetime.fromtimestamp(unix, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def weights_text(weights):
    return "  ".join(f"{k} {weights[k]:.4f}" for k in ("confidence", "corroboration", "recency", "validation"))


def log_lines(log):
    """The lines of a JSON Lines log. Only a line feed ends a line: an entry
    may hold U+2028, U+0085 or another character str.splitlines would also
    break at, which JSON writes as it is."""
    lines = log.split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


class KnowledgeFiles:
    """The host's files of the knowledge path, in its data folder: the
    decision log and the feedback log (JSON Lines) and the weights file."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def read(self, name):
        path = self.folder / name
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def write(self, name, text):
        (self.folder / name).write_text(text, encoding="utf-8")

    def weights_file(self, now):
        """The weights file as a dict; a fresh default one when there is none
        or it cannot be read (the reason is printed)."""
        content = self.read(WEIGHTS_FILE)
        if content:
            try:
                return json.loads(kc.parse_weights_file(content))
            except ValueError as error:
                print(f"    {WEIGHTS_FILE} unreadable, starting from the defaults: {error}")
        return json.loads(kc.default_weights_file(now))

    def log_decisions(self, entries):
        log = self.read(DECISIONS_FILE)
        for entry in entries:
            log = kc.append_decision_entry(log, json.dumps(entry, separators=(",", ":"), ensure_ascii=False))
        limit = kc.decision_log_max_lines()
        self.write(DECISIONS_FILE, "".join(line + "\n" for line in log_lines(log)[-limit:]))


def candidates_for(vault, text, embedding, notes):
    """Up to contradiction_candidate_cap stored facts found by a blind search
    for the text, opened: [(fact record, claim JSON, claim, embedding)]."""
    trapdoors = kc.generate_search_trapdoors(text, embedding, vault.hasher)
    # `first` counts index hits, several of which may point at one fact; the parser keeps each fact once.
    found = vault.blind_search(trapdoors, notes, first=1000)[:kc.contradiction_candidate_cap()]
    opened = []
    for fact in found:
        claim_json = kc.parse_claim_or_legacy(vault.open_fact(fact)["t"])
        opened.append((fact, claim_json, json.loads(claim_json), vault.open_embedding(fact)))
    return opened


def take_claim(run, files, claim_json, source, weights_file, now):
    """Stores one new claim the way every client must: near-duplicate check,
    contradiction resolution against similar stored claims, the decisions
    logged, then what remains carried out. Returns the id of the claim it
    superseded, if any."""
    vault = run.vault
    claim = json.loads(claim_json)
    embedding = vault.embed(claim["t"])
    notes = []
    candidates = candidates_for(vault, claim["t"], embedding, notes)
    print(f"claim: {claim['t']}")
    print(f"    {len(candidates)} similar stored fact(s) fetched (cap {kc.contradiction_candidate_cap()})")
    for note in notes:
        print(f"    {note}")

    replaces = None
    existing = [{"id": f["id"], "embedding": e} for f, _, _, e in candidates]
    duplicate = kc.find_best_near_duplicate(json.dumps(embedding), json.dumps(existing), NEAR_DUPLICATE)
    if duplicate is not None:
        duplicate = json.loads(duplicate)
        stored = next(f for f, _, _, _ in candidates if f["id"] == duplicate["fact_id"])
        stored_importance = float(stored["decayScore"]) if stored.get("decayScore") else 0.0
        replace = kc.should_supersede(claim["i"] / 10, stored_importance)
        print(f"    near duplicate of {duplicate['fact_id']} (similarity {duplicate['similarity']:.3f}, "
              f"importance {claim['i'] / 10:.1f} against {stored_importance:.1f}): "
              + ("the new one replaces it if it is stored" if replace
                 else "the stored fact is kept, the new one dropped"))
        if not replace:
            return None
        # The duplicate goes only once the new claim is stored; it is no contradiction of it.
        replaces = duplicate["fact_id"]
        candidates = [c for c in candidates if c[0]["id"] != replaces]

    prepared = kc.prepare_fact(claim_json, vault.keys["encryption_key"], vault.keys["dedup_key"],
                               vault.hasher, embedding, claim["i"], source, SMART_ACCOUNT, AGENT)
    new_id = json.loads(prepared)["fact_id"]
    items = [{"claim": c, "id": f["id"], "embedding": e} for f, _, c, e in candidates]
    actions = kc.resolve_with_candidates(claim_json, new_id, json.dumps(embedding), json.dumps(items),
                                         json.dumps(weights_file["weights"]), weights_file["threshold_lower"],
                                         weights_file["threshold_upper"], now, kc.tie_zone_score_tolerance())
    claim_texts = {f["id"]: text for f, text, _, _ in candidates}
    files.log_decisions(json.loads(kc.build_decision_log_entries(actions, claim_json, json.dumps(claim_texts),
                                                                 MODE, now)))
    for action in json.loads(actions):
        score = (f", scores {action['winner_score']:.4f} over {action['loser_score']:.4f}"
                 if "winner_score" in action else "")
        reason = f" ({action['reason']})" if "reason" in action else ""
        print(f"    contradiction with {action['existing_id']} (similarity {action.get('similarity', 0.0):.3f}): "
              f"{action['type']}{reason}{score}")
    if not json.loads(actions):
        print("    no contradiction")

    to_do = json.loads(kc.filter_shadow_mode(actions, MODE))
    if any(a["type"] == "skip_new" for a in to_do):
        print("    not stored: a stored claim wins" + (", and the near duplicate stays" if replaces else ""))
        return None
    superseded = None
    for action in to_do:
        if action["type"] == "supersede_existing":
            vault.forget(action["existing_id"])
            superseded = action["existing_id"]
            print(f"    superseded: {superseded} deleted with a tombstone, "
                  f"still active: {vault.confirm(superseded)[0]}")
    if replaces:
        vault.forget(replaces)
        print(f"    replaced: {replaces} deleted with a tombstone")
    vault.submit(kc.build_single_calldata_from_prepared(prepared))
    run.session_facts.append(claim["t"])
    print(f"    stored as {new_id}")
    return superseded


def knowledge_path(run):
    vault, files = run.vault, KnowledgeFiles(run.data_dir)
    print("\n== knowledge path")
    earlier = vault.store_claims([(kc.canonicalize_claim(json.dumps(c)), s) for c, s in EARLIER_CLAIMS])
    print(f"earlier claims in the vault: {len(earlier)}")

    now = int(time.time())
    weights_file = files.weights_file(now)
    weights = weights_file["weights"]
    lower, upper = weights_file["threshold_lower"], weights_file["threshold_upper"]
    print(f"weights before: {weights_text(weights)}  (window {lower}..{upper}, "
          f"{weights_file['feedback_count']} feedback so far)")

    answer = run.model(kc.get_extraction_system_prompt() + "\n\n" + CONVERSATION, EXTRACTION_ANSWER)
    facts = facts_of_extraction(answer)
    print(f"extraction answer: {len(facts)} fact(s) worth storing")
    superseded = None
    for fact in facts:
        superseded = take_claim(run, files, claim_of_fact(fact, rfc3339(now)), source_of_fact(fact), weights_file,
                                now) or superseded
    print(f"decision log: {len(log_lines(files.read(DECISIONS_FILE)))} line(s) in {DECISIONS_FILE}")

    print(f"user: {PIN_UTTERANCE!r}")
    intent = kc.classify_pin_intent(PIN_UTTERANCE)
    if intent is None:
        print("    no pin gesture")
        return
    intent = json.loads(intent)
    if superseded is None:
        print(f"    pin intent: {intent['kind']} ({intent['matched_phrase']!r}), but no claim was superseded")
        return
    print(f"    pin intent: {intent['kind']} ({intent['matched_phrase']!r}), about the superseded claim {superseded}")
    log = files.read(DECISIONS_FILE)
    decision = kc.find_decision_for_pin(superseded, "loser", log)
    loser = kc.find_loser_claim_in_decision_log(superseded, log)
    if decision is None or loser is None:
        print("    no decision in the log for that claim")
        return
    pinned = dict(json.loads(loser), st="p")
    restored = vault.store_claims([(kc.canonicalize_claim(json.dumps(pinned)), "user")])[0]
    print(f"    restored and pinned as {restored['fact_id']}: {pinned['t']}")

    feedback_now = int(time.time())
    entry = kc.build_feedback_from_decision(decision, "pin_loser", feedback_now)
    if entry is None:
        print("    the decision carries no scores; no feedback recorded")
        return
    log = kc.rotate_feedback_log(kc.append_feedback_to_jsonl(files.read(FEEDBACK_FILE), entry), FEEDBACK_MAX_LINES)
    files.write(FEEDBACK_FILE, log)
    read = json.loads(kc.read_feedback_jsonl(log))
    count = len(read["entries"])
    print(f"    feedback recorded: {count} entr{'y' if count == 1 else 'ies'} in {FEEDBACK_FILE}"
          + (f", {len(read['warnings'])} unreadable line(s) skipped" if read["warnings"] else ""))
    weights_file.update(updated_at=feedback_now, feedback_count=weights_file["feedback_count"] + 1)
    counterexample = kc.feedback_to_counterexample(entry)
    if counterexample != "null":  # only feedback that disagrees with the formula moves the weights
        weights = json.loads(kc.apply_feedback(json.dumps(weights), counterexample))
        weights_file.update(weights=weights, last_tuning_ts=feedback_now)
    files.write(WEIGHTS_FILE, kc.serialize_weights_file(json.dumps(weights_file)))
    print(f"weights after:  {weights_text(weights)}  ({weights_file['feedback_count']} feedback, "
          f"written to {WEIGHTS_FILE})")

    print("a later conversation repeats the move to SQLite; the pinned claim now stands:")
    take_claim(run, files, claim_of_fact(LATER_FACT, rfc3339(now)), "user", weights_file, now)
    print(f"decision log: {len(log_lines(files.read(DECISIONS_FILE)))} line(s) in {DECISIONS_FILE}")


# ---- the model path: digests and the debrief ---------------------------------------------------------

DIGEST_IDENTITY = ("You are a remote designer in Lisbon who runs the Atlas project and keeps the family photos "
                   "on a home server.")
DIGEST_TOP = ["lives in Lisbon", "moved the Atlas project", "Atlas project stores", "allergic to peanuts",
              "dark roast coffee"]


def digest_answer(prompt):
    """The demonstration's answer to a digest prompt: it picks claims by what
    they say, so its indices follow the numbering of the prompt."""
    lines = {int(m.group(1)): m.group(2) for m in re.finditer(r"^\[(\d+)\] \((.*)$", prompt, re.M)}

    def first(words):
        return next((n for n, line in sorted(lines.items()) if words in line), None)

    top = [n for n in map(first, DIGEST_TOP) if n is not None]
    decisions = [n for n, line in sorted(lines.items()) if line.startswith("decision,")]
    answer = {"identity": DIGEST_IDENTITY, "top_claim_indices": top, "recent_decision_indices": decisions,
              "active_project_names": ["Atlas", "photo archive"]}
    return "```json\n" + json.dumps(answer, indent=2) + "\n```"


DEBRIEF_ANSWER = """```json
[
  {"text": "The session was a catch-up on the Atlas migration to SQLite, which the user considers finished.", "type": "summary", "importance": 8},
  {"text": "Open thread: the Atlas archive still lives in PostgreSQL and may move later.", "type": "context", "importance": 15},
  {"text": "The user greeted the assistant.", "type": "context", "importance": 5},
  {"text": "ok", "type": "summary", "importance": 9}
]
```"""


def stored_claims(vault):
    """Every active fact of the vault read as a compact claim (plain-text facts
    become the module's fallback claims), most important first."""
    facts, _, notes = vault.export()
    for note in notes:
        print(f"    {note}")
    claims = [json.loads(kc.parse_claim_or_legacy(vault.open_fact(f)["t"])) for f in facts]
    return sorted(claims, key=lambda c: (-c["i"], c["t"]))


def show_digest(digest):
    print(f"    {digest['fact_count']} claims, {digest['entity_count']} entities, "
          f"{len(digest['top_claims'])} top claims, {len(digest['recent_decisions'])} recent decision(s), "
          f"projects: {', '.join(digest['active_projects']) or '-'}")
    for line in digest["prompt_text"].splitlines():
        print(f"    | {line}")


def model_path(run):
    vault, files = run.vault, KnowledgeFiles(run.data_dir)
    print("\n== model path")
    claims = json.dumps(stored_claims(vault))
    now = int(time.time())
    template = json.loads(kc.build_template_digest(claims, now))
    print("template digest:")
    show_digest(template)

    prompt = kc.build_digest_prompt(claims)
    print("digest prompt, the claims as the model sees them:")
    for line in prompt.splitlines():
        if line.startswith("["):
            print(f"    {line}")
    answer = run.model(prompt, digest_answer(prompt))
    try:
        parsed = kc.parse_digest_response(answer)
        digest = json.loads(kc.assemble_digest_from_llm(parsed, claims, now))
        print("digest from the model's answer:")
    except ValueError as error:
        # The digest parser is strict: an answer it refuses leaves the template digest in place.
        print(f"    the model's digest answer was refused ({error}); keeping the template digest")
        digest = template
    show_digest(digest)
    files.write("digest.json", json.dumps(digest, ensure_ascii=False))

    stored = "\n".join(f"- {text}" for text in run.session_facts) or "(none)"
    prompt = kc.get_debrief_system_prompt().replace("{already_stored_facts}", stored)
    print(f"debrief prompt: {len(run.session_facts)} fact(s) of the conversation filled in, "
          f"placeholder left: {'{already_stored_facts}' in prompt}")
    items = kc.parse_debrief_response(run.model(prompt + "\n\n" + CONVERSATION, DEBRIEF_ANSWER))
    print(f"debrief: {len(items)} item(s)")
    for item in items:
        print(f"    [{item['type']} {item['importance']}] {item['text']}")

# ---- the import path: an activity export into the vault ------------------------------------------------

DATA = Path(__file__).resolve().parent / "data"
EXPORT_JSON, EXPORT_HTML = DATA / "gemini_my_activity.json", DATA / "gemini_my_activity.html"
PROFILE_BATCH = 2  # conversation summaries per profiling prompt

PROFILE_BATCH_ANSWERS = [
    """Here is the profile I could build:
{"identity": "A developer who runs the Atlas project", "themes": ["databases"], "projects": ["Atlas"],
 "stack": ["PostgreSQL", "SQLite"], "decisions": ["Moved Atlas from PostgreSQL to SQLite to simplify operations"],
 "interests": [], "skip_patterns": ["general trivia questions"]}
Hope this helps!""",
    # A garbage answer: the module's parser reads it as an empty partial profile.
    "I'm sorry, I can't describe this user from so little.",
]

PROFILE_MERGE_ANSWER = """```json
{
  "identity": "A developer in Lisbon who runs the Atlas project",
  "themes": ["databases", "running"],
  "projects": ["Atlas"],
  "stack": ["PostgreSQL", "SQLite"],
  "decisions": ["Moved Atlas from PostgreSQL to SQLite to simplify operations"],
  "interests": ["running along the river"],
  "skip_patterns": ["general trivia questions"]
}
```"""

TRIAGE_ANSWER = """[{"index": 0, "decision": "EXTRACT", "reason": "Atlas migration details"},
 {"index": 1, "decision": "skip", "reason": "general trivia"},
 {"index": 2, "decision": "EXTRACT", "reason": "personal running habit"}]"""

IMPORT_EXTRACTION_ANSWERS = {
    0: """{"topics": ["Atlas on SQLite"], "facts": [
  {"text": "The user runs Atlas on SQLite in WAL mode with synchronous=NORMAL.", "type": "claim",
   "source": "user", "scope": "work", "importance": 7, "confidence": 0.85, "action": "ADD",
   "entities": [{"name": "Atlas", "type": "project"}, {"name": "SQLite", "type": "tool"}]}]}""",
    2: """{"topics": ["weekend running"], "facts": [
  {"text": "The user plans Saturday morning runs along the river in Lisbon.", "type": "preference",
   "source": "user", "scope": "health", "importance": 6, "confidence": 0.8, "action": "ADD",
   "entities": [{"name": "Lisbon", "type": "place"}]}]}""",
}


def conversation_chunks(parsed):
    """The export parser's chunks as smart import takes them: numbered, the
    message text under `content`."""
    return [{"index": i, "title": chunk["title"], "timestamp": chunk.get("timestamp"),
             "messages": [{"role": m["role"], "content": m["text"]} for m in chunk["messages"]]}
            for i, chunk in enumerate(parsed["chunks"])]


def show_export(label, parsed):
    print(f"{label}: format {parsed['format']}, {parsed['records_count']} record(s), {parsed['skipped']} skipped, "
          f"{len(parsed['turns'])} turn(s), {parsed['total_messages']} message(s) in {len(parsed['chunks'])} chunk(s)")
    for message in parsed["warnings"] + parsed["errors"]:
        print(f"    {message}")


def import_path(run):
    vault = run.vault
    print("\n== import path")
    parsed = json.loads(kc.parse_gemini(EXPORT_JSON.read_text(encoding="utf-8")))
    show_export(EXPORT_JSON.name, parsed)
    from_html = json.loads(kc.parse_gemini(EXPORT_HTML.read_text(encoding="utf-8")))
    show_export(EXPORT_HTML.name, from_html)
    same = [(t["user_text"], t["assistant_text"], t.get("ts_unix")) for t in parsed["turns"]] == \
           [(t["user_text"], t["assistant_text"], t.get("ts_unix")) for t in from_html["turns"]]
    print(f"    the two forms hold the same exchanges: {'yes' if same else 'NO'}")

    chunks = conversation_chunks(parsed)
    summaries = json.loads(kc.chunks_to_summaries(json.dumps(chunks)))
    for s in summaries:
        print(f"    chunk {s['index']}: {s['title']!r} {s['timestamp'] or ''}, {s['message_count']} message(s), "
              f"first: {s['first_message'][:50]!r}")

    partials = []
    for number, start in enumerate(range(0, len(summaries), PROFILE_BATCH)):
        batch = summaries[start:start + PROFILE_BATCH]
        prompt = kc.build_profile_batch_prompt(json.dumps(batch))
        canned = PROFILE_BATCH_ANSWERS[number % len(PROFILE_BATCH_ANSWERS)]
        partial = json.loads(kc.parse_profile_batch_response(run.model(prompt, canned)))
        found = [k for k, v in partial.items() if v is not None]
        print(f"profile batch {number + 1} ({len(batch)} conversation(s)): "
              + (f"fields {', '.join(found)}" if found else "answer unusable, an empty partial profile"))
        partials.append(partial)
    prompt = kc.build_profile_merge_prompt(json.dumps(partials))
    profile = json.loads(kc.parse_profile_response(run.model(prompt, PROFILE_MERGE_ANSWER)))
    print(f"merged profile: {profile['identity'] or '(no identity)'}; projects {', '.join(profile['projects']) or '-'}")

    prompt = kc.build_triage_prompt(json.dumps(profile), json.dumps(summaries))
    decisions = json.loads(kc.parse_triage_response(run.model(prompt, TRIAGE_ANSWER)))
    verdict = {d["chunk_index"]: d for d in decisions}
    # A conversation the model said nothing about is extracted: when in doubt, keep.
    kept = [c for c in chunks if verdict.get(c["index"], {"decision": "EXTRACT"})["decision"] == "EXTRACT"]
    for c in chunks:
        d = verdict.get(c["index"])
        print(f"    triage chunk {c['index']}: {d['decision'] if d else 'EXTRACT (no answer)'}"
              + (f" ({d['reason']})" if d and d["reason"] else ""))

    base = kc.enrich_extraction_prompt(json.dumps(profile), kc.get_extraction_system_prompt())
    now = int(time.time())
    claims = []
    for chunk in kept:
        transcript = "\n".join(f"[{m['role']}]: {m['content']}" for m in chunk["messages"])
        answer = run.model(base + "\n\n" + transcript, IMPORT_EXTRACTION_ANSWERS.get(chunk["index"], "{}"))
        claims += [(claim_of_fact(f, rfc3339(now)), source_of_fact(f)) for f in facts_of_extraction(answer)]
    stored = vault.store_claims(claims) if claims else []
    print(f"extraction with the profile-enriched prompt: {len(kept)} conversation(s), {len(stored)} fact(s) stored")
    for claim_json, _ in claims:
        print(f"    {json.loads(claim_json)['t']}")

    turns = parsed["turns"]
    sessions = kc.segment_sessions([t.get("ts_unix") for t in turns], [vault.embed(t["text"]) for t in turns],
                                   sim_threshold=vault.embed.session_similarity)
    print(f"segment_sessions over the {len(turns)} imported turns (similarity floor "
          f"{vault.embed.session_similarity}): {len(sessions)} session(s) {sessions}")


SECTIONS = [keys_section, store_path, search_path, export_section, knowledge_path, model_path, import_path]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", help="SQLite file of the stand-in indexer (default: a temporary folder)")
    parser.add_argument("--data", metavar="DIR",
                        help="folder for the decision log, feedback log, weights file and digest "
                             "(default: a temporary folder)")
    parser.add_argument("--model-command", metavar="CMD",
                        help="send each prompt to CMD on its standard input and read the answer from its "
                             "standard output (default: the answers written for the demonstration)")
    parser.add_argument("--sentence-transformer", metavar="MODEL",
                        help="embed with a sentence-transformers model instead of the hashed bag of words")
    args = parser.parse_args(argv)
    embed = SentenceTransformerEmbedder(args.sentence_transformer) if args.sentence_transformer \
        else HashedBagOfWords()

    with tempfile.TemporaryDirectory() as tmp:
        db_path = args.db or str(Path(tmp) / "indexer.sqlite")
        run = Run(Vault(Indexer(db_path), embed), Path(args.data or tmp), Model(args.model_command))
        try:
            for section in SECTIONS:
                section(run)
        except IndexerError as error:
            # The module's query texts are fixed: one the indexer does not accept is a fault to fix, not to skip.
            print(f"\nthe indexer did not accept a query: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
