"""Reads LeakSanitizer reports and fails when a leaked block was allocated
through kelvane_core (a frame of the module in its allocation stack).
Leaks with no such frame belong to the interpreter or a test oracle and are
only counted.

    python tests/lsan_report.py build/lsan/report.*"""
import re
import sys

LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte", re.M)


def records(text):
    starts = [m.start() for m in LEAK.finditer(text)] + [len(text)]
    for a, b in zip(starts, starts[1:]):
        yield text[a:b]


def main(paths):
    ours, others, other_bytes = [], 0, 0
    for path in paths:
        try:
            text = open(path, errors="replace").read()
        except FileNotFoundError:
            continue
        for rec in records(text):
            size = int(LEAK.match(rec).group(2))
            if "kelvane_core" in rec or "/src/" in rec and "kelvane" in rec:
                ours.append(rec)
            else:
                others += 1
                other_bytes += size
    print(f"LeakSanitizer: {len(ours)} leak(s) through kelvane_core; "
          f"{others} record(s), {other_bytes} bytes, owned by the interpreter or test oracles")
    for rec in ours:
        print(rec)
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
