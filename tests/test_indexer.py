"""The GraphQL stand-in for the indexer in examples/: the module's query texts
must validate against its schema, a broken copy of one must be refused before
anything runs, and its answers must follow the filters, ordering and paging
the texts ask for (checked against a plain-Python reading of the same rows)."""
import json
import struct
import sys
from pathlib import Path

import pytest

import kelvane_core as kc

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import indexer as ix  # noqa: E402

ALICE = "0x" + "a1" * 20
BOB = "0x" + "b2" * 20
BLOCK_TIME = 1_700_000_000

QUERIES = {
    "search": kc.get_search_query,
    "broadened": kc.get_broadened_search_query,
    "export": kc.get_export_query,
    "confirm": kc.confirm_indexed_query,
}

# (owner, fact id, timestamp, blob, blind indices, decay score)
FACTS = [
    (ALICE, "f1", "2025-01-01T00:00:01.000Z", b"\x01\x02", ["h1", "h2"], 0.5),
    (ALICE, "f2", "2025-01-01T00:00:03.000Z", b"\xab", ["h2", "h3", "h2"], 0.25),
    (ALICE, "f3", "2025-01-01T00:00:02.000Z", b"\xcd", ["h1"], 1.0),
    (BOB, "f4", "2025-01-01T00:00:05.000Z", b"\xef", ["h1"], 0.75),
    (ALICE, "f5", "2025-01-01T00:00:04.000Z", b"\x00\xff", ["h3"], 0.125),
    (ALICE, "f6", "2024-12-31T23:59:59.999Z", b"\x10", ["h1"], 0.0),
]
DELETED = {"f3"}  # Alice's tombstone; her tombstone for Bob's f4 must not delete it


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def field(number, payload):
    return bytes([number << 3 | 2]) + varint(len(payload)) + payload


def fact_message(fact_id, timestamp, owner, blob, indices, decay, active=True):
    """A fact (or tombstone) message written from the wire rules, independent of the module."""
    msg = field(1, fact_id.encode()) + field(2, timestamp.encode()) + field(3, owner.encode()) + field(4, blob)
    msg += b"".join(field(5, i.encode()) for i in indices)
    return msg + b"\x31" + struct.pack("<d", decay) + bytes([0x38, int(active), 0x40, 3])


def userop(sender, payloads):
    return {"sender": sender, "callData": "0x" + kc.encode_batch_call(payloads).hex()}


@pytest.fixture
def indexer():
    service = ix.Indexer(clock=lambda: BLOCK_TIME)
    for owner, fact_id, ts, blob, indices, decay in FACTS:
        assert service.submit(userop(owner, [fact_message(fact_id, ts, owner, blob, indices, decay)])) == 1
    tombstones = [fact_message("f3", "2025-01-02T00:00:00+00:00", ALICE, b"", [], 0.0, active=False),
                  fact_message("f4", "2025-01-02T00:00:00+00:00", ALICE, b"", [], 0.0, active=False)]
    assert service.submit(userop(ALICE, tombstones)) == 2
    return service


def expected_fact(fact_id, fields):
    """The answer object of one fixture fact, from the fixture table alone."""
    position = [f[1] for f in FACTS].index(fact_id)
    owner, _, ts, blob, _, decay = FACTS[position]
    full = {"id": fact_id, "owner": owner, "encryptedBlob": "0x" + blob.hex(), "encryptedEmbedding": None,
            "decayScore": repr(decay), "timestamp": ts, "createdAt": str(BLOCK_TIME),
            "isActive": fact_id not in DELETED, "contentFp": None, "blockNumber": str(position + 1)}
    return {k: full[k] for k in fields}


def query_fields(name):
    """The fact fields a module query text selects (the lines after the filter block)."""
    text = QUERIES[name]()
    body = text.split(") {", 1)[1] if name != "confirm" else text.split("fact(id: $id) {", 1)[1]
    words = [line.strip() for line in body.splitlines()]
    return [w for w in words if w and w.isidentifier() and w != "fact"]


@pytest.mark.parametrize("name", QUERIES)
def test_module_queries_validate(name):
    from graphql import parse, validate

    assert validate(ix.make_schema(), parse(QUERIES[name]())) == []


