"""Fields that return malformed, unusual or hostile results.

The generated cases take a correct result (values and gradients of a sphere
at the points asked for) and distort one part of it: the container, the type,
dtype, dimensions, strides, byte order, alignment or count of either array,
or the numbers themselves. A small model predicts what the module must do with
each distortion, through test_batch_eval (which reports what it received) and
through a whole extraction where the distortion hits one chosen call of the
field.
"""

import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _voxtrel
from fuzzing import (Sentinel, assert_module_usable, check_mesh_arrays, fuzz_settings, outcome,
                     sphere)

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


class Subclassed(np.ndarray):
    """A NumPy array subclass, accepted wherever an array is."""


class Subscriptable:
    """Answers integer subscripts and nothing else."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]


def _unaligned(array):
    buffer = bytearray(array.nbytes + 1)
    out = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    out[...] = array
    return out


# How the values array is distorted, and what that means for the module:
# (make, verdict) with verdict "ok", "type" (TypeError of the conversion form)
# or "contiguous" (TypeError: not contiguous).
def values_variant(kind, values, extra):
    n = values.shape[0]
    if kind == "plain":
        return values.copy()
    if kind == "short":
        return values[: max(0, n - extra)].copy()
    if kind == "long":
        return np.concatenate([values, np.full(extra, np.nan)])
    if kind == "subclass":
        return values.copy().view(Subclassed)
    if kind == "unaligned":
        return _unaligned(values)
    if kind == "readonly":
        out = values.copy()
        out.flags.writeable = False
        return out
    if kind == "strided":
        twice = np.repeat(values, 2)
        return twice[::2]
    if kind == "reversed":
        return values[::-1].copy()[::-1]
    if kind == "float32":
        return values.astype(np.float32)
    if kind == "bigendian":
        return values.astype(">f8")
    if kind == "int64":
        return values.astype(np.int64)
    if kind == "column":
        return values.reshape(-1, 1)
    if kind == "scalar":
        return np.array(values[0] if n else 0.0)
    if kind == "list":
        return [float(v) for v in values]
    if kind == "none":
        return None
    raise AssertionError(kind)


def gradients_variant(kind, gradients, extra):
    n = gradients.shape[0]
    if kind == "none":
        return None
    if kind == "plain":
        return gradients.copy()
    if kind == "short":
        return gradients[: max(0, n - extra)].copy()
    if kind == "long":
        return np.concatenate([gradients, np.full((extra, 3), np.nan)])
    if kind == "wide":
        return np.concatenate([gradients, np.full((n, extra), np.nan)], axis=1)
    if kind == "narrow":
        return gradients[:, : 3 - min(3, extra)].copy()
    if kind == "transposed":
        return gradients.T.copy().T
    if kind == "negative":
        return gradients[::-1].copy()[::-1]
    if kind == "every-other-row":
        return np.repeat(gradients, 2, axis=0)[::2]
    if kind == "fortran":
        return np.asfortranarray(gradients)
    if kind == "subclass":
        return gradients.copy().view(Subclassed)
    if kind == "unaligned":
        return _unaligned(gradients)
    if kind == "float32":
        return gradients.astype(np.float32)
    if kind == "bigendian":
        return gradients.astype(">f8")
    if kind == "flat":
        return gradients.ravel()
    if kind == "cube":
        return gradients.reshape(n, 3, 1)
    if kind == "list":
        return gradients.tolist()
    raise AssertionError(kind)


def container_variant(kind, first, second):
    if kind == "tuple":
        return (first, second)
    if kind == "list":
        return [first, second]
    if kind == "dict":
        return {0: first, 1: second}
    if kind == "triple":
        return (first, second, "ignored")
    if kind == "subscriptable":
        return Subscriptable((first, second))
    if kind == "single":
        return (first,)
    if kind == "none":
        return None
    if kind == "bare":
        return first
    raise AssertionError(kind)


VALUE_KINDS = ["plain", "short", "long", "subclass", "unaligned", "readonly", "strided", "reversed",
               "float32", "bigendian", "int64", "column", "scalar", "list", "none"]
GRADIENT_KINDS = ["none", "plain", "short", "long", "wide", "narrow", "transposed", "negative",
                  "every-other-row", "fortran", "subclass", "unaligned", "float32", "bigendian", "flat",
                  "cube", "list"]
CONTAINER_KINDS = ["tuple", "list", "dict", "triple", "subscriptable", "single", "none", "bare"]

distortions = st.fixed_dictionaries({
    "container": st.sampled_from(CONTAINER_KINDS),
    "values": st.sampled_from(VALUE_KINDS),
    "values_extra": st.integers(1, 3),
    "gradients": st.sampled_from(GRADIENT_KINDS),
    "gradients_extra": st.integers(1, 3),
    "poison": st.sampled_from([None, np.nan, np.inf, -np.inf, 1e308, -0.0]),
})


def distorted_result(recipe, values, gradients):
    """The distorted return value, and (taken values, taken gradients) before checks."""
    values = values.copy()
    gradients = gradients.copy()
    if recipe["poison"] is not None and values.size:
        values[:: 3] = recipe["poison"]
        gradients[1:: 2, 1] = recipe["poison"]
    first = values_variant(recipe["values"], values, recipe["values_extra"])
    second = gradients_variant(recipe["gradients"], gradients, recipe["gradients_extra"])
    return container_variant(recipe["container"], first, second)


def predicted_checks(result, n):
    """What the batch contract makes of one returned object.

    Returns ('raise', type, message or None, fragment) or ('ok', values, gradient_rows or None).
    """
    try:
        first = result[0]
        second = result[1]
    except Exception as exc:  # noqa: BLE001 - the item protocol's own exception is expected
        return ("raise", type(exc), str(exc), None)
    if not (isinstance(first, np.ndarray) and first.ndim == 1 and first.dtype == np.float64):
        return ("raise", TypeError, None, f"'{type(first).__qualname__}' object cannot be converted to '")
    if not first.flags.c_contiguous:
        return ("raise", TypeError, "The given array is not contiguous", None)
    if second is None:
        return ("ok", first, None)
    if not (isinstance(second, np.ndarray) and second.ndim == 2 and second.dtype == np.float64):
        return ("raise", TypeError, None, f"'{type(second).__qualname__}' object cannot be converted to '")
    if second.shape[0] > 0 and second.shape[1] < 3:
        return ("raise", ValueError, None, "column")
    return ("ok", first, second.shape[0])


def bits(values):
    return [struct.pack("<d", float(v)) for v in values]


def assert_raised_as(actual, prediction):
    status, exc = actual
    assert status == "raise", f"expected {prediction}, got result {exc!r}"
    _, exc_type, message, fragment = prediction
    assert type(exc) is exc_type, (exc, prediction)
    if message is not None:
        assert str(exc) == message
    if fragment is not None:
        assert fragment in str(exc)


@fuzz_settings(weight=4)
@given(recipe=distortions, n=st.integers(1, 5))
def test_batch_eval_reports_or_refuses_each_distortion(recipe, n):
    points = np.linspace(-1.0, 1.0, 3 * n).reshape(n, 3)
    values, gradients = sphere()(points)
    prediction = predicted_checks(distorted_result(recipe, values, gradients), n)
    actual = outcome(_voxtrel.test_batch_eval, lambda p: distorted_result(recipe, values, gradients), points)
    if prediction[0] == "raise":
        assert_raised_as(actual, prediction)
    else:
        status, got = actual
        assert status == "ok", got
        got_values, has_gradients, count = got
        assert bits(got_values) == bits(prediction[1])
        assert has_gradients is (prediction[2] is not None)
        assert count == len(prediction[1])
    assert_module_usable()


def clean_mesh(function, gradients, args):
    return function(sphere(gradients=gradients), *args)


ENTRY_CALLS = {
    "extract_mesh": (_voxtrel.extract_mesh, BOX + (2, 4)),
    "extract_mesh_adaptive": (_voxtrel.extract_mesh, BOX + (1, 4, 30.0, 0.0, True)),
    "build_octree_adaptive": (_voxtrel.build_octree_adaptive, BOX + (1, 4)),
    "test_fd_gradients": (_voxtrel.test_fd_gradients, ([(0.1, 0.2, 0.3), (0.5, -0.5, 0.0)],)),
}


def count_calls(function, args, gradients):
    calls = []
    base = sphere(gradients=gradients)

    def field(points):
        calls.append(points.shape[0])
        return base(points)

    function(field, *args)
    return calls


def same_result(a, b):
    if isinstance(a, tuple) and len(a) == 2 and isinstance(a[0], np.ndarray):
        return all(np.array_equal(x, y) for x, y in zip(a, b)) and all(x.dtype == y.dtype for x, y in zip(a, b))
    return repr(a) == repr(b)


@fuzz_settings(weight=1.5)
@given(recipe=distortions, entry=st.sampled_from(sorted(ENTRY_CALLS)), gradients=st.booleans(),
       which=st.integers(0, 10**6))
def test_a_distorted_result_at_any_call_ends_the_call_or_changes_nothing(recipe, entry, gradients, which):
    function, args = ENTRY_CALLS[entry]
    calls = count_calls(function, args, gradients)
    k = which % len(calls)
    base = sphere(gradients=gradients)
    seen = []

    def field(points):
        seen.append(points.shape[0])
        values, grads = base(points)
        if len(seen) - 1 != k:
            return values, grads
        if grads is None:
            _, grads = sphere()(points)
        return distorted_result(recipe, values, grads)

    values, grads = sphere()(np.zeros((calls[k], 3)) + 0.25)
    prediction = predicted_checks(distorted_result(recipe, values, grads), calls[k])
    actual = outcome(function, field, *args)
    if prediction[0] == "raise":
        assert_raised_as(actual, prediction)
    else:
        n = calls[k]
        taken_values, gradient_rows = prediction[1], prediction[2]
        short = len(taken_values) < n or (gradient_rows is not None and gradient_rows < n)
        fd_call = entry == "test_fd_gradients"
        only_gradients_short = short and len(taken_values) >= n
        if only_gradients_short and (fd_call or not gradients):
            # The call may have been a finite-difference stencil, whose
            # gradients are not used: a result or the count error both do.
            status, got = actual
            if status == "raise":
                assert type(got) is ValueError and str(gradient_rows) in str(got)
        elif short:
            status, exc = actual
            assert status == "raise" and type(exc) is ValueError, actual
            assert str(len(taken_values) if len(taken_values) < n else gradient_rows) in str(exc)
            assert str(n) in str(exc)
        else:
            status, got = actual
            assert status == "ok", got
            if recipe["poison"] is None and recipe["container"] != "bare":
                # Only the count, layout or container differed: nothing may change,
                # except that gradients supplied where there were none replace
                # the finite-difference estimates.
                if fd_call or gradients == (recipe["gradients"] != "none"):
                    assert same_result(got, function(sphere(gradients=gradients), *args))
            elif entry.startswith("extract_mesh"):
                check_mesh_arrays(*got)
    assert_module_usable()


@pytest.mark.parametrize("entry", sorted(ENTRY_CALLS))
@pytest.mark.parametrize("gradients", [True, False], ids=["gradients", "no-gradients"])
def test_an_exception_at_every_call_reaches_the_caller_unchanged(entry, gradients):
    function, args = ENTRY_CALLS[entry]
    calls = count_calls(function, args, gradients)
    assert len(calls) >= 1
    for k in range(len(calls)):
        base = sphere(gradients=gradients)
        made = []
        seen = [0]

        def field(points):
            seen[0] += 1
            if seen[0] - 1 == k:
                made.append(Sentinel(f"call {k}"))
                raise made[-1]
            return base(points)

        with pytest.raises(Sentinel) as info:
            function(field, *args)
        assert info.value is made[0]
        assert seen[0] == k + 1
        assert_module_usable()


def test_non_finite_values_and_gradients_still_give_a_well_formed_mesh():
    base = sphere()

    def field(points):
        values, grads = base(points)
        values[np.abs(points[:, 0] - 0.3) < 0.2] = np.nan
        values[np.abs(points[:, 1] + 0.3) < 0.1] = np.inf
        grads[np.abs(points[:, 2]) < 0.3] = np.nan
        grads[::7] = np.inf
        return values, grads

    for adaptive in (False, True):
        check_mesh_arrays(*_voxtrel.extract_mesh(field, *BOX, 1, 5, 30.0, 0.0, adaptive))
    assert_module_usable()


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_a_field_without_any_finite_value_gives_an_empty_mesh(value):
    def field(points):
        return np.full(points.shape[0], value), np.full(points.shape, value)

    for adaptive in (False, True):
        vertices, faces = _voxtrel.extract_mesh(field, *BOX, 1, 4, 30.0, 0.0, adaptive)
        assert vertices.shape == (0, 3) and faces.shape == (0, 3)


def test_a_field_that_keeps_and_rewrites_its_points_changes_nothing():
    expected = _voxtrel.extract_mesh(sphere(), *BOX, 2, 5, 30.0, 0.0, True)
    kept = []
    base = sphere()

    def field(points):
        result = base(points)
        kept.append(points)
        for earlier in kept:
            earlier[...] = np.nan
        points.resize((0, 3), refcheck=False)
        return result

    got = _voxtrel.extract_mesh(field, *BOX, 2, 5, 30.0, 0.0, True)
    assert same_result(got, expected)
    assert all(np.isnan(p).all() for p in kept)


def test_a_field_that_reuses_its_result_buffers_changes_nothing():
    expected = _voxtrel.extract_mesh(sphere(), *BOX, 2, 5)
    base = sphere()
    buffers = {}

    def field(points):
        values, grads = base(points)
        n = points.shape[0]
        for key, fresh in (("v", values), ("g", grads)):
            if key not in buffers or buffers[key].shape[0] < n:
                buffers[key] = np.empty((max(n, 1),) + fresh.shape[1:])
            buffers[key][:] = np.nan
            buffers[key][:n] = fresh
        return buffers["v"][:n], buffers["g"][:n]

    assert same_result(_voxtrel.extract_mesh(field, *BOX, 2, 5), expected)


def test_ndarray_subclasses_are_accepted_and_read_like_arrays():
    expected = _voxtrel.extract_mesh(sphere(), *BOX, 2, 4)
    base = sphere()

    def field(points):
        values, grads = base(points)
        return values.view(Subclassed), grads.view(Subclassed)

    assert same_result(_voxtrel.extract_mesh(field, *BOX, 2, 4), expected)


@pytest.mark.parametrize("bad", [
    pytest.param(lambda p: None, id="returns-None"),
    pytest.param(lambda p: 5, id="returns-int"),
    pytest.param(lambda p: (), id="empty-tuple"),
    pytest.param(lambda p: "ab", id="str"),
    pytest.param(lambda p, q: None, id="wrong-arity"),
    pytest.param(42, id="not-callable"),
])
def test_broken_fields_raise_python_exceptions(bad):
    for call in (lambda: _voxtrel.extract_mesh(bad, *BOX, 1, 3),
                 lambda: _voxtrel.build_octree_uniform(bad, *BOX, 2),
                 lambda: _voxtrel.test_fd_gradients(bad, [(0, 0, 0)]),
                 lambda: _voxtrel.test_batch_eval(bad, [(0, 0, 0)])):
        with pytest.raises((TypeError, IndexError)):
            call()
    assert_module_usable()


def test_gradients_returned_to_the_stencil_call_are_ignored_whatever_their_count():
    def field(points):
        x, y, z = points.T
        return x + 2.0 * y + 3.0 * z, np.zeros((1, 3))

    gradients = _voxtrel.test_fd_gradients(field, [(0.0, 0.0, 0.0), (1.0, 1.0, 1.0)], 0.5)
    assert gradients == [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]
