"""An in-process stand-in for the memory indexer: a GraphQL service on
graphql-core over a SQLite store.

It plays two roles for the reference host. As the chain, `submit` takes a
user operation (its signature is not checked here), unpacks the DataEdge payloads from its
execute/executeBatch call data and indexes every fact message it finds
(a tombstone, whose active flag is 0, soft-deletes the fact it names); each
submission is one block. As the indexer, `query` answers GraphQL texts
against the schema below: the text is parsed and validated before anything
runs, so a query that names a wrong field, filter, argument or variable
type is refused exactly as a real GraphQL endpoint would refuse it.

    indexer = Indexer()                       # ":memory:", or a file path
    indexer.submit(userop)                    # -> number of fact messages indexed
    data = indexer.query(text, variables)     # -> JSON text of the answer's `data`

`query` raises QueryRefused for a text that does not parse or validate and
QueryFailed when a valid query cannot run (a variable of the wrong form,
paging out of range); both are IndexerError.

Owners are the senders of the user operations (the smart accounts), not
what a payload claims, so one account cannot write into another's vault.
"""
import json
import re
import sqlite3
import struct
import time
from datetime import datetime, timedelta, timezone

from graphql import (GraphQLError, GraphQLSyntaxError, StringValueNode, build_schema, execute_sync, parse,
                     validate)

SCHEMA = '''
"""Bytes as 0x-prefixed hexadecimal; input of either case, output in lower case."""
scalar Bytes

"""An integer of any size, written as a decimal string."""
scalar BigInt

"""A decimal number, written as a string."""
scalar BigDecimal

enum OrderDirection {
  asc
  desc
}

"""One stored memory. Everything but the bookkeeping is ciphertext or a keyed hash."""
type Fact {
  id: ID!
  "the smart account that wrote the fact"
  owner: Bytes!
  "the encrypted fact document"
  encryptedBlob: Bytes!
  "the encrypted embedding, base64 text as the client wrote it"
  encryptedEmbedding: String
  "relevance weight, 0 to 1 (null when the payload carried no finite number)"
  decayScore: BigDecimal
  "creation time as the client wrote it (RFC 3339)"
  timestamp: String!
  "Unix seconds of the block that indexed the fact"
  createdAt: BigInt!
  "false once a tombstone has deleted the fact"
  isActive: Boolean!
  contentFp: String
  "the block that indexed the fact"
  blockNumber: BigInt!
}

"""One blind index (a keyword hash or an LSH bucket hash) of one fact."""
type BlindIndex {
  "the fact's id and the index's position in its list: {factId}-{position, four digits}"
  id: ID!
  hash: String!
  owner: Bytes!
  fact: Fact
}

input Fact_filter {
  owner: Bytes
  isActive: Boolean
}

input BlindIndex_filter {
  hash_in: [String!]
  owner: Bytes
  "conditions on the indexed fact"
  fact_: Fact_filter
}

enum Fact_orderBy {
  id
  timestamp
  createdAt
}

enum BlindIndex_orderBy {
  id
  hash
}

type Query {
  "blind index entries; `first` is at most 1000"
  blindIndexes(
    where: BlindIndex_filter
    first: Int = 100
    skip: Int = 0
    orderBy: BlindIndex_orderBy = id
    orderDirection: OrderDirection = asc
  ): [BlindIndex!]!
  "facts; `first` is at most 1000"
  facts(
    where: Fact_filter
    first: Int = 100
    skip: Int = 0
    orderBy: Fact_orderBy = id
    orderDirection: OrderDirection = asc
  ): [Fact!]!
  "one fact by id, null until it is indexed"
  fact(id: ID!): Fact
}
'''

MAX_FIRST = 1000


class IndexerError(Exception):
    """The indexer did not answer a query; `errors` holds its messages."""

    def __init__(self, errors):
        self.errors = [getattr(e, "message", str(e)) for e in errors]
        super().__init__("; ".join(self.errors))


class QueryRefused(IndexerError):
    """The query text does not parse or does not validate against the schema."""


class QueryFailed(IndexerError):
    """A valid query whose execution reported errors (bad variables, bad paging)."""


