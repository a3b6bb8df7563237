"""The contract between the module and the field callable: what the field
receives, what it may return, and the errors for broken results."""

import math
import struct

import numpy as np
import pytest

import _voxtrel
import sample_fields

batch_eval = _voxtrel.test_batch_eval

TWO = [(0.0, 0.0, 0.0), (1.0, 2.0, 3.0)]
VALUES = np.array([0.5, -2.0])


def returning(result):
    return lambda points: result


def test_empty_batch_does_not_call_the_field():
    def field(points):
        raise AssertionError("called")

    assert batch_eval(field, []) == ([], False, 0)


def test_points_array_handed_to_the_field():
    received = []

    def field(points):
        received.append(points)
        return points[:, 0] + 10 * points[:, 1] + 100 * points[:, 2], None

    pts = [(1.5, -2.0, 0.25), (0.0, 1e300, -0.0), (7.0, 8.0, 9.0)]
    assert batch_eval(field, pts)[0] == [x + 10 * y + 100 * z for x, y, z in pts]
    batch_eval(field, pts)
    first, second = received
    assert first is not second
    for array in received:
        assert type(array) is np.ndarray
        assert array.dtype == np.float64 and array.dtype.isnative
        assert array.shape == (3, 3) and array.strides == (24, 8)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
        assert array.tolist() == [list(p) for p in pts]


def test_field_may_scribble_on_its_input():
    box = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))

    sphere = sample_fields.sphere(0.6, gradients=False)

    def scribbling(points):
        result = sphere(points)
        points[:] = np.nan
        points.resize((1, 1), refcheck=False)
        return result

    for adaptive in (False, True):
        clean = _voxtrel.extract_mesh(sphere, *box, 1, 3, adaptive=adaptive)
        dirty = _voxtrel.extract_mesh(scribbling, *box, 1, 3, adaptive=adaptive)
        assert np.array_equal(clean[0], dirty[0]) and np.array_equal(clean[1], dirty[1])


def test_values_are_copied_before_the_field_reuses_its_buffer():
    buffer = np.zeros(2)

    def field(points):
        buffer[:] = points[:, 1]
        return buffer, None

    assert batch_eval(field, TWO)[0] == [0.0, 2.0]
    buffer[:] = 99.0
    assert batch_eval(field, [(0, 5, 0), (0, 6, 0)])[0] == [5.0, 6.0]


class IntSubscript:
    def __getitem__(self, key):
        assert type(key) is int
        return {0: VALUES, 1: None}[key]


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("result, has_gradients", [
    ((VALUES, None), False),
    ([VALUES, None], False),
    ({0: VALUES, 1: None}, False),
    (IntSubscript(), False),
    ((VALUES, None, "ignored"), False),
    ((VALUES.view(Subclass), None), False),
    ((VALUES, np.zeros((2, 3))), True),
    ((VALUES, np.zeros((2, 3)).view(Subclass)), True),
    ((VALUES, np.zeros((0, 2))), True),  # no rows: nothing to read
    ((VALUES, np.zeros((5, 3))), True),  # row count is not compared here
    ((VALUES, np.zeros((2, 3), dtype=">f8").astype("=f8")), True),
])
def test_accepted_results(result, has_gradients):
    assert batch_eval(returning(result), TWO) == ([0.5, -2.0], has_gradients, 2)


def test_single_element_vector_with_any_stride_is_contiguous():
    values = np.arange(8.0)[3::5]
    assert values.strides == (40,)
    assert batch_eval(returning((values, None)), [(0, 0, 0)]) == ([3.0], False, 1)


def test_non_finite_values_pass_bit_for_bit():
    nan_payload = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0]
    values = np.array([nan_payload, math.inf, -math.inf, -0.0])
    got = batch_eval(returning((values, np.full((4, 3), np.nan))), TWO + TWO)[0]
    assert [struct.pack("<d", v) for v in got] == [struct.pack("<d", v) for v in values]


def type_error(type_name, target):
    return f"'{type_name}' object cannot be converted to '{target}'"


VALUE_TARGET = "1-D float64 array"
GRADIENT_TARGET = "2-D float64 array"
NOT_CONTIGUOUS = "The given array is not contiguous"


