"""Rebuilds the conformance vector files from independent oracles.

    python vectors/generate.py            # every family
    python vectors/generate.py claims_pins  # only the named families
    python vectors/generate.py --out DIR    # write elsewhere (to compare)

Each module of vectors/gen/ with a FAMILY name and a build(family) function
writes vectors/<FAMILY>.json. A new family is one more module there. This
script never imports kelvane_core: expected values come from hashlib, hmac,
PyNaCl, pycryptodomex, coincurve, ecdsa, eth-abi, mnemonic, numpy, regex and
plain-Python references written from the rules (those the tests share are
imported from tests/*_reference.py).
"""
import importlib
import os
import pkgutil
import sys

os.environ.setdefault("PYCRYPTODOME_DISABLE_DEEPBIND", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from gen import common  # noqa: E402


def families():
    import gen
    for info in sorted(pkgutil.iter_modules(gen.__path__), key=lambda m: m.name):
        mod = importlib.import_module(f"gen.{info.name}")
        if hasattr(mod, "FAMILY") and hasattr(mod, "build"):
            yield mod


def main(argv):
    out_dir = HERE
    if "--out" in argv:
        i = argv.index("--out")
        out_dir = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    wanted = set(argv)
    for mod in families():
        if wanted and mod.FAMILY not in wanted:
            continue
        fam = common.Family(mod.FAMILY)
        mod.build(fam)
        path = os.path.join(out_dir, f"{mod.FAMILY}.json")
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.write(fam.dump())
        print(f"{mod.FAMILY}: {len(fam.cases)} cases")
    if "kelvane_core" in sys.modules:
        raise SystemExit("the generator must not import kelvane_core")


if __name__ == "__main__":
    main(sys.argv[1:])
