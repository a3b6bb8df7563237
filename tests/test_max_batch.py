"""voxtrel.mesh's max_batch and batch_sizes: what one call of the field may get."""

import numpy as np
import pytest

import voxtrel
from voxtrel import fields

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
SHAPE = fields.rounded_box((0.6, 0.45, 0.35), 0.1) - fields.sphere(0.3, center=(0.6, 0.45, 0.35))


class Recorder:
    def __init__(self, field):
        self.field = field
        self.sizes = []

    def __call__(self, points):
        self.sizes.append(len(points))
        return self.field(points)


def values_only(points):
    return SHAPE(points)[0]


def run(field, **kwargs):
    recorder = Recorder(field)
    mesh = voxtrel.mesh(recorder, *BOX, min_depth=3, max_depth=6, **kwargs)
    return mesh, recorder.sizes


@pytest.mark.parametrize("field", [SHAPE, values_only], ids=["gradients", "values"])
@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_max_batch_bounds_every_call_and_keeps_the_mesh(field, evaluation):
    whole, whole_sizes = run(field, evaluation=evaluation)
    cut, cut_sizes = run(field, evaluation=evaluation, max_batch=700)
    assert max(cut_sizes) == 700 < max(whole_sizes)
    assert cut.stats["points"] == sum(cut_sizes)
    if evaluation == "exact":
        # The exact batches go in consecutive pieces: the same points in order.
        assert sum(cut_sizes) == sum(whole_sizes)
    np.testing.assert_array_equal(cut.vertices, whole.vertices)
    np.testing.assert_array_equal(cut.faces, whole.faces)


def test_exact_mode_in_pieces_still_matches_extract_mesh():
    vertices, faces = voxtrel.extract_mesh(SHAPE, *BOX, 3, 6)
    mesh = voxtrel.mesh(SHAPE, *BOX, min_depth=3, max_depth=6, keep="largest", normals=False,
                        evaluation="exact", manifold=False, max_batch=1000)
    np.testing.assert_array_equal(mesh.vertices, vertices)
    np.testing.assert_array_equal(mesh.faces, faces)


@pytest.mark.parametrize("field", [SHAPE, values_only], ids=["gradients", "values"])
@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_fixed_batch_sizes_pad_to_a_few_shapes_and_drop_the_padding(field, evaluation):
    plain, plain_sizes = run(field, evaluation=evaluation, max_batch=5000)
    fixed, fixed_sizes = run(field, evaluation=evaluation, max_batch=5000, batch_sizes="fixed")
    assert set(fixed_sizes) <= {1024, 2048, 4096, 5000}
    assert len(fixed_sizes) == len(plain_sizes)
    # Each call is its batch padded up to the next size; only real points count.
    assert all(f >= p for f, p in zip(fixed_sizes, plain_sizes))
    assert fixed.stats["points"] == plain.stats["points"] == sum(plain_sizes)
    np.testing.assert_array_equal(fixed.vertices, plain.vertices)
    np.testing.assert_array_equal(fixed.faces, plain.faces)


def test_padding_repeats_the_last_point_of_the_batch():
    def recording(store):
        def field(points):
            store.append(points.copy())
            return SHAPE(points)

        return field

    plain, fixed = [], []
    for store, sizes in ((plain, "any"), (fixed, "fixed")):
        voxtrel.mesh(recording(store), *BOX, min_depth=2, max_depth=4, max_batch=4096, batch_sizes=sizes)
    assert any(len(f) > len(p) for p, f in zip(plain, fixed))
    for p, f in zip(plain, fixed):
        n = len(p)
        np.testing.assert_array_equal(f[:n], p)
        assert np.all(f[n:] == p[-1])


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"max_batch": 0}, ValueError, "max_batch must be at least 1, got 0"),
        ({"max_batch": -5}, ValueError, "max_batch must be at least 1"),
        ({"max_batch": 2.5}, TypeError, "max_batch must be a positive integer or None, got float"),
        ({"max_batch": True}, TypeError, "got bool"),
        ({"batch_sizes": "pow2"}, ValueError, "batch_sizes must be 'any' or 'fixed'"),
    ],
)
def test_bad_batch_arguments_are_refused_before_the_field_is_called(kwargs, error, message):
    recorder = Recorder(SHAPE)
    with pytest.raises(error, match=message):
        voxtrel.mesh(recorder, *BOX, max_depth=4, **kwargs)
    assert recorder.sizes == []
