"""Session segmentation: the rule's literals, and the plain-Python reference
of the arithmetic in tools_reference.py (64-bit floats, sums left to right,
one reciprocal) compared on generated streams with thresholds placed on
observed values."""
import math
import random

import pytest

import kelvane_core as kc
from conftest import tie_thresholds
from tools_reference import segment_sessions as reference
from tools_reference import unit

E1, E2 = [1.0, 0.0], [0.0, 1.0]


@pytest.mark.parametrize(
    "timestamps,embeddings,kwargs,expected",
    [
        ([], [], {}, []),
        ([], [[1.0]], {}, []),
        ([5.0], [E1], {}, [[0]]),
        ([None], [[]], {}, [[0]]),
        ([0.0, 1800.0], [E1, E1], {}, [[0, 1]]),
        ([0.0, 1800.5], [E1, E1], {}, [[0], [1]]),
        ([0, 1800], [E1, E1], {}, [[0, 1]]),  # integers are accepted as floats
        ([None, 1e9, None, 0.0], [E1] * 4, {}, [[0, 1, 2, 3]]),  # a missing time never splits by time
        ([0.0, 1e9], [E1, E1], {"gap_seconds": math.inf}, [[0, 1]]),
        ([0.0, 1.0, 2.0], [E1, E1, E2], {}, [[0, 1], [2]]),
        # exactly the threshold stays, just below it splits
        ([0.0, 1.0], [E1, [0.55, 0.0]], {}, [[0, 1]]),
        ([0.0, 1.0], [E1, [0.5499, 0.0]], {}, [[0], [1]]),
        ([None, None], [E1, [0.5499, 0.0]], {}, [[0], [1]]),
        # NaN in the gap or the similarity never splits
        ([0.0, math.nan], [E1, E1], {"gap_seconds": 0.0}, [[0, 1]]),
        ([math.inf, math.inf], [E1, E1], {"gap_seconds": 0.0}, [[0, 1]]),
        ([0.0, 1.0], [E1, [math.nan, 0.0]], {}, [[0, 1]]),
        ([0.0, 1.0], [E1, E1], {"sim_threshold": math.nan}, [[0, 1]]),
        # a zero vector has similarity 0 (and a zero centroid gives 0 to all)
        ([0.0, 1.0], [E1, [0.0, 0.0]], {}, [[0], [1]]),
        ([0.0, 1.0], [[0.0, 0.0], E1], {"sim_threshold": 0.0}, [[0, 1]]),
        # mismatched lengths shorten the dot product; the sum keeps its length
        ([0.0, 1.0, 2.0], [[1.0, 0.0, 0.0], [1.0], [0.0, 0.0, 1.0]], {}, [[0, 1], [2]]),
        ([0.0, 1.0], [[1.0], [1.0, 5.0, 5.0]], {}, [[0, 1]]),
        ([0.0, 1.0], [[], E1], {"sim_threshold": 0.0}, [[0, 1]]),
        ([0.0, 1.0], [[], E1], {}, [[0], [1]]),
        # a sum of norm below 1e-9 is used unscaled, one at 1e-9 is scaled to unit length
        ([0.0, 1.0], [[9.99e-10, 0.0], E1], {}, [[0], [1]]),
        ([0.0, 1.0], [[1e-9, 0.0], E1], {}, [[0, 1]]),
        # embeddings beyond the timestamps are ignored
        ([0.0], [E1, "ignored" and E2, E2], {}, [[0]]),
    ],
)
def test_cases(timestamps, embeddings, kwargs, expected):
    assert kc.segment_sessions(timestamps, embeddings, **kwargs) == expected
    assert reference(timestamps, embeddings, **kwargs) == expected


def test_centroid_is_the_unit_sum_of_the_whole_session():
    # e1, e1, then u at 40 degrees (cos 0.766, joins at threshold 0.75). The
    # session sum (2 + cos 40, sin 40) points 13.1 degrees from e1; a centroid
    # made of "previous centroid + new turn" would point at 20 degrees. The
    # last turn, at 58 degrees, is 44.9 degrees from the first (cos 0.708,
    # splits) but only 38 degrees from the second (cos 0.788, would stay).
    u = [math.cos(math.radians(40)), math.sin(math.radians(40))]
    w = [math.cos(math.radians(58)), math.sin(math.radians(58))]
    direction = unit([2.0 + u[0], u[1]])
    assert 0.70 < direction[0] * w[0] + direction[1] * w[1] < 0.71
    wrong = unit([1.0 + u[0], u[1]])
    assert 0.78 < wrong[0] * w[0] + wrong[1] * w[1] < 0.79
    got = kc.segment_sessions([0, 1, 2, 3], [[1.0, 0.0], [1.0, 0.0], u, w], sim_threshold=0.75)
    assert got == [[0, 1, 2], [3]]


