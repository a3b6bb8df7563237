"""Threads, nested calls, fork and KeyboardInterrupt."""

import multiprocessing
import signal
import threading
import warnings

import numpy as np
import pytest

import _voxtrel
from fuzzing import Sentinel, assert_module_usable, sphere
from threads import run_together

BOX_MIN = (-1.0, -1.0, -1.0)
BOX_MAX = (1.0, 1.0, 1.0)


def torus(gradients):
    def field(points):
        x, y, z = points.T
        rho = np.maximum(np.sqrt(x * x + y * y), 1e-12)
        q = rho - 0.55
        d = np.maximum(np.sqrt(q * q + z * z), 1e-12)
        values = d - 0.2
        if not gradients:
            return values, None
        return values, np.stack([q * x / (rho * d), q * y / (rho * d), z / d], axis=1)

    return field


# Eight different jobs, so that a mix-up between concurrent calls shows.
JOBS = [
    (sphere((0.1, 0.0, 0.0), 0.5), 2, 5, False),
    (sphere((0.0, 0.2, 0.0), 0.4, gradients=False), 1, 5, True),
    (torus(True), 2, 5, False),
    (torus(False), 2, 5, True),
    (sphere((0.0, 0.0, -0.3), 0.6), 3, 6, True),
    (sphere((0.3, 0.3, 0.3), 0.45, gradients=False), 2, 6, False),
    (torus(True), 2, 6, True),
    (sphere((-0.2, 0.1, 0.0), 0.7), 0, 4, False),
]


def run_job(job):
    field, lo, hi, adaptive = job

    def yielding(points):
        # Give other threads a chance to run between batches.
        threading.Event().wait(0)
        return field(points)

    return _voxtrel.extract_mesh(yielding, BOX_MIN, BOX_MAX, lo, hi, 30.0, 0.0, adaptive)


def test_eight_threads_get_the_sequential_results():
    expected = [run_job(job) for job in JOBS]
    results = [[None] * len(JOBS) for _ in range(2)]

    def worker(k):
        for round_ in range(2):
            results[round_][k] = run_job(JOBS[(k + round_) % len(JOBS)])

    assert run_together(len(JOBS), worker) == []
    for round_ in range(2):
        for k in range(len(JOBS)):
            got = results[round_][k]
            want = expected[(k + round_) % len(JOBS)]
            assert got[0].shape[0] > 0
            assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_one_failing_thread_does_not_disturb_the_others():
    expected = run_job(JOBS[0])
    outcomes = {}

    def failing(points):
        raise Sentinel("thread failure")

    def good(k):
        outcomes[k] = run_job(JOBS[0])

    def bad(k):
        try:
            _voxtrel.extract_mesh(failing, BOX_MIN, BOX_MAX, 2, 5)
        except Sentinel as exc:
            outcomes[k] = exc

    threads = [threading.Thread(target=good if k % 2 else bad, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        if k % 2:
            assert np.array_equal(outcomes[k][0], expected[0]) and np.array_equal(outcomes[k][1], expected[1])
        else:
            assert isinstance(outcomes[k], Sentinel)


def test_a_field_that_calls_the_module_itself():
    inner_expected = _voxtrel.extract_mesh(sphere(), BOX_MIN, BOX_MAX, 1, 3)
    outer_expected = _voxtrel.extract_mesh(sphere(radius=0.6), BOX_MIN, BOX_MAX, 2, 5, 30.0, 0.0, True)
    inner_results = []
    base = sphere(radius=0.6)

    def nested(points):
        inner_results.append(_voxtrel.extract_mesh(sphere(), BOX_MIN, BOX_MAX, 1, 3))
        inner_results.append(_voxtrel.build_octree_uniform(sphere(), BOX_MIN, BOX_MAX, 2))
        return base(points)

    got = _voxtrel.extract_mesh(nested, BOX_MIN, BOX_MAX, 2, 5, 30.0, 0.0, True)
    assert np.array_equal(got[0], outer_expected[0]) and np.array_equal(got[1], outer_expected[1])
    uniform = _voxtrel.build_octree_uniform(sphere(), BOX_MIN, BOX_MAX, 2)
    assert len(inner_results) >= 4
    for k in range(0, len(inner_results), 2):
        assert np.array_equal(inner_results[k][0], inner_expected[0])
        assert np.array_equal(inner_results[k][1], inner_expected[1])
        assert inner_results[k + 1] == uniform


def test_a_nested_call_that_fails_fails_the_outer_call_with_its_exception():
    def failing(points):
        raise Sentinel("inner")

    def nested(points):
        return _voxtrel.extract_mesh(failing, BOX_MIN, BOX_MAX)

    with pytest.raises(Sentinel, match="inner"):
        _voxtrel.extract_mesh(nested, BOX_MIN, BOX_MAX)
    assert_module_usable()


def _child(queue):
    # Runs in a forked child: the worker pool must work after fork.
    results = [run_job(JOBS[k]) for k in (0, 2, 4)]
    queue.put([(v.tobytes(), v.shape, f.tobytes(), f.shape) for v, f in results])


def test_extraction_in_a_forked_child_after_one_in_the_parent():
    expected = [run_job(JOBS[k]) for k in (0, 2, 4)]
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    with warnings.catch_warnings():
        # Python warns that forking a threaded process may deadlock: that is
        # exactly what this test checks does not happen.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = context.Process(target=_child, args=(queue,))
        child.start()
    try:
        got = queue.get(timeout=300)
    finally:
        child.join(timeout=300)
        if child.is_alive():
            child.kill()
            child.join()
    assert child.exitcode == 0
    for (vb, vs, fb, fs), (v, f) in zip(got, expected):
        assert vs == v.shape and fs == f.shape
        assert vb == v.tobytes() and fb == f.tobytes()


@pytest.mark.parametrize("how", ["raise", "signal"])
@pytest.mark.parametrize("adaptive", [False, True])
def test_keyboard_interrupt_inside_the_field_stops_the_call(how, adaptive):
    calls = []
    base = sphere()

    def counting(points):
        calls.append(1)
        return base(points)

    _voxtrel.extract_mesh(counting, BOX_MIN, BOX_MAX, 2, 5, 30.0, 0.0, adaptive)
    total = len(calls)
    for k in sorted({0, total // 2, total - 1}):
        seen = [0]
        raised = []

        def interrupting(points):
            seen[0] += 1
            if seen[0] - 1 == k:
                if how == "raise":
                    raised.append(KeyboardInterrupt())
                    raise raised[0]
                signal.raise_signal(signal.SIGINT)
            return base(points)

        with pytest.raises(KeyboardInterrupt) as info:
            _voxtrel.extract_mesh(interrupting, BOX_MIN, BOX_MAX, 2, 5, 30.0, 0.0, adaptive)
        if raised:
            assert info.value is raised[0]
        assert seen[0] == k + 1
        assert_module_usable()
