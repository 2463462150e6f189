"""A reference host for kelvane_core: the store and search paths end to end,
against an in-process GraphQL stand-in for the indexer (examples/indexer.py).

    python examples/quickstart.py [--db PATH] [--sentence-transformer MODEL]

Store path: keys from a recovery phrase, the vault's LshHasher, prepared
facts, executeBatch call data, a signed ERC-4337 user operation, which the
stand-in runs and indexes; the host then polls with the confirmation query
until the facts are indexed, and deletes one with a tombstone. Search path:
trapdoors, the blind search, decryption and ranking, a query reformulation
merged by rank fusion, the broadened fallback, an indexer answer the module
refuses, and the recall block as the agent would receive it. Export: every
active fact, page by page, decrypted on the client.

Every query the host sends is the module's own text with variables; the
stand-in parses and validates it against its schema, so a query the indexer
would not accept stops the run.
"""
import argparse
import hashlib
import json
import math
import re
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
    data_dir: Path
    stored: list = field(default_factory=list)  # prepared facts (dicts) still active
    categories: dict = field(default_factory=dict)  # fact id -> label in the recall block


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


# Later paths (knowledge, model, import) join as further sections taking the same Run.
SECTIONS = [keys_section, store_path, search_path, export_section]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", help="SQLite file of the stand-in indexer (default: a temporary folder)")
    parser.add_argument("--sentence-transformer", metavar="MODEL",
                        help="embed with a sentence-transformers model instead of the hashed bag of words")
    args = parser.parse_args(argv)
    embed = SentenceTransformerEmbedder(args.sentence_transformer) if args.sentence_transformer \
        else HashedBagOfWords()

    with tempfile.TemporaryDirectory() as tmp:
        db_path = args.db or str(Path(tmp) / "indexer.sqlite")
        run = Run(Vault(Indexer(db_path), embed), Path(tmp))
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
