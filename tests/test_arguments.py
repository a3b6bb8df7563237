"""Binding of arguments to parameters and the converters, with CPython's
messages and their order."""

import ctypes

import numpy as np
import pytest

import _voxtrel
from _voxtrel import build_octree_adaptive, build_octree_uniform, extract_mesh

# Not imported under their own names: pytest would try to collect them.
batch_eval = _voxtrel.test_batch_eval
fd_gradients = _voxtrel.test_fd_gradients


class Reached(Exception):
    """Raised by the field: conversion succeeded and the work started."""


class Recorder:
    """A field that records the size of its first batch, then stops the call."""

    def __init__(self):
        self.batches = []

    def __call__(self, points):
        self.batches.append(points.copy())
        raise Reached


def first_batch(fn, *args, **kwargs):
    field = Recorder()
    with pytest.raises(Reached):
        fn(field, *args, **kwargs)
    return field.batches[0]


def never(points):
    raise AssertionError("the field must not be called")


A, B = (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)


def cpython_error(function, restype, obj):
    """The exception CPython's own C conversion raises for obj."""
    fn = getattr(ctypes.pythonapi, function)
    fn.argtypes, fn.restype = [ctypes.py_object], restype
    with pytest.raises(BaseException) as info:
        fn(obj)
    return info.value


def float_error(obj):
    return cpython_error("PyFloat_AsDouble", ctypes.c_double, obj)


