"""Extreme geometry: boxes from 1e-300 to 1e300 wide, inverted, flat or not
finite; iso values that are NaN or infinite; every depth from 0 to 31."""

import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _voxtrel
from fuzzing import Sentinel, assert_module_usable, check_mesh_arrays, fuzz_settings, outcome, sphere


def refuse(points):
    raise Sentinel("the field must not be called")


def cube_of(lo, hi):
    extents = [b - a for a, b in zip(lo, hi)]
    numbers = [e for e in extents if not math.isnan(e)]
    size = max(numbers) if numbers else math.nan
    origin = [(a + b) * 0.5 - size * 0.5 for a, b in zip(lo, hi)]
    return origin, size


centres = st.one_of(st.sampled_from([0.0, 1.0, -3.5, 1e-300, 1e300, -1e300, 1e15]),
                    st.floats(-1e3, 1e3), st.floats(allow_nan=True, allow_infinity=True))
extents = st.one_of(st.sampled_from([1.0, 2.0, 1e-300, 1e-310, 1e-12, 1e300, 1.7e308, 0.0, -1.0,
                                     -1e-300, math.nan, math.inf, -math.inf]),
                    st.floats(1e-6, 1e6), st.floats(allow_nan=True, allow_infinity=True))


@st.composite
def boxes(draw):
    centre = [draw(centres) for _ in range(3)]
    extent = [draw(extents) for _ in range(3)]
    lo = tuple(c - e * 0.5 for c, e in zip(centre, extent))
    hi = tuple(c + e * 0.5 for c, e in zip(centre, extent))
    return lo, hi


def scaled_sphere(lo, hi):
    origin, size = cube_of(lo, hi)
    centre = [o + size * 0.5 for o in origin]
    with np.errstate(all="ignore"):
        return sphere(centre, 0.3 * size), origin, size


def well_resolved(lo, hi):
    """A box whose cube the lattice can resolve in double precision."""
    origin, size = cube_of(lo, hi)
    finite = all(map(math.isfinite, list(lo) + list(hi) + [size]))
    return (finite and 1e-100 < size < 1e100
            and all(abs(o) < 1e6 * size for o in origin)
            and all(b - a > -size for a, b in zip(lo, hi)))


@fuzz_settings(weight=1.5)
@given(box=boxes(), min_depth=st.integers(0, 2), extra=st.integers(0, 3), adaptive=st.booleans(),
       iso=st.sampled_from([0.0, 0.0, 0.0, math.nan, math.inf, -math.inf, 1e300]))
def test_any_box_gives_a_mesh_or_a_value_error(box, min_depth, extra, adaptive, iso):
    lo, hi = box
    field, origin, size = scaled_sphere(lo, hi)
    max_depth = min_depth + extra
    with np.errstate(all="ignore"):
        got = outcome(_voxtrel.extract_mesh, field, lo, hi, min_depth, max_depth, 30.0, iso, adaptive)
        stats = outcome(_voxtrel.build_octree_adaptive, field, lo, hi, min_depth, max_depth, iso)
    inverted = all(b - a < 0 for a, b in zip(lo, hi))
    for status, value in (got, stats):
        if inverted:
            assert status == "raise" and type(value) is ValueError, value
            assert "bbox_min" in str(value) and "bbox_max" in str(value)
        elif well_resolved(lo, hi):
            assert status == "ok", value
        else:
            assert status == "ok" or type(value) is ValueError, value
    if got[0] == "ok":
        vertices, faces = got[1]
        check_mesh_arrays(vertices, faces)
        if well_resolved(lo, hi):
            assert np.isfinite(vertices).all()
            # Vertices stay in (or very near) the cube the octree covers.
            assert (vertices >= np.array(origin) - 0.5 * size).all()
            assert (vertices <= np.array(origin) + 1.5 * size).all()
            if iso == 0.0 and max_depth >= 1:
                assert faces.shape[0] > 0
        # Nothing is inside a NaN level; with finite values everything is
        # inside +inf or 1e300 and nothing inside -inf.
        if math.isnan(iso) or (iso != 0.0 and well_resolved(lo, hi)):
            assert vertices.shape == (0, 3) and faces.shape == (0, 3)
    if stats[0] == "ok":
        assert len(stats[1]) == 6 and all(type(x) is int and x >= 0 for x in stats[1])
    assert_module_usable()


@pytest.mark.parametrize("iso, kind", [(math.nan, "empty"), (math.inf, "full"), (-math.inf, "empty")])
@pytest.mark.parametrize("depth", [0, 1, 3, 5])
def test_non_finite_iso_values_give_uniform_trees_and_empty_meshes(iso, kind, depth):
    stats = _voxtrel.build_octree_uniform(sphere(), (-1, -1, -1), (1, 1, 1), depth, iso)
    evaluations = (2**depth + 1) ** 3
    if kind == "empty":
        assert stats == (0, 0, 1, 0, 0, evaluations)
    else:
        assert stats == (0, 0, 0, 1, 0, evaluations)
    for adaptive in (False, True):
        vertices, faces = _voxtrel.extract_mesh(sphere(), (-1, -1, -1), (1, 1, 1), depth, depth + 2,
                                                30.0, iso, adaptive)
        assert vertices.shape == (0, 3) and faces.shape == (0, 3)


def constant(points):
    return np.ones(points.shape[0]), np.zeros(points.shape)


