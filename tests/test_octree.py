"""Octree statistics from build_octree_uniform / build_octree_adaptive, and
the batch discipline of construction seen from the field callable."""

import math

import numpy as np
import pytest

import _voxtrel as vx
import sample_fields

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
NAN = float("nan")


class Field:
    """The shared test sphere of radius r, or a constant value (with the
    sphere's gradients), recording every batch."""

    def __init__(self, radius=0.6, gradients=True, value=None):
        self.sphere = sample_fields.sphere(radius, gradients=gradients)
        self.gradients = gradients
        self.value = value
        self.batches = []

    def __call__(self, points):
        self.batches.append(np.array(points, copy=True))
        values, gradients = self.sphere(points)
        if self.value is not None:
            values = np.full(len(points), self.value)
        return values, gradients

    def field_batches(self):
        """The batches of the field proper (without finite-difference stencils)."""
        if self.gradients:
            return self.batches
        for b in range(0, len(self.batches), 2):
            assert len(self.batches[b + 1]) == 6 * len(self.batches[b])
        return self.batches[::2]


def stats(field, lo, hi, *depths):
    if len(depths) == 1:
        return vx.build_octree_uniform(field, lo, hi, *depths)
    return vx.build_octree_adaptive(field, lo, hi, *depths)


@pytest.mark.parametrize("gradients, evaluations", [(True, 8), (False, 56)])
@pytest.mark.parametrize("value, kind", [(1.0, 2), (-1.0, 3), (None, 0)])
def test_depth_zero_is_a_single_root_leaf(gradients, evaluations, value, kind):
    field = Field(radius=0.5, gradients=gradients, value=value)
    s = vx.build_octree_uniform(field, (0, 0, 0), (1, 1, 1), 0)
    assert s[:4] == tuple(1 if i == kind else 0 for i in range(4))
    assert s[5] == evaluations
    assert len(field.field_batches()) == 1


@pytest.mark.parametrize("depth", [1, 2, 4])
@pytest.mark.parametrize("gradients", [True, False])
def test_uniform_evaluates_the_whole_grid_in_one_batch(depth, gradients):
    field = Field(gradients=gradients)
    s = vx.build_octree_uniform(field, *BOX, depth)
    n = (2**depth + 1) ** 3
    assert s[5] == (n if gradients else 7 * n)
    assert [len(b) for b in field.field_batches()] == [n]
    grid = field.batches[0]
    # x fastest, then y, then z.
    assert grid[1, 0] > grid[0, 0] and grid[1, 1] == grid[0, 1]
    assert grid[2**depth + 1, 1] > grid[0, 1]


def test_uniform_statistics_of_a_sphere():
    s = vx.build_octree_uniform(Field(radius=0.6), *BOX, 4)
    surface, interior, empty, full, depth, evaluations = s
    assert depth == 4
    assert evaluations == 17**3
    # The tree is complete where it is not collapsed: every Interior node has
    # eight children.
    assert surface + empty + full == 7 * interior + 1
    assert full > 0 and empty > 0


@pytest.mark.parametrize("value, expected", [(1.0, (0, 0, 1, 0, 0)), (-1.0, (0, 0, 0, 1, 0))])
def test_a_field_of_one_sign_collapses_to_the_root(value, expected):
    field = Field(value=value)
    assert vx.build_octree_uniform(field, *BOX, 3)[:5] == expected
    assert vx.build_octree_adaptive(field, *BOX, 2, 6)[:5] == expected


def test_nan_everywhere_is_outside():
    s = vx.build_octree_adaptive(Field(value=NAN), *BOX, 2, 5)
    assert s[:5] == (0, 0, 1, 0, 0)
    assert s[5] == 5**3  # NaN refines nothing


@pytest.mark.parametrize("depth", [0, 3])
def test_uniform_equals_adaptive_with_equal_depths(depth):
    assert vx.build_octree_uniform(Field(), *BOX, depth) == vx.build_octree_adaptive(Field(), *BOX, depth, depth)


