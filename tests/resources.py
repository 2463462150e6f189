"""Memory under repetition: every public function (and LshHasher.hash) is
called on a succeeding path and on failing paths, over and over; the C
heap in use (glibc's mallinfo2, which sees every allocation the library and
the bindings make), the interpreter's allocated blocks (a Python object
leaked by a missing reference release) and the resident set must stay flat
after warm-up.

    python tests/resources.py [--count 100000]     (run from tests/)

prints one line per function: calls per path, heap and RSS growth after
warm-up. test_resources.py runs the same loop with a small count."""
import argparse
import ctypes
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from samples import public_functions, sample  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def heap_in_use():
    """Bytes handed out by malloc and not yet freed (mmapped blocks included)."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def failing_arguments(params):
    """Argument lists that fail: at conversion, and inside the library."""
    yield [None] * len(params)
    broken = []
    for p in params:
        good = sample(p)
        if isinstance(good, str):
            broken.append("{\"" + good[:3])
        elif isinstance(good, bytes):
            broken.append(good[:-1] if good else b"\x00")
        elif isinstance(good, list):
            broken.append([0.5] * 3 if good and not isinstance(good[0], (str, bytes)) else [b"x"] * 31)
        else:
            broken.append(good)
    yield broken


def paths(func, params):
    """The calls to repeat: the well-formed one and the failing ones."""
    out = [lambda: func(*[sample(p) for p in params])]
    for args in failing_arguments(params):
        out.append(lambda args=args: func(*args))
    return out


def call(path):
    try:
        path()
    except Exception:
        pass


def measure(func, params, count, warmup, windows=3):
    """Heap growth after warm-up: the smallest growth of `windows` equal runs
    of `count` / `windows` rounds (a leak grows in every one; a cache that
    fills once does not), the resident-set growth over all of them, and
    the number of paths."""
    calls = paths(func, params)
    for _ in range(warmup):
        for c in calls:
            call(c)
    gc.collect()
    rss0 = rss()
    growth, objects = [], []
    for _ in range(windows):
        heap0, blocks0 = heap_in_use(), sys.getallocatedblocks()
        for _ in range(max(1, count // windows)):
            for c in calls:
                call(c)
        gc.collect()
        growth.append(heap_in_use() - heap0)
        objects.append(sys.getallocatedblocks() - blocks0)
    return min(growth), rss() - rss0, len(calls), min(objects)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--only", help="substring of the function names to run")
    parser.add_argument("--slow-count", type=int,
                        help="rounds for functions whose good call takes over a millisecond (the phrase derivations)")
    args = parser.parse_args()
    rss_start = rss()
    worst = 0
    for name, func, params in public_functions():
        if args.only and args.only not in name:
            continue
        started = time.perf_counter()
        call(paths(func, params)[0])
        slow = time.perf_counter() - started > 1e-3
        count = args.slow_count if slow and args.slow_count else args.count
        started = time.perf_counter()
        heap, grown, n, blocks = measure(func, params, count, args.warmup)
        worst = max(worst, heap)
        print(f"{name:38s} {n} paths x {count:>7}  heap {heap:+9d} B  objects {blocks:+6d}  rss {grown / 1024:+8.0f} KiB  "
              f"{time.perf_counter() - started:7.1f} s", flush=True)
    print(f"resident set: {rss_start / 2**20:.1f} MiB at start, {rss() / 2**20:.1f} MiB at the end; "
          f"largest heap growth of one function after warm-up: {worst} B")


if __name__ == "__main__":
    main()