def unsigned_error(obj):
    return cpython_error("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, obj)


# ---------------------------------------------------------------------------
# Binding

BINDING_ERRORS = [
    (lambda: batch_eval(never, [], 1),
     "test_batch_eval() takes 2 positional arguments but 3 were given"),
    (lambda: extract_mesh(never, A, B, 3, 7, 30.0, 0.0, False, 1),
     "extract_mesh() takes from 3 to 8 positional arguments but 9 were given"),
    (lambda: fd_gradients(never, [], 1e-5, 4, 5),
     "test_fd_gradients() takes from 2 to 3 positional arguments but 5 were given"),
    # The positional count is checked before any keyword.
    (lambda: batch_eval(never, [], 1, bogus=1),
     "test_batch_eval() takes 2 positional arguments but 3 were given"),
    (lambda: extract_mesh(never, A, B, depth=3),
     "extract_mesh() got an unexpected keyword argument 'depth'"),
    (lambda: extract_mesh(never, A, B, eval_fn=never),
     "extract_mesh() got multiple values for argument 'eval_fn'"),
    # Keywords are looked at in the order given; the first bad one wins.
    (lambda: extract_mesh(never, A, B, zzz=1, eval_fn=never),
     "extract_mesh() got an unexpected keyword argument 'zzz'"),
    (lambda: extract_mesh(never, A, B, eval_fn=never, zzz=1),
     "extract_mesh() got multiple values for argument 'eval_fn'"),
    # Keyword errors come before missing arguments.
    (lambda: extract_mesh(depth=3), "extract_mesh() got an unexpected keyword argument 'depth'"),
    (lambda: extract_mesh(**{"\udc80": 1}), "extract_mesh() got an unexpected keyword argument '\udc80'"),
    (lambda: extract_mesh(**{"évalue": 1}), "extract_mesh() got an unexpected keyword argument 'évalue'"),
    (lambda: extract_mesh(),
     "extract_mesh() missing 3 required positional arguments: 'eval_fn', 'bbox_min', and 'bbox_max'"),
    (lambda: extract_mesh(never),
     "extract_mesh() missing 2 required positional arguments: 'bbox_min' and 'bbox_max'"),
    (lambda: extract_mesh(never, A), "extract_mesh() missing 1 required positional argument: 'bbox_max'"),
    (lambda: extract_mesh(never, bbox_max=B),
     "extract_mesh() missing 1 required positional argument: 'bbox_min'"),
    (lambda: extract_mesh(bbox_min=A, min_depth=2),
     "extract_mesh() missing 2 required positional arguments: 'eval_fn' and 'bbox_max'"),
    (lambda: build_octree_adaptive(),
     "build_octree_adaptive() missing 5 required positional arguments: "
     "'eval_fn', 'bbox_min', 'bbox_max', 'min_depth', and 'max_depth'"),
    (lambda: build_octree_uniform(never, A, B, iso_value=0.0),
     "build_octree_uniform() missing 1 required positional argument: 'depth'"),
    # Binding finishes before anything is converted.
    (lambda: extract_mesh(never, 0), "extract_mesh() missing 1 required positional argument: 'bbox_max'"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_every_parameter_by_keyword_in_any_order():
    batch = first_batch(lambda f, **kw: extract_mesh(**kw, eval_fn=f), bbox_max=B, bbox_min=A,
                        adaptive=False, iso_value=0.0, min_depth=1, max_depth=2,
                        angle_threshold_deg=30.0)
    assert batch.shape == (27, 3)
    assert batch_eval(points=[(1, 2, 3)], eval_fn=lambda p: (p[:, 2].copy(), None)) == ([3.0], False, 1)


# ---------------------------------------------------------------------------
# Conversion errors. Each call's field must never run.

class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class FakeNumpyBool:
    pass


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


class FakeNumpyBoolRaises:
    def __bool__(self):
        raise ValueError("truth unknown")


FakeNumpyBoolRaises.__module__ = "numpy"
FakeNumpyBoolRaises.__name__ = FakeNumpyBoolRaises.__qualname__ = "bool"


def generator():
    yield A


CONVERSION_ERRORS = [
    # box corners
    (lambda: extract_mesh(never, 0, B), TypeError,
     "argument 'bbox_min': 'int' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, A, {0: 0, 1: 0, 2: 0}), TypeError,
     "argument 'bbox_max': 'dict' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, {0, 1, 2}, B), TypeError,
     "argument 'bbox_min': 'set' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, None, B), TypeError,
     "argument 'bbox_min': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, iter(A), B), TypeError,
     "argument 'bbox_min': 'tuple_iterator' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, [0, 0], B), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda: extract_mesh(never, A, np.zeros(4)), ValueError, "expected a sequence of length 3 (got 4)"),
    (lambda: extract_mesh(never, A, "abcd"), ValueError, "expected a sequence of length 3 (got 4)"),
    (lambda: extract_mesh(never, A, (0, 0, "x")), TypeError,
     "argument 'bbox_max': " + str(float_error("x"))),
    (lambda: extract_mesh(never, A, "abc"), TypeError, "argument 'bbox_max': " + str(float_error("a"))),
    (lambda: extract_mesh(never, (0, None, 0), B), TypeError,
     "argument 'bbox_min': " + str(float_error(None))),
    # Parameters are converted in parameter order, not keyword order.
    (lambda: extract_mesh(never, 0, [1], iso_value=None), TypeError,
     "argument 'bbox_min': 'int' object cannot be converted to 'Sequence'"),
    (lambda: extract_mesh(never, A, B, iso_value=None, min_depth=3.0), TypeError,
     "argument 'min_depth': 'float' object cannot be interpreted as an integer"),
    # points
    (lambda: batch_eval(never, "abc"), TypeError,
     "argument 'points': a str cannot be converted to a list of points"),
    (lambda: batch_eval(never, generator()), TypeError,
     "argument 'points': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: batch_eval(never, 5), TypeError,
     "argument 'points': 'int' object cannot be converted to 'Sequence'"),
    (lambda: batch_eval(never, [A, (0, 0)]), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda: batch_eval(never, [A, 7]), TypeError,
     "argument 'points': 'int' object cannot be converted to 'Sequence'"),
    (lambda: batch_eval(never, [(0, 0, "z")]), TypeError,
     "argument 'points': " + str(float_error("z"))),
    # depths
    (lambda: build_octree_uniform(never, A, B, 3.0), TypeError,
     "argument 'depth': 'float' object cannot be interpreted as an integer"),
    (lambda: build_octree_uniform(never, A, B, "3"), TypeError,
     "argument 'depth': 'str' object cannot be interpreted as an integer"),
    (lambda: build_octree_uniform(never, A, B, None), TypeError,
     "argument 'depth': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: build_octree_uniform(never, A, B, -1), OverflowError, str(unsigned_error(-1))),
    (lambda: build_octree_uniform(never, A, B, 2**64), OverflowError, str(unsigned_error(2**64))),
    (lambda: build_octree_uniform(never, A, B, 2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: build_octree_uniform(never, A, B, 2**64 - 1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: build_octree_adaptive(never, A, B, 1, np.int64(-3)), OverflowError, str(unsigned_error(-3))),
    # floats
    (lambda: build_octree_uniform(never, A, B, 1, None), TypeError,
     "argument 'iso_value': " + str(float_error(None))),
    (lambda: extract_mesh(never, A, B, angle_threshold_deg="30"), TypeError,
     "argument 'angle_threshold_deg': " + str(float_error("30"))),
    (lambda: fd_gradients(never, [A], [1e-5]), TypeError,
     "argument 'step': " + str(float_error([1e-5]))),
    (lambda: fd_gradients(never, [A], 2**1024), OverflowError, str(float_error(2**1024))),
    # flags
    (lambda: extract_mesh(never, A, B, adaptive=None), TypeError,
     "argument 'adaptive': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: extract_mesh(never, A, B, adaptive=1), TypeError,
     "argument 'adaptive': 'int' object cannot be converted to 'PyBool'"),
    (lambda: extract_mesh(never, A, B, adaptive=np.int8(1)), TypeError,
     "argument 'adaptive': 'int8' object cannot be converted to 'PyBool'"),
    (lambda: extract_mesh(never, A, B, adaptive=FakeNumpyBool()), TypeError,
     "argument 'adaptive': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
    (lambda: extract_mesh(never, A, B, adaptive=FakeNumpyBoolRaises()), ValueError, "truth unknown"),
]


@pytest.mark.parametrize("call, kind, message", CONVERSION_ERRORS)
def test_conversion_errors(call, kind, message):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# What the wrapping keeps and what it lets through

def test_wrapped_type_error_keeps_the_cause():
    cause = KeyError("underlying")
    original = TypeError("no float here")
    original.__cause__ = cause
    with pytest.raises(TypeError) as info:
        fd_gradients(never, [A], FloatRaises(original))
    assert info.value is not original
    assert str(info.value) == "argument 'step': no float here"
    assert info.value.__cause__ is cause


class OddTypeError(TypeError):
    pass


@pytest.mark.parametrize("exc", [OddTypeError("subclass"), ValueError("value"), RuntimeError("rt")])
def test_other_converter_exceptions_pass_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        fd_gradients(never, [A], FloatRaises(exc))
    assert info.value is exc
    with pytest.raises(type(exc)) as info:
        build_octree_uniform(never, A, B, IndexRaises(exc))
    assert info.value is exc


def test_iteration_errors_of_points():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                raise LookupError("second point")
            return A

    with pytest.raises(LookupError, match="second point"):
        batch_eval(never, Broken())


# ---------------------------------------------------------------------------
# Accepted forms and converted values

class HasIndex:
    def __index__(self):
        return 2


class IntWithBadIndex(int):
    def __index__(self):
        raise AssertionError("an int subclass is used as it is")


@pytest.mark.parametrize("depth, corners", [
    (0, 8), (2, 125), (True, 27), (np.int64(2), 125), (np.uint8(1), 27), (HasIndex(), 125),
    (IntWithBadIndex(1), 27), (256, 8), (259, 729), (2**32 - 256 + 2, 125),
])
def test_depth_values(depth, corners):
    assert len(first_batch(build_octree_uniform, A, B, depth)) == corners
    assert len(first_batch(build_octree_adaptive, A, B, depth, depth)) == corners


def test_defaults_of_extract_mesh():
    # min_depth 3: the first batch is the 9^3 grid.
    assert len(first_batch(extract_mesh, A, B)) == 729


@pytest.mark.parametrize("box_min", [
    A, [0, 0, 0], np.zeros(3), np.arange(3, dtype=np.float32), range(3), (True, 0, np.int64(-4)),
])
def test_box_corner_forms(box_min):
    # A box of equal extents: its lower corner is the cube's lowest corner.
    lower = np.array([float(v) for v in box_min])
    batch = first_batch(build_octree_uniform, box_min, tuple(lower + 2), 0)
    assert np.array_equal(batch.min(axis=0), lower)


class FloatMinusOne:
    def __float__(self):
        return -1.0


@pytest.mark.parametrize("step, expected", [
    (0.5, 0.5), (1, 1.0), (np.float32(0.25), 0.25), (FloatMinusOne(), -1.0), (HasIndex(), 2.0),
    (True, 1.0),
])
def test_float_values(step, expected):
    batch = first_batch(fd_gradients, [A], step)
    assert batch[0, 0] == expected and batch[1, 0] == -expected


@pytest.mark.parametrize("points", [
    [(1, 2, 3), (4, 5, 6)], ((1, 2, 3), (4, 5, 6)), [[1, 2, 3], [4, 5, 6]],
    np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float64), np.array([[1, 2, 3], [4, 5, 6]]),
    [np.array([1.0, 2.0, 3.0]), range(4, 7)],
])
def test_point_list_forms(points):
    batch = first_batch(batch_eval, points)
    assert batch.tolist() == [[1, 2, 3], [4, 5, 6]]


def test_point_sequence_without_a_length():
    class NoLength:
        def __len__(self):
            raise RuntimeError("length unknown")

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return (i, i, i)

    assert first_batch(batch_eval, NoLength()).tolist() == [[0, 0, 0], [1, 1, 1]]


class RealishBool:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


RealishBool.__module__ = "numpy"
RealishBool.__name__ = "bool"


@pytest.mark.parametrize("flag", [True, False, np.bool_(True), np.bool_(False), RealishBool(True)])
def test_flags_accepted(flag):
    first_batch(extract_mesh, A, B, 1, 2, adaptive=flag)


def test_conversion_happens_before_the_field_is_called():
    with pytest.raises(TypeError):
        extract_mesh(never, A, B, 1, 2, 30.0, 0.0, None)
    assert _voxtrel.test_batch_eval(never, []) == ([], False, 0)


def test_a_claimed_length_only_sizes_the_first_allocation():
    class Boastful:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return (i, 0, 0)

    assert first_batch(batch_eval, Boastful()).tolist() == [[0, 0, 0], [1, 0, 0]]
