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