def test_depth_reduced_to_low_eight_bits():
    assert vx.build_octree_uniform(Field(), *BOX, 259) == vx.build_octree_uniform(Field(), *BOX, 3)
    assert vx.build_octree_adaptive(Field(), *BOX, 257, 260) == vx.build_octree_adaptive(Field(), *BOX, 1, 4)


@pytest.mark.parametrize("gradients", [True, False])
def test_adaptive_batches_never_repeat_a_point(gradients):
    field = Field(gradients=gradients)
    s = vx.build_octree_adaptive(field, *BOX, 2, 6)
    batches = field.field_batches()
    points = np.concatenate(batches)
    assert len(np.unique(points, axis=0)) == len(points)
    assert s[5] == (1 if gradients else 7) * len(points)
    # One initial batch, at most one per refinement level, then the band
    # iterations: a handful of calls however many points.
    assert len(batches[0]) == 125
    assert len(batches) < 15
    assert s[4] == 6


def test_adaptive_statistics_of_a_sphere():
    surface, interior, empty, full, depth, evaluations = vx.build_octree_adaptive(Field(radius=0.6), *BOX, 2, 6)
    assert depth == 6
    assert surface + empty + full == 7 * interior + 1
    # The surface band is at depth 6 (about 4 pi r^2 / h^2 cells), far fewer
    # leaves than the 64^3 of the full grid.
    assert 4 * math.pi * 0.36 / (2 / 64) ** 2 < surface < 3 * 4 * math.pi * 0.36 / (2 / 64) ** 2
    assert surface + empty + full < 64**3 // 2
    # Cost grows about fourfold per level, not eightfold.
    more = vx.build_octree_adaptive(Field(radius=0.6), *BOX, 2, 7)[5]
    assert 2.5 * evaluations < more < 6 * evaluations


def test_surface_leaving_the_cube():
    # The sphere is larger than the box: the surface crosses the cube's faces.
    s = vx.build_octree_adaptive(Field(radius=1.2), *BOX, 2, 5)
    surface, interior, empty, full, depth, _ = s
    assert depth == 5 and surface > 0 and full > 0
    assert surface + empty + full == 7 * interior + 1


def test_box_inverted_on_some_axes_uses_the_largest_extent():
    field = Field(radius=0.6)
    a = vx.build_octree_adaptive(field, (-1, 1, -1), (1, -1, 1), 1, 3)
    b = vx.build_octree_adaptive(Field(radius=0.6), *BOX, 1, 3)
    assert a == b


def test_nan_box_keeps_its_behaviour():
    field = Field()
    s = vx.build_octree_uniform(field, (NAN, NAN, NAN), (1, 1, 1), 1)
    assert s[5] == 27
    assert np.isnan(field.batches[0]).all()


def test_field_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    calls = []

    def field(points):
        calls.append(len(points))
        if len(calls) == 2:
            raise Boom("second batch")
        return Field()(points)

    with pytest.raises(Boom, match="second batch"):
        vx.build_octree_adaptive(field, *BOX, 2, 5)


@pytest.mark.parametrize(
    "depths, message",
    [
        ((5, 3), r"min_depth \(5\) must not be greater than max_depth \(3\)"),
        ((0, 32), r"max_depth \(32\) must be at most 31"),
        ((3, 255), r"max_depth \(255\) must be at most 31"),
    ],
)
def test_depths_are_refused_before_the_field_is_called(depths, message):
    field = Field()
    with pytest.raises(ValueError, match=message):
        vx.build_octree_adaptive(field, *BOX, *depths)
    assert field.batches == []


def test_box_inverted_on_every_axis_is_refused():
    field = Field()
    with pytest.raises(ValueError, match=r"bbox_max \(-1, -1, -1\) lies below bbox_min \(1, 1, 1\)"):
        vx.build_octree_uniform(field, (1, 1, 1), (-1, -1, -1), 2)
    assert field.batches == []


@pytest.mark.parametrize("depth", [14, 31])
def test_an_initial_grid_too_large_for_memory_is_refused(depth):
    field = Field()
    with pytest.raises(MemoryError, match=rf"min_depth {depth} needs an initial grid of"):
        vx.build_octree_uniform(field, *BOX, depth)
    assert field.batches == []
