"""Repeated calls keep the heap flat: after warm-up, each of three windows of
a hundred more calls of every function on its succeeding and failing paths
must leave the C heap as it was, give or take a small slack (a leak grows
in every window). tests/resources.py runs the same loop 10^5 times."""
import pytest

from resources import measure
from samples import public_functions

FUNCTIONS = public_functions()
COUNT = 300
# A leak of one small block per call would show as COUNT / 3 x 16 bytes or more.
SLACK = 1024


@pytest.mark.parametrize("name,func,params", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_heap_is_flat_after_warm_up(name, func, params):
    heap, _, paths, objects = measure(func, params, COUNT, warmup=30)
    assert heap <= SLACK, f"{name}: heap grew by {heap} bytes over {COUNT} x {paths} calls"
    assert objects <= 2, f"{name}: {objects} more Python objects after {COUNT} x {paths} calls"
