"""Ethereum account derivation and the derived key bundle."""
import re

from wallet_reference import CURVE_ORDER as N
from wallet_reference import address_of, bip32_eth_key, eip55

from .common import jdump, rbytes, rng
from .keys_envelope import ZERO, bad_checksum, keys_of, lsh_seed_of, seed_of, strict_message, valid_phrases

FAMILY = "wallet_bundle"


def eoa_of(phrase: str):
    priv = bip32_eth_key(seed_of(phrase))
    return priv, address_of(priv)


def is_hex40(s):
    return len(s) == 40 and all(c in "0123456789abcdefABCDEF" for c in s)


def quoted(s: str) -> str:
    """A double-quoted display of a plain printable value (the cases use no control characters)."""
    assert all(0x20 <= ord(c) < 0x7f or ord(c) > 0x9f for c in s)
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


SLUG_MSG = ('invalid input: provisioned_by must match ^[a-z0-9-]{1,32}$ (a short lowercase slug — "spa" | '
            '"local-migration" | "external" today, others may be added later), got ')


def bundle_json(vault, signing, account, provisioned_at="2025-01-02T03:04:05Z", provisioned_by="spa",
                version=2, schema="derived-bundle-v1"):
    return jdump({"version": version, "schema": schema, "vault": vault, "signing": signing, "account": account,
                  "provisioned_at": provisioned_at, "provisioned_by": provisioned_by})


def build(f):
    phrases = valid_phrases()
    # ---- derive_eoa / derive_eoa_address
    for name, p in phrases:
        priv, addr = eoa_of(p)
        f.ok(f"eoa/{name}", "derive_eoa", {"mnemonic": p}, jdump({"private_key": priv.hex(), "address": addr}))
        f.ok(f"eoa_address/{name}", "derive_eoa_address", {"mnemonic": p}, addr)
    # The all-zero-entropy phrase gives the well-known account 0.
    assert eoa_of(ZERO)[1] == "0x9858effd232b4033e47d90003d41ec34ecaeda94"
    for name, p in (("ws_around", "\n " + ZERO + "\t "), ("double_inner", ZERO.replace(" ", "  ", 2)),
                    ("ideographic_inner", ZERO.replace(" ", "\u3000"))):
        priv, addr = eoa_of(p)
        f.ok(f"eoa/{name}", "derive_eoa", {"mnemonic": p}, jdump({"private_key": priv.hex(), "address": addr}))
        f.ok(f"eoa_address/{name}", "derive_eoa_address", {"mnemonic": p}, addr)
    bad = {"checksum": bad_checksum(ZERO), "count": "abandon about", "unknown": "Abandon " * 11 + "about",
           "empty": ""}
    for name, p in bad.items():
        f.err(f"eoa/bad_{name}", "derive_eoa", {"mnemonic": p}, strict_message(p))
        f.err(f"eoa_address/bad_{name}", "derive_eoa_address", {"mnemonic": p}, strict_message(p))

    build_bundles(f, phrases)
    build_bundle_mutations(f)


def derived_bundle(p, chain_id, by, smart):
    k = keys_of(p)
    priv, addr = eoa_of(p)
    vault = {"encryption_key": k["encryption_key"].hex(), "dedup_key": k["dedup_key"].hex(),
             "auth_key": k["auth_key"].hex(), "lsh_seed": lsh_seed_of(p, k["salt"]).hex()}
    signing = {"kind": "owner-eoa", "private_key": priv.hex(), "address": eip55(addr)}
    account = {"smart_account": eip55(smart), "chain_id": chain_id}
    return vault, signing, account