@pytest.mark.parametrize("result, kind, message", [
    # values
    (VALUES, TypeError, type_error("float64", VALUE_TARGET)),  # a bare vector: item 0 is a scalar
    ((VALUES.astype(np.float32), None), TypeError, type_error("ndarray", VALUE_TARGET)),
    ((VALUES.astype(">f8"), None), TypeError, type_error("ndarray", VALUE_TARGET)),
    ((VALUES.astype(np.int64), None), TypeError, type_error("ndarray", VALUE_TARGET)),
    (([0.5, -2.0], None), TypeError, type_error("list", VALUE_TARGET)),
    ((VALUES.reshape(2, 1), None), TypeError, type_error("ndarray", VALUE_TARGET)),
    ((np.array(0.5), None), TypeError, type_error("ndarray", VALUE_TARGET)),
    ((None, None), TypeError, type_error("NoneType", VALUE_TARGET)),
    ((np.arange(4.0)[::2], None), TypeError, NOT_CONTIGUOUS),
    ((np.arange(4.0)[::-2], None), TypeError, NOT_CONTIGUOUS),
    # gradients
    ((VALUES, np.zeros((2, 3), dtype=np.float32)), TypeError, type_error("ndarray", GRADIENT_TARGET)),
    ((VALUES, np.zeros(6)), TypeError, type_error("ndarray", GRADIENT_TARGET)),
    ((VALUES, np.zeros((2, 3, 1))), TypeError, type_error("ndarray", GRADIENT_TARGET)),
    ((VALUES, [[0.0] * 3] * 2), TypeError, type_error("list", GRADIENT_TARGET)),
    ((VALUES, False), TypeError, type_error("bool", GRADIENT_TARGET)),
    ((VALUES, np.zeros((2, 2))), ValueError,
     "the field returned gradients with 2 columns; 3 are needed (x, y, z)"),
    # item access
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ((VALUES,), IndexError, "tuple index out of range"),
    ({0: VALUES}, KeyError, "1"),
    ({"0": VALUES, "1": None}, KeyError, "0"),
])
def test_broken_results(result, kind, message):
    with pytest.raises(BaseException) as info:
        batch_eval(returning(result), TWO)
    assert type(info.value) is kind
    assert str(info.value) == message


def test_both_items_are_taken_before_either_is_checked():
    class SecondItemFails:
        def __getitem__(self, key):
            if key == 1:
                raise LookupError("no item 1")
            return "not an array"

    with pytest.raises(LookupError, match="no item 1"):
        batch_eval(returning(SecondItemFails()), TWO)


def test_non_callable_field():
    with pytest.raises(TypeError, match="'int' object is not callable"):
        batch_eval(3, TWO)


# ---------------------------------------------------------------------------
# Gradient layouts. The mesh depends on the gradients, so a layout that is
# read wrongly changes it.

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


def sphere_with(layout):
    def field(points):
        values, gradients = sample_fields.sphere(0.6)(points)
        return values, layout(np.ascontiguousarray(gradients))
    return field


def every_other_row(g):
    wide = np.full((2 * len(g), 3), np.nan)
    wide[::2] = g
    return wide[::2]


def reversed_twice(g):
    return g[::-1].copy()[::-1]


def reversed_columns(g):
    return g[:, ::-1].copy()[:, ::-1]


def four_columns(g):
    return np.hstack([g, np.full((len(g), 1), np.nan)])


def transposed(g):
    return g.T.copy().T


def fortran(g):
    return np.asfortranarray(g)


def unaligned(g):
    raw = np.zeros(g.size * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64).reshape(g.shape)
    view[:] = g
    return view


LAYOUTS = [every_other_row, reversed_twice, reversed_columns, four_columns, transposed, fortran,
           unaligned]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_gradients_are_read_through_their_strides(layout):
    reference = _voxtrel.extract_mesh(sphere_with(lambda g: g), *BOX, 1, 3)
    got = _voxtrel.extract_mesh(sphere_with(layout), *BOX, 1, 3)
    assert np.array_equal(got[0], reference[0]) and np.array_equal(got[1], reference[1])


def test_gradients_do_matter_for_the_layout_test():
    reference = _voxtrel.extract_mesh(sphere_with(lambda g: g), *BOX, 1, 3)
    swapped = _voxtrel.extract_mesh(sphere_with(lambda g: g[:, ::-1]), *BOX, 1, 3)
    assert not np.array_equal(swapped[0], reference[0])


def test_short_results_are_refused_by_the_octree():
    # The bridge itself reports what came back; a stage that indexes by point
    # refuses a short result with a ValueError instead of reading past it.
    def short(points):
        return np.zeros(len(points) - 1), None

    with pytest.raises(ValueError, match="values for a batch of 8 points"):
        _voxtrel.build_octree_uniform(short, *BOX, 0)


# ---------------------------------------------------------------------------
# Every object of a batch is released, on success and on each error path.

@pytest.mark.parametrize("result", [
    (VALUES, None),
    (VALUES, np.zeros((2, 3))),
    [VALUES.astype(np.float32), np.zeros((2, 3))],
    (np.arange(4.0)[::2], None),
    (VALUES, np.zeros((2, 3), dtype=np.float32)),
    (VALUES, np.zeros((2, 2))),
    (VALUES,),
], ids=["ok", "gradients", "float32", "strided", "bad-gradients", "two-columns", "short-tuple"])
def test_references_are_released(result):
    import sys
    import weakref

    received = []

    def field(points):
        received.append(weakref.ref(points))
        return result

    items = [item for item in result if item is not None]
    before = [sys.getrefcount(result), sys.getrefcount(field)] + [sys.getrefcount(i) for i in items]
    for _ in range(20):
        try:
            batch_eval(field, TWO)
        except (TypeError, ValueError, IndexError):
            pass
    after = [sys.getrefcount(result), sys.getrefcount(field)] + [sys.getrefcount(i) for i in items]
    assert after == before
    assert all(ref() is None for ref in received)