@pytest.mark.parametrize("max_depth", range(32))
def test_every_depth_to_31_with_a_field_without_surface(max_depth):
    for min_depth in sorted({0, min(max_depth, 3)}):
        stats = _voxtrel.build_octree_adaptive(constant, (0, 0, 0), (1, 1, 1), min_depth, max_depth)
        assert stats == (0, 0, 1, 0, 0, (2**min_depth + 1) ** 3)
        vertices, faces = _voxtrel.extract_mesh(constant, (0, 0, 0), (1, 1, 1), min_depth, max_depth,
                                                30.0, 0.0, True)
        assert vertices.shape == (0, 3) and faces.shape == (0, 3)


def small_sphere(max_depth):
    # A sphere a few finest cells across, off the lattice, so that refinement
    # has to follow it all the way down.
    radius = min(0.2, 3.0 * 2.0**-max_depth)
    return (0.3141592653589793, 0.2718281828459045, 0.1618033988749895), radius


@pytest.mark.parametrize("max_depth", range(32))
def test_every_depth_to_31_along_a_small_sphere(max_depth):
    centre, radius = small_sphere(max_depth)
    field = sphere(centre, radius)
    step = 2.0**-max_depth
    stats = _voxtrel.build_octree_adaptive(field, (0, 0, 0), (1, 1, 1), 0, max_depth)
    surface_leaves, _, _, _, max_surface_depth, _ = stats
    # From depth 3 on the ball holds a lattice point, so the surface is found.
    if max_depth >= 3:
        assert surface_leaves > 0 and max_surface_depth == max_depth
    for adaptive in (False, True):
        vertices, faces = _voxtrel.extract_mesh(field, (0, 0, 0), (1, 1, 1), 0, max_depth,
                                                30.0, 0.0, adaptive)
        check_mesh_arrays(vertices, faces)
        if max_depth >= 3:
            assert faces.shape[0] > 0
            distance = np.linalg.norm(vertices - np.array(centre), axis=1)
            assert np.abs(distance - radius).max() <= 2 * step


@pytest.mark.parametrize("depth", range(7))
def test_uniform_grids_evaluate_every_lattice_point_once(depth):
    seen = []

    def field(points):
        seen.append(points.shape[0])
        return sphere()(points)

    stats = _voxtrel.build_octree_uniform(field, (-1, -1, -1), (1, 1, 1), depth)
    assert stats[5] == (2**depth + 1) ** 3 == sum(seen)


@pytest.mark.parametrize("call", [
    pytest.param(lambda: _voxtrel.extract_mesh(refuse, (0, 0, 0), (1, 1, 1), 0, 32), id="max32"),
    pytest.param(lambda: _voxtrel.extract_mesh(refuse, (0, 0, 0), (1, 1, 1), 0, 288), id="max288"),
    pytest.param(lambda: _voxtrel.build_octree_uniform(refuse, (0, 0, 0), (1, 1, 1), 32), id="uniform32"),
    pytest.param(lambda: _voxtrel.build_octree_adaptive(refuse, (0, 0, 0), (1, 1, 1), 0, 255), id="max255"),
])
def test_depths_beyond_31_are_refused_before_any_work(call):
    with pytest.raises(ValueError, match="max_depth"):
        call()


@pytest.mark.parametrize("call", [
    pytest.param(lambda: _voxtrel.extract_mesh(refuse, (0, 0, 0), (1, 1, 1), 5, 4), id="extract"),
    pytest.param(lambda: _voxtrel.build_octree_adaptive(refuse, (0, 0, 0), (1, 1, 1), 31, 0), id="adaptive"),
])
def test_min_depth_above_max_depth_is_refused_before_any_work(call):
    with pytest.raises(ValueError, match="min_depth"):
        call()


@pytest.mark.parametrize("lo, hi", [((1, 1, 1), (0, 0, 0)), ((5, 0, 7), (-1, -1e-300, 6.5))])
def test_a_box_inverted_on_every_axis_is_refused_naming_both_corners(lo, hi):
    for call in (lambda: _voxtrel.extract_mesh(refuse, lo, hi),
                 lambda: _voxtrel.build_octree_uniform(refuse, lo, hi, 2)):
        with pytest.raises(ValueError) as info:
            call()
        assert "bbox_min" in str(info.value) and "bbox_max" in str(info.value)


def test_a_box_inverted_on_two_axes_is_meshed():
    # The cube takes its size from the one growing axis.
    vertices, faces = _voxtrel.extract_mesh(sphere(), (1, 1, -1), (-1, -1, 1), 2, 4)
    expected = _voxtrel.extract_mesh(sphere(), (-1, -1, -1), (1, 1, 1), 2, 4)
    assert np.array_equal(vertices, expected[0]) and np.array_equal(faces, expected[1])


@pytest.mark.parametrize("min_depth", [12, 16, 20, 31])
def test_an_initial_grid_that_cannot_be_held_is_refused_quickly(min_depth):
    for call in (lambda: _voxtrel.extract_mesh(refuse, (0, 0, 0), (1, 1, 1), min_depth, 31),
                 lambda: _voxtrel.build_octree_uniform(refuse, (0, 0, 0), (1, 1, 1), min_depth)):
        with pytest.raises((MemoryError, ValueError)) as info:
            call()
        assert "min_depth" in str(info.value)
    assert_module_usable()
