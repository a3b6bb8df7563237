"""Economical evaluation: far fewer field points, the same mesh quality."""

import numpy as np
import pytest

import voxtrel
from voxtrel import fields

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
DEPTH = 6
CELL = 2.0 / 2**DEPTH


def _values_only(field):
    return lambda points: (field(points)[0], None)


SHAPES = {
    "sphere": fields.sphere(0.8),
    "torus": fields.torus(0.6, 0.2),
    "box": fields.box((0.6, 0.6, 0.6)),
    "gyroid": fields.gyroid(period=0.8) & fields.sphere(0.9),
}
CASES = [(name, gradients) for name in sorted(SHAPES) for gradients in (True, False)]


def _mesh(field, evaluation, **options):
    return voxtrel.mesh(field, *BOX, min_depth=3, max_depth=DEPTH, evaluation=evaluation, normals=False,
                        **options)


@pytest.mark.parametrize("name, gradients", CASES)
def test_economical_asks_for_fewer_points_and_keeps_quality(name, gradients):
    shape = SHAPES[name]
    field = shape if gradients else _values_only(shape)
    exact = _mesh(field, "exact")
    economical = _mesh(field, "economical")
    assert economical.stats["points"] < 0.6 * exact.stats["points"]
    # The same cells carry the surface, so the same vertices and faces exist
    # (before slivers and empty shells, which depend on the positions, go).
    assert economical.stats["extracted"] == exact.stats["extracted"]
    assert economical.is_watertight == exact.is_watertight
    error = np.max(np.abs(shape(economical.vertices)[0])) / CELL
    exact_error = np.max(np.abs(shape(exact.vertices)[0])) / CELL
    # Every vertex ends on the level set, creases of the clipped gyroid
    # included, where the fixed projection leaves some a fifth of a cell off.
    assert error < 1e-9
    assert error <= max(exact_error, 1e-9)


@pytest.mark.parametrize("name, searched_share", [("sphere", 0.0), ("torus", 0.05), ("box", 0.1)])
def test_crossings_of_a_field_with_gradients_come_from_the_corners(name, searched_share):
    # The octree's corner values and gradients place every crossing where they
    # agree on one; only edges whose ends' gradients part (the box's creases, the
    # torus's tightest bends) are searched with the field.
    shape = SHAPES[name]
    economical = _mesh(shape, "economical")
    exact = _mesh(shape, "exact")
    edges = len(economical.faces) // 2
    assert economical.stats["stage_points"]["crossings"] <= searched_share * edges
    # The vertices placed from those crossings are where the exact mode's are.
    assert economical.vertices.shape == exact.vertices.shape
    assert np.max(np.linalg.norm(economical.vertices - exact.vertices, axis=1)) < 0.1 * CELL


def test_a_bound_leaves_cells_whole_that_their_centres_rule_out_and_misses_no_speck():
    # Twenty balls of one to one and a half finest cells' radius, scattered off
    # the lattice, under the union's bound of 1: the economical octree samples
    # the cells it cannot rule out at their centres before splitting them, and
    # leaves whole those the centre values rule out. It finds the surface in the
    # same cells as the exact mode's tree, which splits every such cell.
    rng = np.random.default_rng(3)
    specks = None
    for centre in rng.uniform(-0.8, 0.8, size=(20, 3)):
        ball = fields.sphere(float(rng.uniform(0.8, 1.6)) * CELL, center=tuple(centre))
        specks = ball if specks is None else specks | ball
    assert specks.lipschitz == 1.0
    economical = _mesh(specks, "economical")
    exact = _mesh(specks, "exact")
    assert economical.stats["stage_points"]["octree"] < 0.8 * exact.stats["stage_points"]["octree"]
    assert economical.stats["extracted"] == exact.stats["extracted"]
    assert economical.check().parts == exact.check().parts == 20