@pytest.mark.parametrize(
    "name,old,new",
    [
        ("search", "hash_in:", "hashes_in:"),  # a filter the schema lacks
        ("search", "fact_: { isActive: true }", "fact_: { active: true }"),
        ("search", "$owner: Bytes!", "$owner: String!"),  # variable of the wrong type for the filter
        ("search", "$first: Int!", "$first: Float!"),
        ("search", "orderBy: id", "orderBy: timestamp"),  # not an ordering of blind indexes
        ("search", "orderDirection: desc", "orderDirection: descending"),
        ("search", "        contentFp\n", "        contentFingerprint\n"),
        ("broadened", "isActive: true }", 'isActive: "true" }'),
        ("broadened", "      encryptedEmbedding\n", "      encryptedEmbeddings\n"),
        ("broadened", "facts(", "fact("),  # the single look-up takes an id, not a filter
        ("export", "skip: $skip", "offset: $skip"),
        ("export", "$skip: Int!", "$skip: String!"),
        ("export", "$owner: Bytes!, ", ""),  # a variable used but never declared
        ("confirm", "blockNumber", "block"),
        ("confirm", "fact(id: $id)", "fact(key: $id)"),
        ("confirm", "fact(id: $id) {\n      id\n      isActive\n      blockNumber\n    }", "fact(id: $id)"),
        ("confirm", "  }\n", "\n"),  # unbalanced braces: a syntax error
    ],
)
def test_broken_query_is_refused_before_running(indexer, monkeypatch, name, old, new):
    text = QUERIES[name]()
    assert old in text
    broken = text.replace(old, new, 1)

    def must_not_run(*args, **kwargs):
        raise AssertionError("a refused query was executed")

    monkeypatch.setattr(ix, "execute_sync", must_not_run)
    variables = {"trapdoors": ["h1"], "owner": ALICE, "first": 5, "skip": 0, "id": "f1"}
    with pytest.raises(ix.QueryRefused) as refused:
        indexer.query(broken, variables)
    assert refused.value.errors


def search(indexer, trapdoors, owner, first=50):
    data = indexer.query(kc.get_search_query(), {"trapdoors": trapdoors, "owner": owner, "first": first})
    return json.loads(data)


@pytest.mark.parametrize(
    "trapdoors,owner,first",
    [
        (["h1", "h2"], ALICE, 50),
        (["h1"], ALICE, 50),
        (["h2", "h3"], ALICE, 3),  # a page shorter than the hits
        (["h1"], BOB, 50),
        (["h1", "h2", "h3"], ALICE.upper().replace("0X", "0x"), 50),  # Bytes compare without regard to case
        (["nothing"], ALICE, 50),
        ([], ALICE, 50),
        (["h1"], "0x" + "cc" * 20, 50),
    ],
)
def test_blind_search_answer(indexer, trapdoors, owner, first):
    got = search(indexer, trapdoors, owner, first)["blindIndexes"]
    # Oracle: the entries ("{fact id}-{position:04}") whose hash is asked for, of the
    # owner's active facts, highest id first, cut to the page.
    hits = sorted(((f"{fact_id}-{i:04d}", fact_id) for o, fact_id, _, _, indices, _ in FACTS
                   for i, h in enumerate(indices) if o == owner.lower() and h in trapdoors and fact_id not in DELETED),
                  reverse=True)[:first]
    assert [(e["id"], e["fact"]["id"]) for e in got] == hits
    for entry in got:
        assert entry["fact"] == expected_fact(entry["fact"]["id"], query_fields("search"))


def test_blind_search_through_the_module_parser(indexer):
    data = indexer.query(kc.get_search_query(), {"trapdoors": ["h1", "h2", "h3"], "owner": ALICE, "first": 50})
    facts = json.loads(kc.parse_search_response(data))
    # Each active fact of Alice's once, in the order of its first (highest-id) index entry.
    assert [f["id"] for f in facts] == ["f6", "f5", "f2", "f1"]
    assert facts[0]["encryptedBlob"] == "0x10" and facts[0]["isActive"] is True


def active_facts_newest_first(owner):
    rows = [f for f in FACTS if f[0] == owner and f[1] not in DELETED]
    return [f[1] for f in sorted(rows, key=lambda f: f[2], reverse=True)]