# ---- scalars -----------------------------------------------------------------------------------------


HEX_BYTES = re.compile(r"0x(?:[0-9a-fA-F]{2})*")


def parse_bytes(value):
    if not isinstance(value, str) or not HEX_BYTES.fullmatch(value):
        raise GraphQLError(f"Bytes must be 0x followed by an even number of hex digits, got {value!r}")
    return value.lower()


def parse_bytes_literal(node, _variables=None):
    if not isinstance(node, StringValueNode):
        raise GraphQLError("Bytes must be given as a string")
    return parse_bytes(node.value)


def serialize_bytes(value):
    return "0x" + value.hex() if isinstance(value, bytes) else parse_bytes(value)


def serialize_decimal_text(value):
    return value if isinstance(value, str) else str(value)


def make_schema():
    schema = build_schema(SCHEMA)
    scalars = {
        "Bytes": (serialize_bytes, parse_bytes, parse_bytes_literal),
        "BigInt": (serialize_decimal_text, None, None),
        "BigDecimal": (serialize_decimal_text, None, None),
    }
    for name, (serialize, parse_value, parse_literal) in scalars.items():
        scalar = schema.type_map[name]
        # graphql-core 3.3 renamed the scalar hooks; set both spellings so 3.2 and 3.3 behave alike.
        scalar.serialize = scalar.coerce_output_value = serialize
        if parse_value:
            scalar.parse_value = scalar.coerce_input_value = parse_value
            scalar.parse_literal = scalar.coerce_input_literal = parse_literal
    return schema


# ---- reading what the chain carries ------------------------------------------------------------------


def read_varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated or oversized varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def decode_fact_payload(data):
    """The fields of a fact (or tombstone) message as the indexer reads them;
    fields it does not know are skipped."""
    fact = {"indices": [], "active": False}
    text_fields = {1: "id", 2: "timestamp", 3: "owner", 10: "content_fp", 13: "encrypted_embedding"}
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 1 or wire == 5:
            size = 8 if wire == 1 else 4
            if pos + size > len(data):
                raise ValueError("truncated fixed-width field")
            value = data[pos : pos + size]
            pos += size
        elif wire == 2:
            length, pos = read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated length-delimited field")
            value = data[pos : pos + length]
            pos += length
        else:
            raise ValueError(f"unsupported wire type {wire}")
        if number in text_fields and wire == 2:
            fact[text_fields[number]] = value.decode("utf-8", errors="replace")
        elif number == 4 and wire == 2:
            fact["blob"] = bytes(value)
        elif number == 5 and wire == 2:
            fact["indices"].append(value.decode("utf-8", errors="replace"))
        elif number == 6 and wire == 1:
            (fact["decay_score"],) = struct.unpack("<d", value)
        elif number == 7 and wire == 0:
            fact["active"] = value != 0
    return fact


def word(data, offset):
    if offset + 32 > len(data):
        raise ValueError("call data too short")
    return int.from_bytes(data[offset : offset + 32], "big")


def abi_bytes(args, offset):
    length = word(args, offset)
    if offset + 32 + length > len(args):
        raise ValueError("call data too short")
    return args[offset + 32 : offset + 32 + length]


def payloads_from_calldata(calldata):
    """The DataEdge payloads inside SimpleAccount execute / executeBatch call data."""
    selector, args = calldata[:4], calldata[4:]
    if selector == bytes.fromhex("b61d27f6"):  # execute(address,uint256,bytes)
        return [abi_bytes(args, word(args, 0x40))]
    if selector == bytes.fromhex("47e1da2a"):  # executeBatch(address[],uint256[],bytes[])
        base = word(args, 0x40)
        count = word(args, base)
        heads = base + 32
        return [abi_bytes(args, heads + word(args, heads + 32 * i)) for i in range(count)]
    raise ValueError("not a SimpleAccount call")


def instant_order(timestamp):
    """Microseconds since the epoch of an RFC 3339 text, for ordering; None when unreadable."""
    try:
        moment = datetime.fromisoformat(timestamp.replace("Z", "+00:00").replace("z", "+00:00"))
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return (moment - datetime(1970, 1, 1, tzinfo=timezone.utc)) // timedelta(microseconds=1)


