"""Shared timing helpers for the benchmarks: medians over repeats, ratios
against a baseline measured in the same run."""
import os
import statistics
import time

# NumPy's BLAS threads spin between calls and steal the core being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def _calls_per_sample(fn, min_time):
    """How many calls of fn make a sample of at least min_time seconds."""
    number = 1
    while True:
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        if time.perf_counter_ns() - start >= min_time * 1e9 or number >= 1 << 20:
            return number
        number *= 2


def _sample_ns(fn, number):
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / number


def median_ns(fn, *, repeat=15, number=None, min_time=0.02):
    """Median time of one call of fn, in nanoseconds."""
    if number is None:
        number = _calls_per_sample(fn, min_time)
    return statistics.median(_sample_ns(fn, number) for _ in range(repeat))


def paired_median_ns(fn, baseline, *, repeat=15, min_time=0.02):
    """Median times of one call of fn and of baseline, in nanoseconds, their
    samples taken in turn so that a change in the machine's load during the
    run weighs on both alike (a target's ratio is then not decided by which
    of the two ran while the machine was busier). Pass each side as a bare
    call of its function (functools.partial): a lambda's own frame weighs
    several percent of a sub-microsecond call and nothing of its baseline's."""
    n_fn, n_base = _calls_per_sample(fn, min_time), _calls_per_sample(baseline, min_time)
    ours, theirs = [], []
    for _ in range(repeat):
        ours.append(_sample_ns(fn, n_fn))
        theirs.append(_sample_ns(baseline, n_base))
    return statistics.median(ours), statistics.median(theirs)


def fmt_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def report(title, rows):
    """rows: (name, module_ns, baseline_name, baseline_ns). Prints a table
    with module/baseline ratios (below 1 means the module is faster)."""
    print(f"\n{title}")
    print(f"  {'case':38} {'module':>10} {'baseline':>10} {'ratio':>8}  baseline")
    for name, ours, base_name, base in rows:
        print(f"  {name:38} {fmt_ns(ours):>10} {fmt_ns(base):>10} {ours / base:>7.3f}x  {base_name}")


def report_targets(rows, targets):
    """targets: case name -> the speed-up it aims at. Prints each case's
    speed-up (baseline time over module time) against its aim."""
    print("\n  targets:")
    for name, ours, _, base in rows:
        if name in targets:
            speedup, aim = base / ours, targets[name]
            print(f"    {name}: {speedup:.1f}x (>= {aim}x) {'met' if speedup >= aim else 'not met'}")
