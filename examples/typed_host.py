"""A typed host: the calls an agent makes to store and find a memory,
written so that mypy --strict checks them against kelvane_core's stub.

    python examples/typed_host.py
    mypy --strict examples/typed_host.py
"""
from collections.abc import Sequence

import kelvane_core as kc

# A fixed demonstration phrase (all-zero entropy); never use it for real data.
PHRASE = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"
DIMS = 8


def vault_hasher(phrase: str) -> tuple[dict[str, bytes], kc.LshHasher]:
    keys = kc.derive_keys_from_mnemonic(phrase)
    seed: bytes = kc.derive_lsh_seed(phrase, keys["salt"])
    return keys, kc.LshHasher(seed, DIMS, n_tables=4)


def seal(text: str, keys: dict[str, bytes]) -> tuple[str, str]:
    blob = kc.encrypt(text, keys["encryption_key"])
    fingerprint = kc.generate_content_fingerprint(text, keys["dedup_key"])
    return blob, fingerprint


def trapdoors(query: str, embedding: Sequence[float], hasher: kc.LshHasher) -> list[str]:
    return kc.generate_search_trapdoors(query, embedding, hasher)


def main() -> None:
    keys, hasher = vault_hasher(PHRASE)
    tables: int = hasher.tables
    embedding = [0.5, -0.25, 0.125, 1.0, 0.0, -1.0, 0.75, 0.375]
    buckets = hasher.hash(embedding)
    assert len(buckets) == tables and all(len(b) == 64 for b in buckets)

    blob, fingerprint = seal("The user prefers dark roast coffee.", keys)
    assert kc.decrypt(blob, keys["encryption_key"]) == "The user prefers dark roast coffee."
    assert len(fingerprint) == 64

    doors = trapdoors("coffee preferences", embedding, hasher)
    assert set(buckets) <= set(doors)

    bundle = kc.parse_bundle_v1(kc.derive_bundle_from_mnemonic(PHRASE, 84532, "external", "0x" + "00" * 20))
    vault_key: bytes = bundle["vault"]["encryption_key"]
    chain_id: int = bundle["account"]["chain_id"]
    assert vault_key == keys["encryption_key"] and chain_id == 84532

    # Look-ups that find nothing return None; the type says so.
    decoded: str | None = kc.hex_blob_to_base64("0x48656c6c6f")
    assert decoded == "SGVsbG8="
    print("ok")


if __name__ == "__main__":
    main()