# ---- the service -------------------------------------------------------------------------------------


class Indexer:
    def __init__(self, path=":memory:", clock=time.time):
        self.clock = clock
        self.schema = make_schema()
        self.db = sqlite3.connect(path)
        self.db.executescript(
            """
            CREATE TABLE IF NOT EXISTS facts (
                id TEXT PRIMARY KEY, owner TEXT NOT NULL, encrypted_blob BLOB NOT NULL,
                encrypted_embedding TEXT, decay_score TEXT, timestamp TEXT NOT NULL, timestamp_order INTEGER,
                created_at INTEGER NOT NULL, block_number INTEGER NOT NULL, is_active INTEGER NOT NULL,
                content_fp TEXT);
            CREATE TABLE IF NOT EXISTS blind_indexes (
                id TEXT PRIMARY KEY, hash TEXT NOT NULL, owner TEXT NOT NULL, fact_id TEXT NOT NULL);
            CREATE INDEX IF NOT EXISTS by_hash ON blind_indexes (hash, owner);
            CREATE TABLE IF NOT EXISTS blocks (number INTEGER PRIMARY KEY, time INTEGER NOT NULL);
            """
        )
        query = self.schema.query_type.fields
        query["blindIndexes"].resolve = self.resolve_blind_indexes
        query["facts"].resolve = self.resolve_facts
        query["fact"].resolve = self.resolve_fact

    # -- writing ---------------------------------------------------------------------------------------

    def submit(self, userop):
        """What the chain and the indexer do with a user operation: run its call
        data in a new block and index every fact message it carries. Returns the
        number of messages indexed; call data it cannot read raises ValueError
        and indexes nothing."""
        calldata = bytes.fromhex(userop["callData"].removeprefix("0x"))
        facts = [decode_fact_payload(p) for p in payloads_from_calldata(calldata)]
        if not HEX_BYTES.fullmatch(userop["sender"]):
            raise ValueError(f"the sender is not an address: {userop['sender']!r}")
        sender = userop["sender"].lower()
        with self.db:
            number = self.db.execute("SELECT COALESCE(MAX(number), 0) + 1 FROM blocks").fetchone()[0]
            block_time = int(self.clock())
            self.db.execute("INSERT INTO blocks VALUES (?, ?)", (number, block_time))
            for fact in facts:
                self.index(fact, sender, number, block_time)
        return len(facts)

    def index(self, fact, owner, block_number, block_time):
        fact_id = fact.get("id", "")
        if not fact["active"]:  # a tombstone soft-deletes the owner's fact
            self.db.execute("UPDATE facts SET is_active = 0 WHERE id = ? AND owner = ?", (fact_id, owner))
            return
        if not fact_id:
            return
        existing = self.db.execute("SELECT owner FROM facts WHERE id = ?", (fact_id,)).fetchone()
        if existing and existing[0] != owner:  # another account's fact id is not overwritten
            return
        decay = fact.get("decay_score")
        decay_text = repr(decay) if decay is not None and decay == decay and abs(decay) != float("inf") else None
        timestamp = fact.get("timestamp", "")
        self.db.execute("DELETE FROM blind_indexes WHERE fact_id = ?", (fact_id,))
        self.db.execute(
            "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
            (fact_id, owner, fact.get("blob", b""), fact.get("encrypted_embedding"), decay_text, timestamp,
             instant_order(timestamp), block_time, block_number, fact.get("content_fp")),
        )
        self.db.executemany(
            "INSERT INTO blind_indexes VALUES (?, ?, ?, ?)",
            [(f"{fact_id}-{i:04d}", term, owner, fact_id) for i, term in enumerate(fact["indices"])],
        )

    # -- answering -------------------------------------------------------------------------------------

    def run(self, text, variables=None):
        """Parses, validates and executes a query text; returns graphql-core's
        ExecutionResult. Raises QueryRefused when the text does not parse or
        does not validate: nothing is executed then."""
        try:
            document = parse(text)
        except GraphQLSyntaxError as error:
            raise QueryRefused([error]) from None
        errors = validate(self.schema, document)
        if errors:
            raise QueryRefused(errors)
        return execute_sync(self.schema, document, variable_values=variables)

    def query(self, text, variables=None):
        """The JSON text of the answer's `data` member. Raises QueryRefused when
        the text does not parse or validate, QueryFailed when the execution
        reports errors (a variable of the wrong form, paging out of range)."""
        result = self.run(text, variables)
        if result.errors:
            raise QueryFailed(result.errors)
        return json.dumps(result.data)

    FACT_COLUMNS = ("f.id, f.owner, f.encrypted_blob, f.encrypted_embedding, f.decay_score, f.timestamp, "
                    "f.created_at, f.is_active, f.content_fp, f.block_number")
    FACT_ORDER = {"id": ["f.id"], "timestamp": ["f.timestamp_order", "f.id"], "createdAt": ["f.created_at", "f.id"]}
    INDEX_ORDER = {"id": ["b.id"], "hash": ["b.hash", "b.id"]}

    @staticmethod
    def fact_object(row):
        keys = ["id", "owner", "encryptedBlob", "encryptedEmbedding", "decayScore", "timestamp", "createdAt",
                "isActive", "contentFp", "blockNumber"]
        fact = dict(zip(keys, row))
        fact["isActive"] = bool(fact["isActive"])
        return fact

    @staticmethod
    def fact_conditions(where, conditions, params):
        if where.get("owner") is not None:
            conditions.append("f.owner = ?")
            params.append(where["owner"])
        if where.get("isActive") is not None:
            conditions.append("f.is_active = ?")
            params.append(int(where["isActive"]))

    @staticmethod
    def page(first, skip, order, columns, direction):
        if not 0 <= first <= MAX_FIRST:
            raise GraphQLError(f"`first` must be between 0 and {MAX_FIRST}, got {first}")
        if skip < 0:
            raise GraphQLError(f"`skip` must not be negative, got {skip}")
        way = "DESC" if direction == "desc" else "ASC"
        return " ORDER BY " + ", ".join(f"{c} {way}" for c in columns[order]) + " LIMIT ? OFFSET ?", [first, skip]

    def resolve_blind_indexes(self, _root, _info, where=None, first=100, skip=0, orderBy="id",
                              orderDirection="asc"):
        where = where or {}
        conditions, params = [], []
        if where.get("hash_in") is not None:
            if not where["hash_in"]:
                return []
            conditions.append(f"b.hash IN ({','.join('?' * len(where['hash_in']))})")
            params.extend(where["hash_in"])
        if where.get("owner") is not None:
            conditions.append("b.owner = ?")
            params.append(where["owner"])
        self.fact_conditions(where.get("fact_") or {}, conditions, params)
        tail, paging = self.page(first, skip, orderBy, self.INDEX_ORDER, orderDirection)
        rows = self.db.execute(
            f"SELECT b.id, b.hash, b.owner, {self.FACT_COLUMNS} FROM blind_indexes b "
            "JOIN facts f ON f.id = b.fact_id" + (" WHERE " + " AND ".join(conditions) if conditions else "") + tail,
            params + paging,
        ).fetchall()
        return [{"id": r[0], "hash": r[1], "owner": r[2], "fact": self.fact_object(r[3:])} for r in rows]

    def resolve_facts(self, _root, _info, where=None, first=100, skip=0, orderBy="id", orderDirection="asc"):
        conditions, params = [], []
        self.fact_conditions(where or {}, conditions, params)
        tail, paging = self.page(first, skip, orderBy, self.FACT_ORDER, orderDirection)
        rows = self.db.execute(
            f"SELECT {self.FACT_COLUMNS} FROM facts f"
            + (" WHERE " + " AND ".join(conditions) if conditions else "") + tail,
            params + paging,
        ).fetchall()
        return [self.fact_object(r) for r in rows]

    def resolve_fact(self, _root, _info, id):
        row = self.db.execute(f"SELECT {self.FACT_COLUMNS} FROM facts f WHERE f.id = ?", (id,)).fetchone()
        return self.fact_object(row) if row else None
