"""Memory a single call takes, measured in a fresh interpreter: the growth
of the process's high-water mark (resident, or virtual for reservations
never touched) across the call."""
import os
import subprocess
import sys

import pytest

# The sanitizer's shadow memory and quarantine hide the figures.
plain_memory = pytest.mark.skipif(os.environ.get("KC_SANITIZED") == "1",
                                  reason="the sanitizer's own memory hides the figure")

PROBE = """
import kelvane_core as kc
def mark():
    for line in open("/proc/self/status"):
        if line.startswith({field!r}):
            return int(line.split()[1]) * 1024
{setup}
before = mark()
try:
    result = repr({call})
except Exception as e:
    result = repr(e)
print(result)
print(mark() - before)
"""


def call_growth(setup, call, field="VmHWM:"):
    """Runs the statements `setup`, then evaluates the expression `call`;
    returns the repr of its value (or of the exception it raised) and the
    growth of `field` across it, in bytes."""
    code = PROBE.format(field=field, setup=setup, call=call)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    result, growth = out.rstrip("\n").rsplit("\n", 1)
    return result, int(growth)