@pytest.mark.parametrize("gradients", [True, False])
def test_box_corners_stay_sharp(gradients):
    shape = fields.box((0.6, 0.6, 0.6))
    field = shape if gradients else _values_only(shape)
    mesh = _mesh(field, "economical")
    corners = np.array([[x, y, z] for x in (-0.6, 0.6) for y in (-0.6, 0.6) for z in (-0.6, 0.6)])
    nearest = np.min(np.linalg.norm(mesh.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
    assert np.max(nearest) / CELL < 0.01


def test_each_edge_is_searched_once_and_calls_stay_bounded():
    # The number of calls does not grow with the mesh: it is bounded by the
    # construction levels plus the fixed caps of the two searches.
    small = _mesh(fields.sphere(0.8), "economical")
    large = voxtrel.mesh(fields.sphere(0.8), *BOX, min_depth=3, max_depth=DEPTH + 2, normals=False)
    assert large.stats["calls"] <= small.stats["calls"] + 2 + 28
    # With gradients, a smooth surface needs about two points per
    # sign-changing edge (each makes one quad of a closed mesh), where the
    # fixed bisection spends nine per edge and cell, up to four cells an edge.
    edges = len(large.faces) // 2
    assert large.stats["stage_points"]["crossings"] < 2.2 * edges


@pytest.mark.parametrize("gradients", [True, False])
def test_normals_come_without_an_extra_batch_of_vertices(gradients):
    shape = fields.sphere(0.8)
    field = shape if gradients else _values_only(shape)
    without = voxtrel.mesh(field, *BOX, max_depth=5, normals=False)
    with_normals = voxtrel.mesh(field, *BOX, max_depth=5, normals=True)
    extra = with_normals.stats["points"] - without.stats["points"]
    assert extra == (0 if gradients else 3 * len(with_normals.vertices))
    radial = with_normals.vertices / np.linalg.norm(with_normals.vertices, axis=1, keepdims=True)
    assert np.min(np.sum(radial * with_normals.normals, axis=1)) > 1 - 1e-6


def test_economical_is_deterministic_and_the_default():
    first = voxtrel.mesh(fields.torus(0.6, 0.2), *BOX, max_depth=5)
    second = voxtrel.mesh(fields.torus(0.6, 0.2), *BOX, max_depth=5, evaluation="economical")
    np.testing.assert_array_equal(first.vertices, second.vertices)
    np.testing.assert_array_equal(first.faces, second.faces)
    assert first.stats["points"] == second.stats["points"]


def test_nan_regions_do_not_leak_into_the_mesh():
    def holey(points):
        values, gradients = fields.sphere(0.8)(points)
        values = values.copy()
        values[points[:, 0] > 0.5] = np.nan
        return values, gradients

    mesh = _mesh(holey, "economical")
    assert len(mesh.faces) > 0
    assert np.all(np.isfinite(mesh.vertices))


def test_a_field_failing_in_any_stage_reaches_the_caller():
    # A box: its sharp edges are the cells whose crossings the field is asked
    # for (a smooth surface takes them from the corner values).
    shape = fields.box((0.6, 0.6, 0.6))
    stage_of_call = []
    _mesh(shape, "economical", progress=lambda stage, *rest: stage_of_call.append(stage))
    first_call = {stage: stage_of_call.index(stage) + 1 for stage in dict.fromkeys(stage_of_call)}
    assert {"octree", "crossings", "projection"} <= set(first_call)
    for stage, failing_call in first_call.items():
        calls = []
        failure = ValueError(f"network fell over in {stage}")

        def field(points):
            calls.append(len(points))
            if len(calls) == failing_call:
                raise failure
            return shape(points)

        with pytest.raises(ValueError) as info:
            # With the box's bound, as the calls were counted: under a bound the
            # octree samples cells it cannot rule out before splitting them.
            _mesh(field, "economical", lipschitz=shape.lipschitz)
        assert info.value is failure


def test_edges_are_shared_alike_on_deep_and_shallow_lattices():
    # Up to lattice depth 18 an edge's key fits 64 bits, deeper it takes 128:
    # an adaptive sphere that stops refining at depth 4 gives the same mesh
    # on both. (The lambda hides the sphere's Lipschitz bound, which would
    # refine further.)
    sphere = fields.sphere(0.8)
    meshes = [voxtrel.mesh(lambda p: sphere(p), *BOX, min_depth=3, max_depth=depth, adaptive=True, normals=False)
              for depth in (18, 20)]
    assert meshes[0].stats["octree"]["max_surface_depth"] == 4
    np.testing.assert_array_equal(meshes[0].vertices, meshes[1].vertices)
    np.testing.assert_array_equal(meshes[0].faces, meshes[1].faces)
    assert meshes[0].is_watertight


@pytest.mark.parametrize("gradients", [True, False])
def test_large_batches_go_in_chunks_with_the_same_result(gradients):
    # The engine's batch limit: batches above it reach the field in chunks
    # (more calls, the same points), and nothing in the mesh changes.
    from voxtrel import _engine
    from voxtrel.meshing import _AdaptedField

    shape = fields.sphere(0.8)
    field = shape if gradients else _values_only(shape)
    sizes = {}

    def recorded(limit):
        calls = []

        def counting(points):
            calls.append(len(points))
            return field(points)

        options = dict(bbox_min=BOX[0], bbox_max=BOX[1], min_depth=3, max_depth=6, angle_threshold_deg=30.0,
                       iso_value=0.0, adaptive=False, keep_largest=False, normals=True, economical=True,
                       manifold=True, progress=None, batch_limit=limit,
                       lipschitz=0.0, value_ranges=None, orient_quads=True)
        result = _engine.mesh(_AdaptedField(counting), options)
        sizes[limit] = calls
        return result

    whole, chunked = recorded(0), recorded(1000)
    for a, b in zip(whole[:3], chunked[:3]):
        np.testing.assert_array_equal(a, b)
    assert max(sizes[1000]) == 1000 < max(sizes[0])
    assert sum(sizes[1000]) == sum(sizes[0])


def test_a_field_that_drops_its_gradients_between_chunks_is_refused():
    from voxtrel import _engine
    from voxtrel.meshing import _AdaptedField

    calls = []

    def fickle(points):
        calls.append(len(points))
        values, gradients = fields.sphere(0.8)(points)
        return values, (gradients if len(calls) % 2 else None)

    options = dict(bbox_min=BOX[0], bbox_max=BOX[1], min_depth=3, max_depth=5, angle_threshold_deg=30.0,
                   iso_value=0.0, adaptive=False, keep_largest=False, normals=False, economical=True,
                   manifold=True, progress=None, batch_limit=100,
                   lipschitz=0.0, value_ranges=None, orient_quads=True)
    with pytest.raises(ValueError, match="gradients for some batches and none for others"):
        _engine.mesh(_AdaptedField(fickle), options)


def test_without_gradients_smooth_crossings_take_their_normals_from_the_corners():
    # About one point per sign-changing edge: the root search alone, no
    # differences (three more points an edge) where the surface is smooth.
    mesh = _mesh(_values_only(fields.sphere(0.8)), "economical")
    edges = len(mesh.faces) // 2
    assert mesh.stats["stage_points"]["crossings"] < 1.5 * edges


@pytest.mark.parametrize("name, least, most", [("sphere", 0.0, 0.0), ("torus", 0.0, 0.15), ("box", 0.02, 1.0)])
def test_without_gradients_crossings_come_from_the_corner_values_except_at_sharp_features(name, least, most):
    # A smooth surface places its crossings by their edges' corner values:
    # the field is asked for none on the sphere, and for a few on the
    # thinner torus, where a cell's corner normals spread wider. The cells
    # along a box's edges have corner normals that disagree, and their
    # edges are searched. Either way every vertex ends on the level set.
    shape = SHAPES[name]
    mesh = _mesh(_values_only(shape), "economical")
    edges = len(mesh.faces) // 2
    crossing_points = mesh.stats["stage_points"]["crossings"]
    assert least * edges <= crossing_points <= most * edges
    assert np.max(np.abs(shape(mesh.vertices)[0])) / CELL < 1e-9