def test_keyword_call_and_defaults():
    got = kc.segment_sessions(embeddings=[E1, E1], timestamps=[0.0, 1800.0])
    assert got == [[0, 1]]
    assert kc.segment_sessions([0.0, 10.0], [E1, E1], 5.0) == [[0], [1]]
    assert kc.segment_sessions([0.0, 10.0], [E1, E2], 50.0, -1.0) == [[0, 1]]


def test_values_keep_64_bits():
    # 1 + 2^-40 is not a 32-bit float: narrowed, the similarity would be exactly 1.
    tiny = 2.0 ** -40
    threshold = 1.0 + tiny / 2
    assert kc.segment_sessions([0, 1], [[1.0], [1.0 + tiny]], sim_threshold=threshold) == [[0, 1]]
    assert kc.segment_sessions([0, 1], [[1.0], [1.0]], sim_threshold=threshold) == [[0], [1]]


@pytest.mark.parametrize(
    "timestamps,embeddings,counts",
    [
        ([0.0], [], (0, 1)),
        ([0.0, 1.0, 2.0], [E1, E1], (2, 3)),
        ([None] * 5, [E1], (1, 5)),
    ],
)
def test_fewer_embeddings_than_timestamps_is_refused(timestamps, embeddings, counts):
    with pytest.raises(ValueError) as err:
        kc.segment_sessions(timestamps, embeddings)
    message = str(err.value)
    assert f"got {counts[0]} embeddings for {counts[1]} timestamps" in message


@pytest.mark.parametrize(
    "call,param",
    [
        (lambda: kc.segment_sessions("0123", []), "timestamps"),
        (lambda: kc.segment_sessions([0.0, "x"], [E1, E1]), "timestamps"),
        (lambda: kc.segment_sessions([0.0], [[1.0, None]]), "embeddings"),
        (lambda: kc.segment_sessions([0.0], ["ab"]), "embeddings"),
        (lambda: kc.segment_sessions([0.0], [E1], "1800"), "gap_seconds"),
        (lambda: kc.segment_sessions([0.0], [E1], 1800.0, None), "sim_threshold"),
    ],
)
def test_argument_types(call, param):
    with pytest.raises(TypeError, match=param):
        call()


def generated_stream(rng, turns, dims):
    topics = [unit([rng.gauss(0, 1) for _ in range(dims)]) for _ in range(6)]
    timestamps, embeddings = [], []
    t = 1.7e9
    topic = topics[0]
    for i in range(turns):
        r = rng.random()
        if r < 0.05:
            timestamps.append(None)
        else:
            t += rng.choice([1800.0, 1800.5, 1799.9999, rng.uniform(0, 3000), rng.uniform(0, 60)])
            timestamps.append(t)
        if rng.random() < 0.15:
            topic = rng.choice(topics)
        noise = rng.choice([0.3, 0.6, 0.9])
        e = unit([x + rng.gauss(0, noise / math.sqrt(dims)) * 3 for x in topic])
        r = rng.random()
        if r < 0.01:
            e = [0.0] * dims
        elif r < 0.02:
            e = e[: rng.randrange(dims)]
        elif r < 0.03:
            e = e + [rng.uniform(-1, 1)]
        elif r < 0.035:
            e[rng.randrange(dims)] = math.nan
        embeddings.append(e)
    return timestamps, embeddings


@pytest.mark.parametrize("seed", range(4))
def test_generated_streams_agree_with_the_reference(seed):
    rng = random.Random(seed)
    timestamps, embeddings = generated_stream(rng, 3000, rng.choice([8, 24, 64]))
    for gap in (1800.0, 1799.9999):
        expected = reference(timestamps, embeddings, gap)
        assert kc.segment_sessions(timestamps, embeddings, gap) == expected
        assert sorted(i for s in expected for i in s) == list(range(len(timestamps)))
        assert 1 < len(expected) < len(timestamps)
    short = (timestamps[:600], embeddings[:600])
    for threshold in tie_thresholds(lambda t, trace: reference(*short, 1800.0, t, trace), (0.3, 0.5, 0.55, 0.7)):
        assert kc.segment_sessions(*short, 1800.0, threshold) == reference(*short, 1800.0, threshold)
