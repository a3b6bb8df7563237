"""Extraction batches are written into the array the field receives and
their results are read from the arrays the field returns: every array handed
out stays the field's, and results are read before the field runs again."""

import numpy as np
import pytest

import _voxtrel
import sample_fields

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


sphere = sample_fields.sphere(0.6)
flat_sphere = sample_fields.sphere(0.6, gradients=False)


@pytest.mark.parametrize("field", [sphere, flat_sphere], ids=["gradients", "finite-differences"])
@pytest.mark.parametrize("adaptive", [False, True])
def test_every_batch_is_a_new_array_the_field_may_keep(field, adaptive):
    kept, seen = [], []

    def keeping(points):
        kept.append(points)
        seen.append(points.copy())
        return field(points)

    mesh = _voxtrel.extract_mesh(keeping, *BOX, 2, 4, adaptive=adaptive)
    reference = _voxtrel.extract_mesh(field, *BOX, 2, 4, adaptive=adaptive)
    assert np.array_equal(mesh[0], reference[0]) and np.array_equal(mesh[1], reference[1])
    assert len(kept) > 12
    for array, copy in zip(kept, seen):
        # Nothing wrote into an array after the field had it.
        assert array.flags.owndata and array.flags.c_contiguous and array.shape == copy.shape
        assert np.array_equal(array, copy, equal_nan=True)
    for i, a in enumerate(kept):
        for b in kept[i + 1:]:
            assert not np.shares_memory(a, b)


def reused_buffers(field):
    values = np.empty(0)
    gradients = np.empty((0, 3))

    def reusing(points):
        nonlocal values, gradients
        v, g = field(points)
        n = len(points)
        if len(values) < n:
            values = np.empty(2 * n)
            gradients = np.empty((2 * n, 3))
        values[:] = np.nan  # whatever a stale read would see
        gradients[:] = np.nan
        values[:n] = v
        out_g = None
        if g is not None:
            gradients[:n] = g
            out_g = gradients[:n]
        return values[:n], out_g

    return reusing


def unaligned_values(field):
    def shifted(points):
        v, g = field(points)
        raw = np.zeros(v.size * 8 + 1, dtype=np.uint8)
        view = raw[1:].view(np.float64)
        view[:] = v
        return view, g

    return shifted


def values_after_points(field):
    # The values live in the same allocation as a copy of the points.
    def packed(points):
        v, g = field(points)
        block = np.empty(4 * len(points))
        block[: 3 * len(points)] = points.ravel()
        block[3 * len(points):] = v
        return block[3 * len(points):], g

    return packed


@pytest.mark.parametrize("wrap", [reused_buffers, unaligned_values, values_after_points])
@pytest.mark.parametrize("field", [sphere, flat_sphere], ids=["gradients", "finite-differences"])
def test_results_are_read_before_the_field_runs_again(wrap, field):
    reference = _voxtrel.extract_mesh(field, *BOX, 2, 4)
    got = _voxtrel.extract_mesh(wrap(field), *BOX, 2, 4)
    assert len(reference[1]) > 100
    assert np.array_equal(got[0], reference[0]) and np.array_equal(got[1], reference[1])


def test_stale_results_would_change_the_mesh():
    # The check above can fail: a field answering one batch late gives
    # another mesh.
    previous = {}

    def late(points):
        v, g = sphere(points)
        old = previous.get(len(points))
        previous[len(points)] = (v, g)
        return old if old is not None else (v, g)

    reference = _voxtrel.extract_mesh(sphere, *BOX, 2, 4)
    got = _voxtrel.extract_mesh(late, *BOX, 2, 4)
    assert not (np.array_equal(got[0], reference[0]) and np.array_equal(got[1], reference[1]))


def _keep_weakref(points, kept):
    import weakref

    kept.append((weakref.ref(points), points.copy()))


def _keep_view(points, kept):
    kept.append((points[1:], points[1:].copy()))


def _keep_memoryview(points, kept):
    kept.append((memoryview(points), points.copy()))


@pytest.mark.parametrize("keep", [_keep_weakref, _keep_view, _keep_memoryview], ids=["weakref", "view", "memoryview"])
@pytest.mark.parametrize("field", [sphere, flat_sphere], ids=["gradients", "finite-differences"])
def test_an_array_the_field_still_reaches_is_never_written_again(keep, field):
    # Same-size batches may share one array, but only when the field holds
    # nothing that reaches it: a weak reference, a view or an exported buffer
    # must keep seeing what the field was given.
    kept = []
    checked = [0]

    def check_kept():
        for held, copy in kept:
            if not isinstance(held, (np.ndarray, memoryview)):
                held = held()  # the weak reference: None once the array is gone
                if held is None:
                    continue
            checked[0] += 1
            assert np.array_equal(np.asarray(held), copy, equal_nan=True)

    def keeping(points):
        # Checked at every call, while the extraction still holds its arrays.
        check_kept()
        keep(points, kept)
        return field(points)

    mesh = _voxtrel.extract_mesh(keeping, *BOX, 2, 5)
    reference = _voxtrel.extract_mesh(field, *BOX, 2, 5)
    assert np.array_equal(mesh[0], reference[0]) and np.array_equal(mesh[1], reference[1])
    assert len(kept) > 12
    check_kept()
    if keep is not _keep_weakref:  # strongly held: every one was checked
        assert checked[0] > 12


# Setting dtype or shape in place is deprecated in recent NumPy, but fields
# may still do it.
@pytest.mark.filterwarnings("ignore:Setting the (dtype|shape) on a NumPy array:DeprecationWarning")
@pytest.mark.parametrize(
    "change",
    [
        lambda p: setattr(p, "dtype", np.int64),
        lambda p: setattr(p, "shape", (p.size,)),
        lambda p: p.flags.__setattr__("writeable", False),
        lambda p: p.resize((2, 3), refcheck=False),
    ],
    ids=["dtype", "shape", "read-only", "resize"],
)
def test_a_batch_array_changed_in_place_by_the_field_is_not_used_again(change):
    def changing(points):
        result = sphere(points)
        change(points)
        return result

    mesh = _voxtrel.extract_mesh(changing, *BOX, 2, 5)
    reference = _voxtrel.extract_mesh(sphere, *BOX, 2, 5)
    assert np.array_equal(mesh[0], reference[0]) and np.array_equal(mesh[1], reference[1])