@pytest.mark.parametrize("owner", [ALICE, BOB])
@pytest.mark.parametrize("first", [1, 2, 3, 10])
def test_broadened_answer(indexer, owner, first):
    data = indexer.query(kc.get_broadened_search_query(), {"owner": owner, "first": first})
    got = json.loads(data)["facts"]
    assert [f["id"] for f in got] == active_facts_newest_first(owner)[:first]
    assert all(f == expected_fact(f["id"], query_fields("broadened")) for f in got)
    assert [f["id"] for f in json.loads(kc.parse_broadened_response(data))] == [f["id"] for f in got]


@pytest.mark.parametrize("page_size", [1, 2, 3, 4, 1000])
def test_export_pages_cover_every_active_fact_once(indexer, page_size):
    seen, skip = [], 0
    for _ in range(len(FACTS) + 2):  # bounded: a stand-in that ignores skip must fail, not hang
        data = indexer.query(kc.get_export_query(), {"owner": ALICE, "first": page_size, "skip": skip})
        page = json.loads(data)["facts"]
        assert "contentFp" not in (page[0] if page else {})
        seen += [f["id"] for f in page]
        skip += page_size
        if len(page) < page_size:
            break
    else:
        pytest.fail("paging never ended")
    assert seen == active_facts_newest_first(ALICE)


def test_timestamp_order_follows_the_instant_not_the_text():
    """2025-01-01T00:00:00.5+01:00 is earlier than 2024-12-31T23:59:59.9Z
    although its text sorts later."""
    service = ix.Indexer(clock=lambda: BLOCK_TIME)
    messages = [fact_message("late", "2024-12-31T23:59:59.900Z", ALICE, b"\x01", [], 0.5),
                fact_message("early", "2024-12-31T23:00:00.500+00:00", ALICE, b"\x02", [], 0.5),
                fact_message("earlier", "2025-01-01T00:00:00.500+02:00", ALICE, b"\x03", [], 0.5)]
    service.submit(userop(ALICE, messages))
    data = service.query(kc.get_broadened_search_query(), {"owner": ALICE, "first": 10})
    assert [f["id"] for f in json.loads(data)["facts"]] == ["late", "early", "earlier"]


@pytest.mark.parametrize(
    "fact_id,active,block",
    [("f1", True, "1"), ("f5", True, "5"), ("f3", False, "3"), ("f4", True, "4"), ("missing", False, None)],
)
def test_confirmation_answer(indexer, fact_id, active, block):
    data = indexer.query(kc.confirm_indexed_query(), {"id": fact_id})
    fact = json.loads(data)["fact"]
    if block is None:
        assert fact is None
    else:
        assert fact == {"id": fact_id, "isActive": active, "blockNumber": block}
    assert kc.confirm_indexed_parse(data) is active


@pytest.mark.parametrize(
    "variables,message",
    [
        ({"trapdoors": ["h1"], "owner": "0xa", "first": 5}, "Bytes"),  # odd number of digits
        ({"trapdoors": ["h1"], "owner": "a1" * 20, "first": 5}, "Bytes"),  # no 0x
        ({"trapdoors": ["h1"], "owner": "0xzz", "first": 5}, "Bytes"),
        ({"trapdoors": ["h1"], "owner": ALICE, "first": 1001}, "first"),
        ({"trapdoors": ["h1"], "owner": ALICE, "first": -1}, "first"),
        ({"trapdoors": ["h1"], "owner": ALICE}, "first"),  # a required variable left out
        ({"trapdoors": "h1", "owner": ALICE, "first": 5, "extra": 1}, None),  # a lone string is a one-item list
    ],
)
def test_search_variables_are_checked(indexer, variables, message):
    if message is None:
        assert json.loads(indexer.query(kc.get_search_query(), variables))["blindIndexes"]
        return
    with pytest.raises(ix.QueryFailed) as failed:
        indexer.query(kc.get_search_query(), variables)
    assert message in str(failed.value)


def test_negative_skip_fails(indexer):
    with pytest.raises(ix.QueryFailed, match="skip"):
        indexer.query(kc.get_export_query(), {"owner": ALICE, "first": 5, "skip": -1})


