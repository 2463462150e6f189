"""One LshHasher shared by many Python threads gives the results of serial
use, while other threads make calls that fail."""
import random
import sys
import threading

import pytest

import kelvane_core as kc

THREADS = 8


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so calls interleave.
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(work):
    errors = []
    barrier = threading.Barrier(THREADS)

    def body(i):
        try:
            barrier.wait()
            work(i)
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


@pytest.mark.parametrize("dims,n_tables,n_bits", [(64, 20, 32), (640, 12, 64), (3, 1, 1)])
def test_shared_hasher_gives_serial_results(fast_switching, dims, n_tables, n_bits):
    hasher = kc.LshHasher(bytes(range(32)), dims, n_tables, n_bits)
    rng = random.Random(dims)
    embeddings = [[rng.uniform(-1, 1) for _ in range(dims)] for _ in range(40)]
    serial = [hasher.hash(e) for e in embeddings]
    results = [None] * THREADS

    def work(i):
        order = list(range(len(embeddings)))
        random.Random(i).shuffle(order)
        got = {}
        for _ in range(3):
            for k in order:
                got.setdefault(k, []).append(hasher.hash(embeddings[k]))
                # Errors on the same instance in between change nothing.
                with pytest.raises(ValueError):
                    hasher.hash(embeddings[k][:-1])
        results[i] = got

    run_threads(work)
    for got in results:
        for k, hashes in got.items():
            assert all(h == serial[k] for h in hashes)
    assert (hasher.dimensions, hasher.tables, hasher.bits) == (dims, n_tables, n_bits)


def test_threads_mixing_failing_calls_with_good_ones(fast_switching):
    hasher = kc.LshHasher(bytes(range(32)), 4, 5, 16)
    key = bytes(range(32))
    expected = {
        "trapdoors": kc.generate_search_trapdoors("tea with milk", [0.5, -0.5, 0.25, 1.0], hasher),
        "normalize": kc.normalize_text("  Tea\u00a0WITH milk "),
        "decrypt": "secret",
    }
    blob = kc.encrypt("secret", key)

    def work(i):
        for _ in range(50):
            assert kc.generate_search_trapdoors("tea with milk", [0.5, -0.5, 0.25, 1.0], hasher) \
                == expected["trapdoors"]
            with pytest.raises(ValueError):
                kc.generate_search_trapdoors("tea", [0.5], hasher)
            assert kc.normalize_text("  Tea\u00a0WITH milk ") == expected["normalize"]
            with pytest.raises(ValueError):
                kc.decrypt(blob, bytes(32))
            assert kc.decrypt(blob, key) == expected["decrypt"]
            with pytest.raises(TypeError):
                kc.LshHasher("seed", 4)

    run_threads(work)
