"""Triangles passing through one another: the checker and the mending at folds."""

from itertools import combinations

import numpy as np
import pytest

import voxtrel
from voxtrel import check_mesh, fields
from voxtrel.crossings import (
    _exact,
    _segment_meets_triangle,
    corner_pairs,
    crossing_pairs,
    meet_beyond_corner,
    meet_beyond_edge,
    triangles_cross,
)


def _meet(vertices, faces, i, j):
    """Exact answer for one pair: sharing an edge is not crossing; sharing one
    corner is when an edge of one opposite it meets the other."""
    shared = set(faces[i].tolist()) & set(faces[j].tolist())
    first, second = _exact(vertices, faces[i], faces[j])
    if not shared:
        return triangles_cross(first, second)
    if len(shared) > 1:
        return False
    (s,) = shared
    own = [first[k] for k in range(3) if faces[i][k] != s]
    other = [second[k] for k in range(3) if faces[j][k] != s]
    return _segment_meets_triangle(*own, *second) or _segment_meets_triangle(*other, *first)


def _brute_force(vertices, faces):
    return [(i, j) for i, j in combinations(range(len(faces)), 2) if _meet(vertices, faces, i, j)]


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("binned", [False, True])
def test_the_float_filter_agrees_with_exact_arithmetic_on_degenerate_triangles(seed, binned, monkeypatch):
    # Corners on a coarse lattice make coplanar, collinear and touching cases
    # common: exactly where rounding would decide a float test. Both ways of
    # finding the pairs whose boxes meet (all pairs, or binned) are run.
    from voxtrel import crossings

    if binned:
        monkeypatch.setattr(crossings, "SMALL", 0)
    rng = np.random.default_rng(seed)
    vertices = rng.integers(0, 4, size=(40, 3)).astype(np.float64) * 0.1 + 0.3
    faces = np.array([rng.choice(40, 3, replace=False) for _ in range(60)], dtype=np.int64)
    got = [tuple(p) for p in crossing_pairs(vertices, faces).tolist()]
    assert got == _brute_force(vertices, faces)
    assert got  # the lattice is dense enough that some do cross


@pytest.mark.parametrize(
    "second, crossing",
    [
        ([[0.2, 0.2, -1.0], [0.3, 0.2, 1.0], [0.2, 0.3, 1.0]], True),  # pierces the first
        ([[1.0, 1.0, 0.0], [2.0, 0.0, 0.0], [2.0, 1.0, 0.0]], True),  # same plane, touching along an edge
        ([[1.1, 1.0, 0.0], [2.1, 0.0, 0.0], [2.1, 1.0, 0.0]], False),  # same plane, side by side
        ([[0.1, 0.1, 0.0], [0.5, 0.1, 0.0], [0.1, 0.5, 0.0]], True),  # same plane, inside the first
        ([[0.2, 0.2, 1e-12], [0.6, 0.2, 1e-12], [0.2, 0.6, 1e-12]], False),  # parallel, just above
        ([[0.5, 0.5, 0.0], [0.5, 0.5, 1.0], [1.0, 1.0, 1.0]], True),  # a corner on the first's edge
    ],
)
def test_crossing_cases(second, crossing):
    vertices = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 2.0, 0.0], *second])
    faces = np.array([[0, 1, 2], [3, 4, 5]])
    assert len(crossing_pairs(vertices, faces)) == int(crossing)
    # Sharing an edge is not crossing, whatever else the two do.
    assert len(crossing_pairs(vertices, np.array([[0, 1, 2], [1, 0, 5]]))) == 0


@pytest.mark.parametrize(
    "second, crossing",
    [
        ([[0.5, 0.5, -1.0], [0.5, 0.5, 1.0]], True),  # stands through the first
        ([[0.5, 0.2, 0.0], [0.2, 0.5, 0.0]], True),  # lies on the first
        ([[-1.0, 0.5, 0.0], [-1.0, -0.5, 0.0]], False),  # lies beside it in its plane
        ([[-1.0, 0.5, 1.0], [-1.0, -0.5, 1.0]], False),  # rises away from it
        ([[1.0, 1.0, 0.0], [1.0, 1.0, 1.0]], True),  # touches the first's far edge
    ],
)
def test_triangles_sharing_a_corner_cross_where_they_meet_away_from_it(second, crossing):
    vertices = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 2.0, 0.0], *second])
    faces = np.array([[0, 1, 2], [0, 3, 4]])
    assert len(crossing_pairs(vertices, faces)) == int(crossing)


