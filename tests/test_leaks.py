"""Repeated calls, successful and failing, leave no memory and no references behind.

Two measures: reference counts of every object handed in or out (exact), and
the process's resident memory after a warm-up (with a tolerance, for what the
C++ side might keep). Each case runs for a fraction of a second.
"""

import gc
import sys
import weakref

import numpy as np
import pytest

import _voxtrel
from fuzzing import Sentinel, assert_module_usable, sphere

BOX_MIN = (-1.0, -1.0, -1.0)
BOX_MAX = (1.0, 1.0, 1.0)


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


class Field:
    """A sphere field that hands out the same result objects every time it can,
    and keeps weak references to every points array it was given."""

    def __init__(self, gradients=True, fail_at=None, result=None):
        self.base = sphere(gradients=gradients)
        self.fail_at = fail_at
        self.result = result
        self.calls = 0
        self.points_seen = []

    def __call__(self, points):
        self.calls += 1
        self.points_seen.append(weakref.ref(points))
        if self.fail_at is not None and self.calls >= self.fail_at:
            raise LeakProbe("stop")
        if self.result is not None:
            return self.result
        return self.base(points)


class LeakProbe(Exception):
    """A weakly referenceable exception, to see that a raised one is freed."""


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def run_repeatedly(call, times):
    for _ in range(times):
        try:
            call()
        except (Exception, Sentinel) as exc:  # noqa: BLE001 - failures are part of the cases
            del exc


# Successful calls, each with the objects whose reference counts must not move.
def _success_cases():
    lo, hi, iso, angle = BOX_MIN, BOX_MAX, float("0.125"), float("35.5")
    pts = [(0.1, 0.2, 0.3), (0.4, 0.5, 0.6)]
    arr = np.linspace(0, 1, 12).reshape(4, 3)
    return {
        "extract_mesh": (lambda f: _voxtrel.extract_mesh(f, lo, hi, 2, 4, angle, iso), (lo, hi, iso, angle)),
        "extract_mesh_adaptive": (lambda f: _voxtrel.extract_mesh(f, lo, hi, 1, 4, angle, iso, True),
                                  (lo, hi, iso, angle)),
        "build_octree_uniform": (lambda f: _voxtrel.build_octree_uniform(f, lo, hi, 3, iso), (lo, hi, iso)),
        "build_octree_adaptive": (lambda f: _voxtrel.build_octree_adaptive(f, lo, hi, 1, 4, iso), (lo, hi, iso)),
        "test_batch_eval": (lambda f: _voxtrel.test_batch_eval(f, pts), (pts,) + tuple(pts)),
        "test_batch_eval_array": (lambda f: _voxtrel.test_batch_eval(f, arr), (arr,)),
        "test_fd_gradients": (lambda f: _voxtrel.test_fd_gradients(f, arr, float("0.001")), (arr,)),
    }


SUCCESS = _success_cases()


@pytest.mark.parametrize("gradients", [True, False], ids=["gradients", "no-gradients"])
@pytest.mark.parametrize("name", sorted(SUCCESS))
def test_successful_calls_release_everything(name, gradients):
    call, held = SUCCESS[name]
    field = Field(gradients=gradients)
    results = [call(field) for _ in range(3)]
    before = refcounts((field,) + held)
    run_repeatedly(lambda: call(field), 40)
    gc.collect()
    after = refcounts((field,) + held)
    assert after == before
    # Every points array given to the field is gone once the call returned.
    assert all(ref() is None for ref in field.points_seen)
    # The results belong to the caller alone: nothing else refers to them,
    # and dropping them frees them.
    arrays = [item for result in results if isinstance(result, tuple) for item in result
              if isinstance(item, np.ndarray)]
    assert len(arrays) in (0, 6)
    # (Counted outside the asserts: pytest's assertion rewriting keeps extra references.)
    counts = [sys.getrefcount(a) for a in arrays]  # its tuple, the list, the loop name, the argument
    base_counts = [sys.getrefcount(a.base) if a.base is not None else 2 for a in arrays]
    assert counts == [4] * len(arrays) and base_counts == [2] * len(arrays)
    refs = [weakref.ref(a) for a in arrays]
    del results, arrays
    gc.collect()
    assert all(r() is None for r in refs)


def test_returned_result_objects_of_the_field_are_not_kept():
    # The field hands back the same value and gradient arrays each time.
    points = [(0.1, 0.2, 0.3), (0.4, 0.5, 0.6)]
    values = np.array([1.5, -2.5])
    grads = np.ones((2, 3))
    result = (values, grads)
    field = Field(result=result)
    _voxtrel.test_batch_eval(field, points)
    before = refcounts((result, values, grads))
    run_repeatedly(lambda: _voxtrel.test_batch_eval(field, points), 200)
    after = refcounts((result, values, grads))
    assert after == before


def _bad_float():
    class BadFloat:
        def __float__(self):
            raise ValueError("no")
    return BadFloat()


