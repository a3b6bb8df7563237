"""CAD-like parts, made as triangle meshes, turned into signed-distance fields
by libigl (values only, as such fields usually come) and meshed: the result is
compared with its source in cells of the finest level."""

import numpy as np
import pytest

import voxtrel

igl = pytest.importorskip("igl")
trimesh = pytest.importorskip("trimesh")
pytest.importorskip("manifold3d")

DEPTH = 7
CELL = 2.0 / 2**DEPTH


def _boolean(a, b, operation):
    return getattr(trimesh.boolean, operation)([a, b], engine="manifold")


def plate_with_holes():
    plate = trimesh.creation.box((1.6, 1.2, 0.06))
    for x, y, r in ((-0.5, -0.3, 0.15), (0.45, 0.25, 0.2), (0.0, 0.0, 0.08)):
        plate = _boolean(plate, trimesh.creation.cylinder(r, 0.5, sections=48).apply_translation((x, y, 0)),
                         "difference")
    return plate, plate


def bracket_with_fillet():
    base = trimesh.creation.box((1.2, 0.8, 0.2)).apply_translation((0, 0, -0.5))
    wall = trimesh.creation.box((0.2, 0.8, 1.2)).apply_translation((-0.5, 0, 0))
    corner = trimesh.creation.box((0.2, 0.8, 0.2)).apply_translation((-0.3, 0, -0.3))
    turn = trimesh.transformations.rotation_matrix(np.pi / 2, (1, 0, 0))
    hollow = trimesh.creation.cylinder(0.2, 1.0, sections=64).apply_transform(turn).apply_translation((-0.2, 0, -0.2))
    part = _boolean(_boolean(base, wall, "union"), _boolean(corner, hollow, "difference"), "union")
    return part, part


def two_touching_bodies():
    # Two blocks sharing part of the face x = 0, given as one mesh of two
    # shells: the distance is zero on the shared face and negative on both sides.
    a = trimesh.creation.box((0.6, 0.6, 0.6)).apply_translation((-0.3, 0, 0))
    b = trimesh.creation.box((0.5, 0.5, 0.5)).apply_translation((0.25, 0.05, 0.02))
    return trimesh.util.concatenate([a, b]), _boolean(a, b, "union")


def distance_field(mesh):
    vertices = np.asarray(mesh.vertices, dtype=np.float64)
    faces = np.asarray(mesh.faces, dtype=np.int64)

    def field(points):
        return igl.signed_distance(np.ascontiguousarray(points), vertices, faces)[0]

    return field


def sharp_edge_points(mesh, angle_deg=60.0, per_edge=8):
    edges = mesh.face_adjacency_edges[mesh.face_adjacency_angles > np.radians(angle_deg)]
    t = np.linspace(0.05, 0.95, per_edge)[None, :, None]
    ends = mesh.vertices[edges]
    return (ends[:, 0, None, :] * (1 - t) + ends[:, 1, None, :] * t).reshape(-1, 3)


@pytest.mark.parametrize(
    "make, near, farthest, edges",
    [
        (plate_with_holes, 0.05, 0.5, 0.1),
        (bracket_with_fillet, 0.05, 0.5, 0.1),
    ],
)
def test_cad_part_from_a_distance_field_matches_its_source(make, near, farthest, edges):
    source, outer = make()
    field = distance_field(source)
    result = voxtrel.mesh(field, (-1.0,) * 3, (1.0,) * 3, max_depth=DEPTH, lipschitz=1.0)
    found = result.check()
    assert found.is_watertight and found.parts == 1
    assert found.degenerate_triangles == 0 and found.facing_against == 0
    # Vertices lie on the source's surface ...
    assert np.abs(field(result.vertices)).max() < 1e-6 * CELL
    # ... and the source's outer surface lies on the mesh: its sharp edges too.
    samples = trimesh.sample.sample_surface(outer, 20000, seed=1)[0]
    away = np.abs(igl.signed_distance(np.asarray(samples), result.vertices, result.faces)[0]) / CELL
    assert np.percentile(away, 99) < near and away.max() < farthest
    edge_away = np.abs(igl.signed_distance(sharp_edge_points(outer), result.vertices, result.faces)[0]) / CELL
    assert np.percentile(edge_away, 95) < edges


def test_touching_bodies_come_out_as_one_closed_part_around_their_union():
    source, outer = two_touching_bodies()
    result = voxtrel.mesh(distance_field(source), (-1.0,) * 3, (1.0,) * 3, max_depth=DEPTH, lipschitz=1.0)
    found = result.check()
    # The flat shells that lattice points on the shared face make are dropped
    # (as empty, or as specks closed by turned-over triangles).
    dropped = result.stats["empty_shells"] + result.stats["flawed_islands"]
    assert found.is_watertight and found.parts == 1 and dropped > 0
    samples = trimesh.sample.sample_surface(outer, 20000, seed=1)[0]
    away = np.abs(igl.signed_distance(np.asarray(samples), result.vertices, result.faces)[0]) / CELL
    # The concave edges where the blocks meet come out up to about a cell off.
    assert np.percentile(away, 99) < 0.25 and away.max() < 1.0


@pytest.mark.xfail(strict=True, reason="the field is zero on the shared face, and the mesh keeps it as a "
                   "double wall joined to the outside where the face meets it")
def test_touching_bodies_leave_no_wall_inside():
    source, outer = two_touching_bodies()
    result = voxtrel.mesh(distance_field(source), (-1.0,) * 3, (1.0,) * 3, max_depth=DEPTH, lipschitz=1.0)
    a, b, c = (result.vertices[result.faces[:, k]] for k in range(3))
    depth = distance_field(outer)((a + b + c) / 3.0) / CELL
    assert np.count_nonzero(depth < -0.5) == 0