@pytest.mark.parametrize("seed", range(3))
def test_fans_are_skipped_only_where_they_cannot_fold(seed):
    # A ball's mesh with its vertices shaken by up to a cell: fans fold over
    # here and there. Pairs sharing one corner are skipped at vertices whose fan
    # tiles a single turn; the pairs found must be those exact arithmetic finds
    # among all pairs that share a corner.
    ball = voxtrel.mesh(fields.sphere(0.8), (-1.0,) * 3, (1.0,) * 3, max_depth=4, normals=False)
    rng = np.random.default_rng(seed)
    vertices = ball.vertices + rng.uniform(-1.0, 1.0, ball.vertices.shape) * (2.0 / 16)
    faces = ball.faces
    found = {tuple(p) for p in crossing_pairs(vertices, faces).tolist()}
    fans = set()
    for v in range(len(vertices)):
        around = np.flatnonzero((faces == v).any(axis=1)).tolist()
        fans |= {(i, j) for i, j in combinations(around, 2) if len(set(faces[i]) & set(faces[j])) == 1}
    expected = {pair for pair in fans if _meet(vertices, faces, *pair)}
    assert expected and expected == {pair for pair in found if pair in fans}
    # Unshaken, no fan of the ball folds.
    assert len(crossing_pairs(ball.vertices, faces)) == 0


# The first triangle (0, 1, 2) lies in z = 0; the second shares corners with it
# by index (0, 1, 2) or brings its own (3, 4, 5).
@pytest.mark.parametrize(
    "second, points, meet",
    [
        ([1, 0, 3], [[1.0, 1.0, 0.0]], True),  # folded flat onto the first across edge 01
        ([1, 0, 3], [[1.0, -1.0, 0.0]], False),  # flat, on the other side of the edge
        ([1, 0, 3], [[1.0, 1.0, 1e-9]], False),  # folded, but not quite flat: a sharp crease
        ([0, 3, 4], [[0.5, 0.5, -1.0], [0.5, 0.5, 1.0]], True),  # an edge through the corner's other side
        ([0, 3, 4], [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0]], False),  # flat, the corner's other side
        ([0, 3, 4], [[1.0, 0.5, 0.0], [0.5, 1.0, 0.0]], True),  # flat, inside the first at the corner
        ([0, 3, 4], [[2.0, 0.0, 0.0], [0.0, -1.0, 0.0]], True),  # flat, an edge run along the first's
        ([0, 3, 4], [[1.0, 1.0, 1.0], [1.0, 1.0, 2.0]], False),  # above, touching at the corner alone
        ([0, 3, 4], [[0.5, -1.0, -1.0], [0.5, 1.0, 1.0]], True),  # its far edge pierces the first
    ],
)
def test_triangles_that_share_corners(second, points, meet):
    vertices = np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 2.0, 0.0], *points])
    faces = np.array([[0, 1, 2], second])
    assert len(corner_pairs(vertices, faces)) == int(meet)
    # crossing_pairs, by its own test, agrees on pairs that share one corner and
    # leaves pairs that share an edge to corner_pairs.
    assert len(crossing_pairs(vertices, faces)) == int(meet and len(set(second) & {0, 1, 2}) == 1)


def _brute_force_sharing(vertices, faces):
    found = []
    for i, j in combinations(range(len(faces)), 2):
        one, two = faces[i].tolist(), faces[j].tolist()
        common = [c for c in one if c in two]
        if not common:
            continue
        p, q = _exact(vertices, faces[i], faces[j])
        if len(common) == 3:
            meet = True
        elif len(common) == 2:
            k = next(k for k in range(3) if one[k] not in common)
            meet = meet_beyond_edge(p[(k + 1) % 3], p[(k + 2) % 3], p[k], q[next(k for k in range(3) if two[k] not in common)])
        else:
            a, b = one.index(common[0]), two.index(common[0])
            meet = meet_beyond_corner(p[a], (p[(a + 1) % 3], p[(a + 2) % 3]), (q[(b + 1) % 3], q[(b + 2) % 3]))
        if meet:
            found.append((i, j))
    return found


