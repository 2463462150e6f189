"""What the installed distribution tells about itself."""
import importlib.metadata
import re
from pathlib import Path

import kelvane_core as kc

ROOT = Path(__file__).resolve().parent.parent


def test_version_comes_from_the_distribution_metadata():
    declared = re.search(r'(?m)^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text()).group(1)
    assert importlib.metadata.version("kelvane_core") == declared
    # The module itself keeps no version attribute.
    assert not hasattr(kc, "__version__")


def test_distribution_lists_the_module_and_its_stubs():
    files = {str(f) for f in importlib.metadata.files("kelvane_core") or []}
    assert any(re.fullmatch(r"kelvane_core\.cpython-[^/]+\.so", f) for f in files), files
    assert {"kelvane_core.pyi", "kelvane_core-stubs/__init__.pyi"} <= files