@pytest.mark.parametrize(
    "calldata",
    [
        b"",
        bytes.fromhex("deadbeef") + bytes(64),  # not a SimpleAccount call
        kc.encode_single_call(b"\x0a\x05ab"),  # a field longer than the message
        kc.encode_single_call(b"\x0a"),  # a key without its length
        kc.encode_batch_call([b"\x0a\x02f9"])[:-40],  # call data cut short
    ],
)
def test_unreadable_call_data_indexes_nothing(calldata):
    service = ix.Indexer(clock=lambda: BLOCK_TIME)
    with pytest.raises(ValueError):
        service.submit({"sender": ALICE, "callData": "0x" + calldata.hex()})
    readable = kc.encode_single_call(fact_message("f1", "2025-01-01T00:00:01.000Z", ALICE, b"\x01", [], 0.5))
    with pytest.raises(ValueError):
        service.submit({"sender": "0xnot-an-address", "callData": "0x" + readable.hex()})
    assert json.loads(service.query(kc.get_broadened_search_query(), {"owner": ALICE, "first": 10})) == {"facts": []}


def test_prepared_fact_round_trip():
    """A fact prepared, encoded and submitted by the module comes back from a
    blind search with the trapdoors of its own text, and decrypts to it."""
    keys = kc.derive_keys_from_mnemonic("abandon " * 11 + "about")
    hasher = kc.LshHasher(b"\x07" * 32, 4)
    text = "The user keeps bees on the roof"
    prepared = json.loads(kc.prepare_fact(text, keys["encryption_key"], keys["dedup_key"], hasher,
                                          [0.5, -0.25, 1.0, 0.0], 7, "user", ALICE, "agent"))
    service = ix.Indexer(clock=lambda: BLOCK_TIME)
    service.submit({"sender": ALICE, "callData": "0x" + kc.build_single_calldata_from_prepared(
        json.dumps(prepared)).hex()})
    trapdoors = kc.generate_search_trapdoors("bees", [0.5, -0.25, 1.0, 0.0], hasher)
    data = service.query(kc.get_search_query(), {"trapdoors": trapdoors, "owner": ALICE, "first": 50})
    facts = json.loads(kc.parse_search_response(data))
    assert [f["id"] for f in facts] == [prepared["fact_id"]]
    fact = facts[0]
    assert fact["encryptedBlob"] == "0x" + prepared["encrypted_blob_hex"]
    assert fact["timestamp"] == prepared["timestamp"] and fact["contentFp"] == prepared["content_fp"]
    assert fact["encryptedEmbedding"] == prepared["encrypted_embedding"] and fact["decayScore"] == "0.7"
    document = json.loads(kc.decrypt(kc.hex_blob_to_base64(fact["encryptedBlob"]), keys["encryption_key"]))
    assert document == {"a": "agent", "s": "user", "t": text}


@pytest.mark.parametrize(
    "fact_id,claimed_owner,stored",
    [
        ("f1", BOB, expected_fact("f1", ["id", "owner", "encryptedBlob", "blockNumber"])),  # Alice's id: unchanged
        ("f1", ALICE, expected_fact("f1", ["id", "owner", "encryptedBlob", "blockNumber"])),
        ("new", ALICE, {"id": "new", "owner": BOB, "encryptedBlob": "0x99", "blockNumber": "8"}),  # Bob's, whatever it says
    ],
)
def test_writes_belong_to_the_sender(indexer, fact_id, claimed_owner, stored):
    message = fact_message(fact_id, "2025-02-01T00:00:00.000Z", claimed_owner, b"\x99", ["h9"], 0.5)
    indexer.submit(userop(BOB, [message]))
    got = json.loads(indexer.query('query($id: ID!) { fact(id: $id) { id owner encryptedBlob blockNumber } }',
                                   {"id": fact_id}))["fact"]
    assert got == stored
    alice_hits = search(indexer, ["h9"], ALICE)["blindIndexes"]
    assert alice_hits == []


@pytest.mark.parametrize(
    "decay,text",
    [(0.5, "0.5"), (1.0, "1.0"), (0.0, "0.0"), (1e-7, "1e-07"), (float("nan"), None), (float("inf"), None)],
)
def test_decay_score_is_decimal_text_or_null(decay, text):
    service = ix.Indexer(clock=lambda: BLOCK_TIME)
    service.submit(userop(ALICE, [fact_message("d", "2025-01-01T00:00:00.000Z", ALICE, b"\x01", [], decay)]))
    data = service.query(kc.get_broadened_search_query(), {"owner": ALICE, "first": 1})
    assert json.loads(data)["facts"][0]["decayScore"] == text
    assert json.loads(kc.parse_broadened_response(data))[0]["decayScore"] == text
