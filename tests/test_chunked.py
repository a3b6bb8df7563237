import re

import numpy as np
import pytest

import voxtrel
from voxtrel import fields as vf


class Recorder:
    """A field that remembers the size of every batch it is given."""

    def __init__(self, field):
        self.field = field
        self.sizes = []

    def __call__(self, points):
        assert points.flags.c_contiguous
        self.sizes.append(len(points))
        return self.field(points)


@pytest.mark.parametrize(
    "total, max_points, sizes",
    [(10, 4, [4, 4, 2]), (8, 4, [4, 4]), (3, 4, [3]), (5, 1, [1, 1, 1, 1, 1])],
)
def test_batches_are_split_in_order_and_joined(total, max_points, sizes):
    points = np.random.default_rng(1).uniform(-1, 1, size=(total, 3))
    recorder = Recorder(vf.torus(0.6, 0.2))
    values, gradients = voxtrel.chunked(recorder, max_points)(points)
    assert recorder.sizes == sizes
    expected_values, expected_gradients = vf.torus(0.6, 0.2)(points)
    np.testing.assert_array_equal(values, expected_values)
    np.testing.assert_array_equal(gradients, expected_gradients)


def test_missing_gradients_stay_missing():
    wrapped = voxtrel.chunked(lambda p: (p[:, 0].copy(), None), 2)
    values, gradients = wrapped(np.arange(15.0).reshape(5, 3))
    np.testing.assert_array_equal(values, [0, 3, 6, 9, 12])
    assert gradients is None


def test_gradients_for_some_chunks_only_is_an_error():
    def moody(points):
        return points[:, 0].copy(), (np.ones_like(points) if points[0, 0] == 0 else None)

    with pytest.raises(ValueError, match="chunk 1: .*gradients for some chunks and None for others"):
        voxtrel.chunked(moody, 2)(np.arange(12.0).reshape(4, 3))


def test_wrong_number_of_values_names_the_chunk():
    with pytest.raises(ValueError, match=r"chunk 0 of 3 points.*\(2,\)"):
        voxtrel.chunked(lambda p: (np.zeros(2), None), 3)(np.zeros((5, 3)))


@pytest.mark.parametrize("max_points, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError)])
def test_bad_chunk_size(max_points, error):
    with pytest.raises(error):
        voxtrel.chunked(vf.sphere(), max_points)


def test_meshing_through_chunks_gives_the_same_mesh():
    field = vf.rounded_box((0.7, 0.5, 0.4), 0.15)
    recorder = Recorder(field)
    chunked_mesh = voxtrel.extract_mesh(voxtrel.chunked(recorder, 500), (-1, -1, -1), (1, 1, 1), 2, 5)
    plain_mesh = voxtrel.extract_mesh(field, (-1, -1, -1), (1, 1, 1), 2, 5)
    assert max(recorder.sizes) == 500
    for a, b in zip(chunked_mesh, plain_mesh):
        np.testing.assert_array_equal(a, b)


class DLPackOnly:
    """A tensor that NumPy can read only through the DLPack protocol."""

    def __init__(self, array):
        self._array = array

    def __dlpack__(self, **kwargs):
        return self._array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()


def _sphere_values(points):
    return vf.sphere(0.7)(points)[0]


# What a field may return, and whether voxtrel.mesh takes it (None) or which
# error it raises.
RESULTS = [
    ("bare float64 values", lambda p: _sphere_values(p), None),
    ("bare float32 values", lambda p: _sphere_values(p).astype(np.float32), None),
    ("(N, 1) values", lambda p: (_sphere_values(p)[:, None], None), None),
    ("a list of values", lambda p: (list(_sphere_values(p)), None), None),
    ("DLPack-only values", lambda p: (DLPackOnly(_sphere_values(p)), None), None),
    ("float32 gradients", lambda p: tuple(x.astype(np.float32) for x in vf.sphere(0.7)(p)), None),
    ("(N, 4) gradients", lambda p: (_sphere_values(p), np.ones((len(p), 4))), ValueError),
    ("(N, 2) values", lambda p: (np.ones((len(p), 2)), None), ValueError),
    ("complex values", lambda p: (_sphere_values(p).astype(complex), None), TypeError),
    ("string values", lambda p: ("values", None), TypeError),
]


@pytest.mark.parametrize("name, field, error", RESULTS, ids=[r[0] for r in RESULTS])
def test_chunked_accepts_and_refuses_what_mesh_does(name, field, error):
    points = np.random.default_rng(2).uniform(-1, 1, size=(7, 3))
    wrapped = voxtrel.chunked(field, 3)
    mesh = lambda f: voxtrel.mesh(f, (-1, -1, -1), (1, 1, 1), min_depth=2, max_depth=3)  # noqa: E731
    if error is None:
        values, _ = wrapped(points)
        np.testing.assert_allclose(values, vf.sphere(0.7)(points)[0], rtol=1e-6, atol=1e-7)
        assert values.dtype == np.float64 and values.shape == (7,)
        np.testing.assert_array_equal(mesh(wrapped).faces, mesh(field).faces)
    else:
        with pytest.raises(error) as from_chunked:
            wrapped(points)
        with pytest.raises(error) as from_mesh:
            mesh(field)
        assert str(from_chunked.value).startswith("chunk 0 of 3 points: field ")
        # The same complaint after the chunk's name.
        tail = lambda e: re.sub(r"\d+", "n", str(e.value).split(" for a batch of ")[1])  # noqa: E731
        assert tail(from_chunked) == tail(from_mesh)


def test_a_field_error_passes_through_chunked_unchanged():
    failure = ValueError("the network ran out of memory")

    def failing(points):
        raise failure

    with pytest.raises(ValueError) as info:
        voxtrel.chunked(failing, 4)(np.zeros((5, 3)))
    assert info.value is failure