# Failing calls: each must release the field, the arguments and the exception.
FAILURES = {
    "binding-extra-positional": lambda f: _voxtrel.extract_mesh(f, BOX_MIN, BOX_MAX, 1, 2, 3.0, 0.0, True, 9),
    "binding-unknown-keyword": lambda f: _voxtrel.build_octree_uniform(f, BOX_MIN, BOX_MAX, depth=2, x=1),
    "binding-missing": lambda f: _voxtrel.build_octree_adaptive(f, BOX_MIN),
    "triple-length": lambda f: _voxtrel.extract_mesh(f, (0, 0), BOX_MAX),
    "triple-item": lambda f: _voxtrel.extract_mesh(f, BOX_MIN, (0, "x", 0)),
    "float-hook": lambda f: _voxtrel.extract_mesh(f, BOX_MIN, BOX_MAX, iso_value=_bad_float()),
    "depth-overflow": lambda f: _voxtrel.build_octree_uniform(f, BOX_MIN, BOX_MAX, 2**40),
    "flag": lambda f: _voxtrel.extract_mesh(f, BOX_MIN, BOX_MAX, adaptive=1),
    "points-generator": lambda f: _voxtrel.test_batch_eval(f, (p for p in [(0, 0, 0)])),
    "points-item": lambda f: _voxtrel.test_fd_gradients(f, [(0, 0, 0), (1, 2)]),
    "max-depth": lambda f: _voxtrel.extract_mesh(f, BOX_MIN, BOX_MAX, 0, 40),
    "inverted-box": lambda f: _voxtrel.extract_mesh(f, BOX_MAX, BOX_MIN),
    "huge-grid": lambda f: _voxtrel.build_octree_uniform(f, BOX_MIN, BOX_MAX, 20),
}


@pytest.mark.parametrize("name", sorted(FAILURES))
def test_argument_failures_release_everything(name):
    call = FAILURES[name]
    field = Field()
    run_repeatedly(lambda: call(field), 3)
    before = sys.getrefcount(field)
    run_repeatedly(lambda: call(field), 100)
    after = sys.getrefcount(field)
    assert after == before
    assert field.calls == 0


FIELD_FAILURES = {
    "raises": dict(fail_at=1),
    "raises-later": dict(fail_at=4),
    "wrong-dtype": dict(result=(np.zeros(3, dtype=np.float32), None)),
    "not-contiguous": dict(result=(np.zeros(20)[::2], None)),
    "short": dict(result=(np.zeros(1), None)),
    "narrow-gradients": dict(result=(np.zeros(200000), np.zeros((200000, 2)))),
    "not-subscriptable": dict(result=7),
}


@pytest.mark.parametrize("entry", ["extract_mesh", "extract_mesh_adaptive", "test_fd_gradients",
                                   "build_octree_adaptive"])
@pytest.mark.parametrize("name", sorted(FIELD_FAILURES))
def test_field_failures_release_everything(name, entry):
    call, held = SUCCESS[entry]
    field = Field(**FIELD_FAILURES[name])
    run_repeatedly(lambda: call(field), 3)
    result = field.result
    before = refcounts((field,) + held) + ([sys.getrefcount(result)] if result is not None else [])
    run_repeatedly(lambda: call(field), 40)
    gc.collect()
    after = refcounts((field,) + held) + ([sys.getrefcount(result)] if result is not None else [])
    assert after == before
    assert all(ref() is None for ref in field.points_seen)


def test_a_raised_exception_is_freed_once_the_caller_drops_it():
    field = Field(fail_at=2)
    with pytest.raises(LeakProbe) as info:
        _voxtrel.extract_mesh(field, BOX_MIN, BOX_MAX, 1, 4)
    probe = weakref.ref(info.value)
    del info
    gc.collect()
    assert probe() is None


# Resident memory: the C++ side (octree, cache, mesh, worker pool) must give
# back what a call took. A leak of one mesh per call would be several MB here.
RSS_CASES = {
    "extract": lambda: _voxtrel.extract_mesh(sphere(), BOX_MIN, BOX_MAX, 2, 5),
    "extract-adaptive-fd": lambda: _voxtrel.extract_mesh(sphere(gradients=False), BOX_MIN, BOX_MAX, 1, 5,
                                                         30.0, 0.0, True),
    "uniform": lambda: _voxtrel.build_octree_uniform(sphere(), BOX_MIN, BOX_MAX, 5),
    "field-error-late": lambda: _voxtrel.extract_mesh(Field(fail_at=12), BOX_MIN, BOX_MAX, 2, 5),
    "short-result": lambda: _voxtrel.extract_mesh(Field(result=(np.zeros(5), None)), BOX_MIN, BOX_MAX, 4, 5),
}


def _under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.mark.skipif(_under_address_sanitizer(),
                    reason="AddressSanitizer holds freed memory in quarantine, so resident memory grows")
@pytest.mark.parametrize("name", sorted(RSS_CASES))
def test_resident_memory_does_not_grow(name):
    call = RSS_CASES[name]
    run_repeatedly(call, 10)
    gc.collect()
    # Two windows of 40 calls: a leak grows in both, while the allocator taking a
    # new arena or a thread pool its stacks (seen once in a full run: 8.6 MB) grows
    # the resident set in one only.
    marks = [rss_bytes()]
    for _ in range(2):
        run_repeatedly(call, 40)
        gc.collect()
        marks.append(rss_bytes())
    grown = min(marks[1] - marks[0], marks[2] - marks[1])
    assert grown < 6 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MB in each of two runs of 40 calls"
    assert_module_usable()
