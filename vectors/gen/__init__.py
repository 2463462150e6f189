"""The generator modules of the conformance vectors.

The plain-Python oracles that the tests also use live once, in
tests/*_reference.py; that folder joins the import path here (at its end, so
it shadows nothing) for every generator module to import them by name."""
import os
import sys

_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests")
if _TESTS not in sys.path:
    sys.path.append(_TESTS)
