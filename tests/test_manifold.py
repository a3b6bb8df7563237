"""The manifold mode of voxtrel.mesh: closed 2-manifolds where the surface
closes inside the box, against the fixed faces (manifold=False), which stay
those of _voxtrel.extract_mesh."""


import numpy as np
import pytest

import _voxtrel
import voxtrel
from voxtrel import fields
from threads import mesh_digest


def faults(m):
    """The topology counts of the shared checker that the mode must bring to zero."""
    found = voxtrel.check_mesh(m.vertices, m.faces)
    return {
        "boundary edges": found.boundary_edges,
        "non-manifold edges": found.non_manifold_edges,
        "edges run twice one way": found.inconsistent_edges,
        "non-manifold vertices": found.non_manifold_vertices,
        "euler": found.euler_characteristic,
    }


def split_fans(vertices, faces):
    return voxtrel.check_mesh(vertices, faces).non_manifold_vertices


def clipped_gyroid():
    return fields.gyroid(period=0.8) & fields.sphere(1.2)


def two_spheres(depth):
    gap = 0.3 * 2.4 / 2**depth  # 0.3 cell, across a face diagonal
    u = np.array([1.0, 1.0, 0.0]) / np.sqrt(2.0)
    return fields.sphere(0.5, tuple(0.01 - u * (0.5 + gap / 2))) | fields.sphere(0.5, tuple(0.01 + u * (0.5 + gap / 2)))


def bracket():
    return fields.box((1.5, 0.3, 0.3)) | fields.capsule((0, 0, 0), (0, 0, 1.2), 0.3)


def tilted_plate(depth):
    thick = 1.1 * 2.0 / 2**depth  # about one cell
    plate = fields.box((0.7, 0.7, thick / 2))
    c, s = np.cos(np.radians(20)), np.sin(np.radians(20))
    turn = np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])

    def field(points):
        values, gradients = plate(np.asarray(points) @ turn)
        return values, gradients @ turn.T

    return field


CUBE = ((-1.0,) * 3, (1.0,) * 3)
# name, field, box, depth, Euler characteristic (None: not fixed), fixed faces faulty
SHAPES = [
    ("gyroid-5", clipped_gyroid(), ((-1.5,) * 3, (1.5,) * 3), 5, None, True),
    ("gyroid-6", clipped_gyroid(), ((-1.5,) * 3, (1.5,) * 3), 6, None, True),
    ("gyroid-7", clipped_gyroid(), ((-1.5,) * 3, (1.5,) * 3), 7, None, True),
    ("two-spheres", two_spheres(6), ((-1.2,) * 3, (1.2,) * 3), 6, None, False),
    ("box-capsule", bracket(), ((-2, -1, -1), (2, 1, 1.8)), 6, 2, False),
    ("plate", tilted_plate(6), CUBE, 6, None, False),
    (
        "smooth-union",
        fields.smooth_union(fields.sphere(0.5, (-0.35, 0, 0)), fields.sphere(0.45, (0.35, 0.1, 0)), 0.2),
        CUBE,
        6,
        2,
        False,
    ),
    ("sphere", fields.sphere(0.8), CUBE, 5, 2, False),
    ("torus", fields.torus(0.7, 0.25), CUBE, 6, 0, False),
]


@pytest.mark.parametrize(
    "field, box, depth, euler, faulty", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES]
)
def test_manifold_mode_closes_what_the_fixed_faces_leave_non_manifold(field, box, depth, euler, faulty):
    fixed = voxtrel.mesh(field, *box, min_depth=4, max_depth=depth, normals=False, manifold=False)
    mesh = voxtrel.mesh(field, *box, min_depth=4, max_depth=depth, normals=False)
    found = faults(mesh)
    assert {k: v for k, v in found.items() if k != "euler"} == {
        "boundary edges": 0,
        "non-manifold edges": 0,
        "edges run twice one way": 0,
        "non-manifold vertices": 0,
    }
    assert mesh.is_watertight
    if euler is not None:
        assert found["euler"] == euler
    before = faults(fixed)
    if faulty:
        assert before["non-manifold edges"] + before["non-manifold vertices"] > 0
    # Vertex error (max |field| at the vertices) no worse than the fixed faces'.
    assert np.abs(field(mesh.vertices)[0]).max() <= np.abs(field(fixed.vertices)[0]).max()


def test_box_corners_are_kept():
    corners = np.array([(x, y, z) for x in (-1.5, 1.5) for y in (-0.3, 0.3) for z in (-0.3, 0.3)])
    cell = 4.0 / 2**6
    nearest = {}
    for manifold in (False, True):
        m = voxtrel.mesh(bracket(), (-2, -1, -1), (2, 1, 1.8), min_depth=4, max_depth=6, manifold=manifold)
        nearest[manifold] = np.linalg.norm(corners[:, None] - m.vertices[None], axis=2).min(axis=1) / cell
    assert nearest[True].max() < 0.05
    assert np.all(nearest[True] <= nearest[False])


def test_a_cell_between_two_small_cavities_gets_a_vertex_for_each():
    # Outside only within 0.3 cell of the lattice points (0,0,0) and (h,h,h):
    # the cell [0, h]^3 has one group of inside corners, and the surface
    # crosses it twice, around each of its outside corners.
    h = 1.0 / 8

    def field(p):
        return 0.3 * h - np.minimum(np.linalg.norm(p, axis=1), np.linalg.norm(p - h, axis=1)), None

    for manifold, vertices, fans in ((False, 1, 1), (True, 2, 0)):
        m = voxtrel.mesh(field, (-0.5,) * 3, (0.5,) * 3, min_depth=3, max_depth=3, manifold=manifold, normals=False)
        assert np.all((m.vertices > 0) & (m.vertices < h), axis=1).sum() == vertices
        assert split_fans(m.vertices, m.faces) == fans
        assert len(m.parts()) == vertices  # parts joined at the shared vertex, or apart


def test_without_manifold_the_arrays_are_extract_mesh_s():
    field = clipped_gyroid()
    v, t = _voxtrel.extract_mesh(field, (-1.5,) * 3, (1.5,) * 3, 4, 6)
    m = voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, min_depth=4, max_depth=6, keep="largest", normals=False,
                     evaluation="exact", manifold=False)
    assert np.array_equal(m.vertices, v) and np.array_equal(m.faces, t)
    assert split_fans(v, t) > 0  # the case the manifold mode changes


def test_manifold_is_a_flag():
    with pytest.raises(TypeError, match="manifold must be True or False"):
        voxtrel.mesh(fields.sphere(0.5), (-1,) * 3, (1,) * 3, max_depth=3, manifold=1)


GYROID_CALL = (
    "fields.gyroid(period=0.8) & fields.sphere(1.2), (-1.5,) * 3, (1.5,) * 3, min_depth=4, max_depth=6"
)


def test_same_manifold_mesh_on_one_core_and_on_all():
    one = mesh_digest(GYROID_CALL, one_core=True)
    assert int(one[0]) > 1000
    assert one == mesh_digest(GYROID_CALL, one_core=False)
