"""Reads LeakSanitizer reports and fails when a leaked block was allocated
through kelvane_core (a frame of the module in its allocation stack).
Leaks with no such frame belong to the interpreter or a test oracle and are
only counted, unless there are so many of them that they must come from
repeated calls: the fast unwinder stops inside the interpreter, so a Python
object the module leaks shows no module frame, but it leaks once per call.

    python tests/lsan_report.py build/lsan/report.*"""
import re
import sys

LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object", re.M)
# The suite makes hundreds of thousands of calls; the interpreter's own
# leftovers at exit number in the tens.
MAX_FOREIGN_OBJECTS = 1000


def records(text):
    starts = [m.start() for m in LEAK.finditer(text)] + [len(text)]
    for a, b in zip(starts, starts[1:]):
        yield text[a:b]


# A report of anything but leaks (the run gives every sanitizer report the
# same exit status) fails the run whoever caused it.
OTHER_ERROR = re.compile(r"ERROR: AddressSanitizer|runtime error:")


def main(paths):
    ours, others, other_bytes, other_objects, errors = [], 0, 0, 0, []
    for path in paths:
        try:
            text = open(path, errors="replace").read()
        except FileNotFoundError:
            continue
        if OTHER_ERROR.search(text):
            errors.append(text)
        for rec in records(text):
            m = LEAK.match(rec)
            size, objects = int(m.group(2)), int(m.group(3))
            if "kelvane_core" in rec or "/src/" in rec and "kelvane" in rec:
                ours.append(rec)
            else:
                others += 1
                other_bytes += size
                other_objects += objects
    print(f"LeakSanitizer: {len(ours)} leak(s) through kelvane_core; "
          f"{others} record(s), {other_objects} object(s), {other_bytes} bytes, owned by the interpreter or test "
          f"oracles")
    for rec in ours:
        print(rec)
    for text in errors:
        print(text)
    return 1 if ours or errors or other_objects > MAX_FOREIGN_OBJECTS else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