@pytest.mark.parametrize("seed", range(6))
def test_the_float_filter_agrees_with_exact_arithmetic_on_triangles_sharing_corners(seed):
    # Few corners on a coarse lattice: triangles share corners and edges, and
    # lie in one plane, often.
    rng = np.random.default_rng(seed)
    lattice = np.stack(np.meshgrid(*[np.arange(3)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
    vertices = lattice[rng.choice(len(lattice), 12, replace=False)].astype(np.float64) * 0.1 + 0.3
    faces = np.array([rng.choice(12, 3, replace=False) for _ in range(40)], dtype=np.int64)
    got = [tuple(p) for p in corner_pairs(vertices, faces).tolist()]
    assert got == _brute_force_sharing(vertices, faces)
    assert got


def test_a_closed_mesh_has_no_triangles_meeting_beyond_shared_corners():
    mesh = voxtrel.mesh(fields.sphere(1.0), (-1.5,) * 3, (1.5,) * 3, min_depth=3, max_depth=5, normals=False)
    assert len(mesh.faces) > 1000
    assert len(corner_pairs(mesh.vertices, mesh.faces)) == 0


def test_folds_of_a_clipped_gyroid_are_mended_without_opening_the_surface(monkeypatch):
    import voxtrel.meshing as door
    from voxtrel.repair import remove_crossings

    captured = {}

    def capture(vertices, faces, normals, cell=None):
        captured["raw"] = (vertices, faces, normals)
        return remove_crossings(vertices, faces, normals, cell)

    monkeypatch.setattr(door, "remove_crossings", capture)
    part = fields.gyroid(period=0.8) & fields.sphere(1.2)
    result = voxtrel.mesh(part, (-1.5,) * 3, (1.5,) * 3, max_depth=6)
    raw_vertices, raw_faces, raw_normals = captured["raw"]
    raw_pairs = crossing_pairs(raw_vertices, raw_faces)
    # Both kinds are there to mend: pairs apart, and fans folded over a shared corner.
    sharing = [len(set(raw_faces[i]) & set(raw_faces[j])) for i, j in raw_pairs]
    assert 0 in sharing and 1 in sharing
    assert result.stats["mended_crossings"] > 0 and result.stats["crossings_left"] == 0
    assert len(crossing_pairs(result.vertices, result.faces)) == 0
    before, after = check_mesh(raw_vertices, raw_faces, raw_normals), result.check()
    assert after.is_watertight and after.is_manifold
    # Specks stuck through the surface are dropped (closed, each a sphere's
    # Euler characteristic); mending itself keeps parts and topology.
    specks = result.stats["crossing_specks"]
    assert (after.parts, after.euler_characteristic) == (before.parts - specks, before.euler_characteristic - 2 * specks)
    assert after.facing_against <= before.facing_against
    # No vertex moves: every one is one of the engine's, on the level set.
    assert {tuple(p) for p in result.vertices} <= {tuple(p) for p in raw_vertices}
    # A mesh without folds comes back as it is.
    ball = voxtrel.mesh(fields.sphere(0.8), (-1.0,) * 3, (1.0,) * 3, max_depth=5)
    same = remove_crossings(ball.vertices, ball.faces, ball.normals)
    assert same[3:] == (0, 0, 0) and same[1] is ball.faces


def test_without_normals_faults_are_judged_against_the_mesh_own_normals():
    # normals=False: no field normals to judge by, so the mesh's own are used for
    # turned-over slivers and crossings (nothing extra is asked of the field).
    part = fields.gyroid(period=0.8) & fields.sphere(1.2)
    plain = voxtrel.mesh(part, (-1.5,) * 3, (1.5,) * 3, max_depth=6, normals=False)
    assert plain.normals is None
    assert plain.stats["collapsed_slivers"] > 0 and plain.stats["crossings_left"] == 0
    assert len(crossing_pairs(plain.vertices, plain.faces)) == 0
    found = plain.check()
    assert found.is_watertight and found.is_manifold and found.degenerate_triangles == 0
    with_normals = voxtrel.mesh(part, (-1.5,) * 3, (1.5,) * 3, max_depth=6)
    # Only the small closed parts' vertices are asked of the field, so that a
    # speck closed the wrong way is still told from a real one: the same parts.
    islands = plain.stats["stage_points"]["islands"]
    assert 0 < islands < 0.01 * plain.stats["points"]
    # Beyond those, and the triangles judged at their centroids, the same points.
    facing = [m.stats["stage_points"].get("facing", 0) for m in (plain, with_normals)]
    assert plain.stats["points"] - islands - facing[0] <= with_normals.stats["points"] - facing[1]
    assert plain.stats["flawed_islands"] == with_normals.stats["flawed_islands"] > 0
    assert found.parts == with_normals.check().parts


@pytest.mark.parametrize("values_only", [False, True])
def test_caps_across_thin_wedge_tips_are_mended_by_the_field_at_their_centroids(values_only, monkeypatch):
    # Where the gyroid's sheets leave the ball at a grazing angle the solid ends
    # in wedges thinner than a cell, and triangles joining their two faces face
    # along the ridge: against the field's gradient at their centroids.
    import voxtrel.meshing as door

    part = fields.gyroid(period=0.8) & fields.sphere(1.2)
    handed = (lambda p: part(p)[0]) if values_only else part

    def against(mesh):
        v, f = mesh.vertices, mesh.faces
        a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
        return int(np.count_nonzero(np.einsum("ij,ij->i", np.cross(b - a, c - a), part((a + b + c) / 3.0)[1]) < 0.0))

    mesh = voxtrel.mesh(handed, (-1.5,) * 3, (1.5,) * 3, max_depth=6, normals=not values_only)
    monkeypatch.setattr(door, "remove_centroid_folds", lambda v, f, n, suspects, facing: (v, f, n, 0, 0))
    unmended = voxtrel.mesh(handed, (-1.5,) * 3, (1.5,) * 3, max_depth=6, normals=not values_only)
    assert against(unmended) > 100
    # With gradients every cap at this depth goes (a change of two steps mends
    # the ones no single flip or collapse does); judged by values alone a few stay.
    assert against(mesh) <= (0.2 if values_only else 0.02) * against(unmended)
    if not values_only:
        # Judged by the field's own gradients, the door knows which it left.
        assert against(mesh) == mesh.stats["facing_left"]
    found = mesh.check()
    assert found.is_watertight and found.is_manifold and found.degenerate_triangles == 0
    assert found.parts == unmended.check().parts
    assert len(crossing_pairs(mesh.vertices, mesh.faces)) == 0
    # Flips and collapses only: every vertex is one the engine placed.
    assert {tuple(p) for p in mesh.vertices} <= {tuple(p) for p in unmended.vertices}
    # A point or two for each triangle judged: a few per cent of the call.
    assert 0 < mesh.stats["stage_points"]["facing"] < 0.05 * mesh.stats["points"]


def test_sheets_touching_at_a_shared_spot_are_parted_though_nothing_folds():
    # Two closed surfaces whose vertices meet at one place, given as two
    # vertices (where a thin wall pinches to a point, the vertices of its two
    # sides can land on one spot): no fold is near, yet their triangles meet.
    from voxtrel.repair import remove_crossings

    def ball(center, tip):
        # A ball of 7 rings of 12 vertices and two poles, the lower one at ``tip``.
        rings = [(np.sin(a), np.cos(a)) for a in np.linspace(0.0, np.pi, 9)[1:-1]]
        points = [(0.0, 0.0, 1.0)] + [
            (s * np.cos(b), s * np.sin(b), c) for s, c in rings for b in np.linspace(0.0, 2 * np.pi, 13)[:-1]
        ] + [(0.0, 0.0, -1.0)]
        points = np.asarray(points) * 0.5 + center
        points[-1] = tip
        faces = [(0, 1 + (k + 1) % 12, 1 + k) for k in range(12)]
        for r in range(len(rings) - 1):
            for k in range(12):
                a, b = 1 + 12 * r + k, 1 + 12 * r + (k + 1) % 12
                faces += [(a, b, b + 12), (a, b + 12, a + 12)]
        last = len(points) - 1
        faces += [(last, last - 12 + k, last - 12 + (k + 1) % 12) for k in range(12)]
        return points, np.asarray(faces)

    # A ball on a spike, and its mirror image below turned about the spike's tip
    # by 30 degrees: they touch there (sheets lying face to face are another matter).
    spot = np.array([0.013, -0.007, 0.0])
    upper, upper_faces = ball(np.array([0.0, 0.0, 0.7]), spot)
    c, s = np.cos(np.radians(30.0)), np.sin(np.radians(30.0))
    turn = np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])
    lower, lower_faces = (upper * (1.0, 1.0, -1.0) - spot) @ turn.T + spot, upper_faces[:, ::-1]
    lower[-1] = spot
    vertices = np.concatenate([upper, lower])
    faces = np.concatenate([upper_faces, lower_faces + len(upper)])
    assert check_mesh(vertices, faces).is_watertight
    assert len(crossing_pairs(vertices, faces)) > 0
    normals = np.zeros_like(vertices)
    np.add.at(normals, faces.ravel(), np.repeat(np.cross(vertices[faces[:, 1]] - vertices[faces[:, 0]],
                                                         vertices[faces[:, 2]] - vertices[faces[:, 0]]), 3, axis=0))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    mended_vertices, mended_faces, _, mended, left, _ = remove_crossings(vertices, faces, normals)
    assert mended > 0 and left == 0
    assert len(crossing_pairs(mended_vertices, mended_faces)) == 0
    after = check_mesh(mended_vertices, mended_faces)
    assert after.is_watertight and after.is_manifold and after.parts == 2
    # One of the two vertices went into a neighbour: no vertex moved.
    assert len(mended_vertices) == len(vertices) - 1
    assert {tuple(p) for p in mended_vertices} <= {tuple(p) for p in vertices}