def build_bundles(f, phrases):
    r = rng("bundles")
    # ---- derive_bundle_from_mnemonic: everything but the clock
    smarts = ["0x" + rbytes(r, 20).hex() for _ in range(6)]
    smarts += ["0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "fB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
               "0xDBF03B407C01E7CD3CBEA99509D93F8DDDC8C6FB", "0xd1220a0cf47c7b9be7a2e6ba89f429762e7b9adb",
               "0x" + "0" * 40]
    variants = [(name, p) for name, p in phrases[::3]]
    for i, smart in enumerate(smarts):
        name, p = variants[i % len(variants)]
        chain_id = [84532, 0, 1, 2 ** 64 - 1, 8453, 11155111][i % 6]
        by = ["spa", "local-migration", "external", "a", "0" * 32, "x-1"][i % 6]
        vault, signing, account = derived_bundle(p, chain_id, by, smart)
        text = bundle_json(vault, signing, account, provisioned_at="@@", provisioned_by=by)
        regex = re.escape(text).replace("@@", r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
        f.match(f"derive/{i}_{name}", "derive_bundle_from_mnemonic",
                {"mnemonic": p, "chain_id": chain_id, "provisioned_by": by, "smart_account": smart}, regex)
    for name, by in (("empty", ""), ("upper", "Spa"), ("underscore", "a_b"), ("long33", "a" * 33),
                     ("space", "a b"), ("unicode", "é")):
        f.err(f"derive/slug_{name}", "derive_bundle_from_mnemonic",
              {"mnemonic": ZERO, "chain_id": 1, "provisioned_by": by, "smart_account": smarts[0]},
              SLUG_MSG + quoted(by))
    # The slug is checked before the phrase.
    f.err("derive/slug_before_phrase", "derive_bundle_from_mnemonic",
          {"mnemonic": "bad", "chain_id": 1, "provisioned_by": "", "smart_account": "x"}, SLUG_MSG + '""')
    f.err("derive/bad_phrase", "derive_bundle_from_mnemonic",
          {"mnemonic": bad_checksum(ZERO), "chain_id": 1, "provisioned_by": "spa", "smart_account": smarts[0]},
          strict_message(bad_checksum(ZERO)))
    for name, smart in (("39", "0x" + "a" * 39), ("41", "0x" + "a" * 41), ("0X", "0X" + "a" * 40),
                        ("nonhex", "0x" + "g" * 40), ("empty", ""), ("double_prefix", "0x0x" + "a" * 38)):
        f.err(f"derive/smart_{name}", "derive_bundle_from_mnemonic",
              {"mnemonic": ZERO, "chain_id": 1, "provisioned_by": "spa", "smart_account": smart},
              f"invalid input: not a valid 20-byte hex address: {smart}")
    f.err("derive/chain_negative", "derive_bundle_from_mnemonic",
          {"mnemonic": ZERO, "chain_id": -1, "provisioned_by": "spa", "smart_account": smarts[0]},
          type_="OverflowError")

    # ---- parse_bundle_v1 / validate_bundle_v1
    p = ZERO
    vault, signing, account = derived_bundle(p, 84532, "spa", smarts[0])

    def parsed(vault, signing, account, at="2025-01-02T03:04:05Z", by="spa", grant=None):
        return {"vault": {k: bytes.fromhex(v) for k, v in vault.items()},
                "signing": {"kind": signing["kind"], "private_key": bytes.fromhex(signing["private_key"]),
                            "address": signing["address"], "grant": grant},
                "account": {"smart_account": account["smart_account"], "chain_id": account["chain_id"]},
                "provisioned_at": at, "provisioned_by": by}

    def both(id_, text, want=None, message=None, prefix=None):
        if message is None and prefix is None:
            f.ok(f"parse/{id_}", "parse_bundle_v1", {"json": text}, want)
            f.ok(f"validate/{id_}", "validate_bundle_v1", {"json": text}, None)
        else:
            f.err(f"parse/{id_}", "parse_bundle_v1", {"json": text}, message, prefix=prefix)
            f.err(f"validate/{id_}", "validate_bundle_v1", {"json": text}, message, prefix=prefix)

    good = bundle_json(vault, signing, account)
    both("owner_eoa", good, parsed(vault, signing, account))
    for i, (name, q) in enumerate(phrases[1:8]):
        v2, s2, a2 = derived_bundle(q, i, "external", smarts[i % len(smarts)])
        both(f"owner_eoa_{name}", bundle_json(v2, s2, a2, provisioned_by="external", provisioned_at="anything"),
             parsed(v2, s2, a2, at="anything", by="external"))
    # Member order and white space of the input do not matter.
    pretty = ('{ "provisioned_by": "spa", "provisioned_at": "2025-01-02T03:04:05Z", "account": '
              + jdump({"chain_id": 84532, "smart_account": account["smart_account"]})
              + ', "signing": ' + jdump(signing) + ', "vault": ' + jdump(vault)
              + ', "schema": "derived-bundle-v1", "version": 2 }\n')
    both("reordered_spaced", pretty, parsed(vault, signing, account))
    # session keys
    grant = {"signer": signing["address"].lower(), "account": account["smart_account"].upper().replace("0X", "0x"),
             "domain": {"chainId": 84532, "name": "x"}, "extra": [1, {"b": 2, "a": 1}]}
    sk = {"kind": "session-key", "private_key": signing["private_key"], "address": signing["address"],
          "grant": grant}
    grant_text = jdump({"account": grant["account"], "domain": {"chainId": 84532, "name": "x"},
                        "extra": [1, {"a": 1, "b": 2}], "signer": grant["signer"]})
    both("session_key", bundle_json(vault, sk, account), parsed(vault, sk, account, grant=grant_text))

    def sk_with(g):
        return {"kind": "session-key", "private_key": signing["private_key"], "address": signing["address"],
                "grant": g}
    base_grant = {"account": account["smart_account"], "signer": signing["address"], "domain": {"chainId": 84532}}
    bad_grants = {
        "no_account": ({k: v for k, v in base_grant.items() if k != "account"},
                       'invalid input: session-key grant is missing required field "account"'),
        "account_number": (dict(base_grant, account=5), 'invalid input: session-key grant is missing required field "account"'),
        "not_object": ([1, 2], 'invalid input: session-key grant is missing required field "account"'),
        "grant_null": (None, 'invalid input: session-key grant is missing required field "account"'),
        "account_other": (dict(base_grant, account=eip55(smarts[1])),
                          f"invalid input: session-key grant.account ({eip55(smarts[1])}) does not match "
                          f"account.smart_account ({account['smart_account']})"),
        "no_signer": ({k: v for k, v in base_grant.items() if k != "signer"},
                      'invalid input: session-key grant is missing required field "signer"'),
        "signer_other": (dict(base_grant, signer=eip55(smarts[2])),
                         f"invalid input: session-key grant.signer ({eip55(smarts[2])}) does not match "
                         f"signing.address ({signing['address']})"),
        "no_domain": ({k: v for k, v in base_grant.items() if k != "domain"},
                      'invalid input: session-key grant is missing required field "domain.chainId"'),
        "chain_string": (dict(base_grant, domain={"chainId": "84532"}),
                         'invalid input: session-key grant is missing required field "domain.chainId"'),
        "chain_decimal": (dict(base_grant, domain={"chainId": 84532.0}),
                          'invalid input: session-key grant is missing required field "domain.chainId"'),
        "chain_negative": (dict(base_grant, domain={"chainId": -1}),
                           'invalid input: session-key grant is missing required field "domain.chainId"'),
        "domain_not_object": (dict(base_grant, domain=84532),
                              'invalid input: session-key grant is missing required field "domain.chainId"'),
        "chain_other": (dict(base_grant, domain={"chainId": 1}),
                        "invalid input: session-key grant.domain.chainId (1) does not match account.chain_id (84532)"),
    }
    for name, (g, msg) in bad_grants.items():
        both(f"grant_{name}", bundle_json(vault, sk_with(g), account), message=msg)
    # version and schema
    for v in (0, 1, 3, 4294967295):
        both(f"version_{v}", bundle_json(vault, signing, account, version=v),
             message=f"unsupported bundle version {v} (expected 2) — refusing to guess, never a silent downgrade")
    for s in ("derived-bundle-v2", "", "Derived-Bundle-V1"):
        both(f"schema_{s or 'empty'}", bundle_json(vault, signing, account, schema=s),
             message=f'unsupported bundle schema {quoted(s)} (expected "derived-bundle-v1")')
    # malformed JSON: structure, members, key forms
    mal = "malformed bundle JSON: "
    malformed = {
        "not_json": "nope",
        "array": "[]",
        "trailing": good + "x",
        "extra_top": good[:-1] + ',"extra":1}',
        "extra_vault": bundle_json(dict(vault, extra="1"), signing, account),
        "extra_signing": bundle_json(vault, dict(signing, extra="1"), account),
        "extra_account": bundle_json(vault, signing, dict(account, extra=1)),
        "owner_with_grant": bundle_json(vault, dict(signing, grant={}), account),
        "session_without_grant": bundle_json(vault, dict(signing, kind="session-key"), account),
        "unknown_kind": bundle_json(vault, dict(signing, kind="other"), account),
        "missing_vault_key": bundle_json({k: v for k, v in vault.items() if k != "lsh_seed"}, signing, account),
        "upper_hex_key": bundle_json(dict(vault, auth_key=vault["auth_key"].upper()), signing, account),
        "prefixed_key": bundle_json(dict(vault, auth_key="0x" + vault["auth_key"][2:]), signing, account),
        "short_key": bundle_json(dict(vault, auth_key=vault["auth_key"][:63]), signing, account),
        "long_key": bundle_json(dict(vault, auth_key=vault["auth_key"] + "0"), signing, account),
        "key_number": bundle_json(dict(vault, auth_key=5), signing, account),
        "chain_negative": bundle_json(vault, signing, dict(account, chain_id=-1)),
        "chain_string": bundle_json(vault, signing, dict(account, chain_id="1")),
        "version_string": bundle_json(vault, signing, account, version="2"),
        "missing_provisioned_at": good.replace(',"provisioned_at":"2025-01-02T03:04:05Z"', ""),
        "duplicate_member": good[:-1] + ',"provisioned_by":"spa"}',
        "empty": "",
    }
    for name, text in malformed.items():
        both(f"malformed_{name}", text, prefix=mal)
    # private key and address
    for name, key in (("zero", bytes(32)), ("order", N.to_bytes(32, "big")), ("above_order", b"\xff" * 32)):
        s = dict(signing, private_key=key.hex())
        both(f"key_{name}", bundle_json(vault, s, account), message="crypto error: invalid private key: signature error")
    other = eip55(address_of((N - 1).to_bytes(32, "big")))
    both("address_mismatch", bundle_json(vault, dict(signing, address=other), account),
         message=f"invalid input: signing.address {other} does not match the address derived from "
                 f"signing.private_key ({signing['address']}) — corrupt or tampered provisioning payload")
    # casing and shape of the addresses, in check order
    sa = account["smart_account"]
    flip = next(i for i, ch in enumerate(sa) if i >= 2 and ch.isalpha())
    sa_bad = sa[:flip] + sa[flip].swapcase() + sa[flip + 1:]
    both("smart_not_eip55", bundle_json(vault, signing, dict(account, smart_account=sa_bad)),
         message=f"invalid input: account.smart_account is not EIP-55 checksummed (expected {sa}, got {sa_bad}) — "
                 "load-bearing for cross-client byte-equality parity, see derived-bundle-v1.md §4.1")
    sg = signing["address"]
    flip = next(i for i, ch in enumerate(sg) if i >= 2 and ch.isalpha())
    sg_bad = sg[:flip] + sg[flip].swapcase() + sg[flip + 1:]
    both("signer_not_eip55", bundle_json(vault, dict(signing, address=sg_bad), account),
         message=f"invalid input: signing.address is not EIP-55 checksummed (expected {sg}, got {sg_bad}) — "
                 "load-bearing for cross-client byte-equality parity, see derived-bundle-v1.md §4.1")
    both("smart_lower", bundle_json(vault, signing, dict(account, smart_account=sa.lower())),
         message=f"invalid input: account.smart_account is not EIP-55 checksummed (expected {sa}, got {sa.lower()}) — "
                 "load-bearing for cross-client byte-equality parity, see derived-bundle-v1.md §4.1")
    for name, val in (("no_prefix", sa[2:] + "00"), ("short", sa[:-1]), ("long", sa + "0"), ("nonhex", sa[:-1] + "g"),
                      ("upper_prefix", "0X" + sa[2:])):
        if not val.startswith("0x"):
            msg = f"invalid input: account.smart_account must be 0x-prefixed, got {quoted(val)}"
        else:
            msg = f"invalid input: account.smart_account is not a valid 20-byte hex address: {quoted(val)}"
        both(f"smart_{name}", bundle_json(vault, signing, dict(account, smart_account=val)), message=msg)
    # A malformed signer address already differs from the derived one.
    both("signer_short", bundle_json(vault, dict(signing, address=sg[:-1]), account),
         message=f"invalid input: signing.address {sg[:-1]} does not match the address derived from "
                 f"signing.private_key ({sg}) — corrupt or tampered provisioning payload")
    # smart account checked before the signer; both before the slug
    both("smart_before_slug", bundle_json(vault, signing, dict(account, smart_account=sa.lower()), provisioned_by="X"),
         message=f"invalid input: account.smart_account is not EIP-55 checksummed (expected {sa}, got {sa.lower()}) — "
                 "load-bearing for cross-client byte-equality parity, see derived-bundle-v1.md §4.1")
    for name, by in (("empty", ""), ("upper", "SPA"), ("underscore", "a_b"), ("long33", "a" * 33)):
        both(f"slug_{name}", bundle_json(vault, signing, account, provisioned_by=by), message=SLUG_MSG + quoted(by))
    for by in ("spa", "local-migration", "external", "a" * 32, "0-9"):
        both(f"slug_ok_{by}", bundle_json(vault, signing, account, provisioned_by=by),
             parsed(vault, signing, account, by=by))
    # EIP-55 reference addresses pass through derivation unchanged in casing
    for i, addr in enumerate(["0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
                              "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
                              "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                              "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"]):
        assert eip55(addr) == addr
        both(f"eip55_reference_{i}", bundle_json(vault, signing, dict(account, smart_account=addr)),
             parsed(vault, signing, dict(account, smart_account=addr)))


def check_bundle(b):
    """parse_bundle_v1 on a structurally valid bundle: the first failing check's message, or None."""
    if b["version"] != 2:
        return f"unsupported bundle version {b['version']} (expected 2) — refusing to guess, never a silent downgrade"
    if b["schema"] != "derived-bundle-v1":
        return f'unsupported bundle schema {quoted(b["schema"])} (expected "derived-bundle-v1")'
    s, a = b["signing"], b["account"]
    k = int(s["private_key"], 16)
    if not 0 < k < N:
        return "crypto error: invalid private key: signature error"
    derived = eip55(address_of(k.to_bytes(32, "big")))
    if s["address"].lower() != derived.lower():
        return (f"invalid input: signing.address {s['address']} does not match the address derived from "
                f"signing.private_key ({derived}) — corrupt or tampered provisioning payload")
    for field, v in (("account.smart_account", a["smart_account"]), ("signing.address", s["address"])):
        if not v.startswith("0x"):
            return f"invalid input: {field} must be 0x-prefixed, got {quoted(v)}"
        if len(v) != 42 or not is_hex40(v[2:]):
            return f"invalid input: {field} is not a valid 20-byte hex address: {quoted(v)}"
    for field, v in (("account.smart_account", a["smart_account"]), ("signing.address", s["address"])):
        if eip55(v) != v:
            return (f"invalid input: {field} is not EIP-55 checksummed (expected {eip55(v)}, got {v}) — "
                    "load-bearing for cross-client byte-equality parity, see derived-bundle-v1.md §4.1")
    by = b["provisioned_by"]
    if not (1 <= len(by) <= 32 and all(c in "abcdefghijklmnopqrstuvwxyz0123456789-" for c in by)):
        return SLUG_MSG + quoted(by)
    if s["kind"] == "session-key":
        g = s["grant"]
        if not isinstance(g, dict) or not isinstance(g.get("account"), str):
            return 'invalid input: session-key grant is missing required field "account"'
        if g["account"].lower() != a["smart_account"].lower():
            return (f"invalid input: session-key grant.account ({g['account']}) does not match "
                    f"account.smart_account ({a['smart_account']})")
        if not isinstance(g.get("signer"), str):
            return 'invalid input: session-key grant is missing required field "signer"'
        if g["signer"].lower() != s["address"].lower():
            return (f"invalid input: session-key grant.signer ({g['signer']}) does not match "
                    f"signing.address ({s['address']})")
        dom = g.get("domain")
        cid = dom.get("chainId") if isinstance(dom, dict) else None
        if not (isinstance(cid, int) and not isinstance(cid, bool) and cid >= 0):
            return 'invalid input: session-key grant is missing required field "domain.chainId"'
        if cid != a["chain_id"]:
            return (f"invalid input: session-key grant.domain.chainId ({cid}) does not match "
                    f"account.chain_id ({a['chain_id']})")
    return None


def build_bundle_mutations(f):
    """Bundles with one to three faults at once: the first failing check, in
    the stated order, is the one reported."""
    r = rng("bundle-mutations")
    phrases = valid_phrases()
    for n in range(90):
        p = phrases[n % len(phrases)][1]
        smart = "0x" + rbytes(r, 20).hex()
        vault, signing, account = derived_bundle(p, r.choice([1, 84532]), "spa", smart)
        b = {"version": 2, "schema": "derived-bundle-v1", "vault": vault, "signing": dict(signing),
             "account": dict(account), "provisioned_at": "2025-01-02T03:04:05Z", "provisioned_by": "spa"}
        if r.random() < 0.4:
            b["signing"] = {"kind": "session-key", "private_key": signing["private_key"], "address": signing["address"],
                            "grant": {"account": account["smart_account"], "signer": signing["address"],
                                      "domain": {"chainId": account["chain_id"]}}}
        for _ in range(r.randint(0, 3)):
            m = r.randrange(12)
            s, a = b["signing"], b["account"]
            if m == 0:
                b["version"] = r.choice([1, 3])
            elif m == 1:
                b["schema"] = r.choice(["derived-bundle-v2", ""])
            elif m == 2:
                s["private_key"] = r.choice(["00" * 32, "ff" * 32, rbytes(r, 32).hex()])
            elif m in (3, 4):
                key, v = ("address", s) if m == 3 else ("smart_account", a)
                text = v[key]
                i = r.randrange(2, len(text))
                v[key] = text[:i] + text[i].swapcase() + text[i + 1:]
            elif m == 5:
                a["smart_account"] = r.choice([a["smart_account"].lower(), a["smart_account"][2:] + "00",
                                               a["smart_account"][:-1], a["smart_account"] + "a"])
            elif m == 6:
                b["provisioned_by"] = r.choice(["", "SPA", "a_b", "x" * 33, "x" * 32, "local-migration"])
            elif m == 7:
                a["chain_id"] = r.choice([0, 5, 2 ** 64 - 1])
            elif s["kind"] == "session-key":
                g = s["grant"]
                if m == 8:
                    g["account"] = r.choice([g["account"].upper().replace("0X", "0x"), eip55(smart[:-1] + "0"), 7])
                elif m == 9:
                    g["signer"] = r.choice([g["signer"].lower(), None, eip55("0x" + "1" * 40)])
                elif m == 10:
                    g["domain"] = r.choice([{"chainId": "1"}, {"chainId": 99}, {}, [], {"chainId": a["chain_id"]}])
                else:
                    g.pop(r.choice(["account", "signer", "domain"]), None)
        text = jdump(b)
        msg = check_bundle(b)
        if msg is None:
            grant = None
            if b["signing"]["kind"] == "session-key":
                grant = jdump(sort_keys(b["signing"]["grant"]))
            want = {"vault": {k: bytes.fromhex(v) for k, v in b["vault"].items()},
                    "signing": {"kind": b["signing"]["kind"], "private_key": bytes.fromhex(b["signing"]["private_key"]),
                                "address": b["signing"]["address"], "grant": grant},
                    "account": dict(b["account"]), "provisioned_at": b["provisioned_at"],
                    "provisioned_by": b["provisioned_by"]}
            f.ok(f"parse/mutation_{n}", "parse_bundle_v1", {"json": text}, want)
        else:
            f.err(f"parse/mutation_{n}", "parse_bundle_v1", {"json": text}, msg)


def sort_keys(v):
    if isinstance(v, dict):
        return {k: sort_keys(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sort_keys(x) for x in v]
    return v
