import numpy as np
import pytest

import voxtrel
from voxtrel import fields
from voxtrel.check import MeshCheck, check_mesh

# A tetrahedron with outward, counter-clockwise faces.
TETRA_V = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
TETRA_F = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.int64)


def two_tetrahedra(shared_vertex):
    """A second tetrahedron touching the first at vertex 3 or lying apart from it."""
    offset = TETRA_V[3] if shared_vertex else np.array([5.0, 0.0, 0.0])
    second_v = TETRA_V + offset
    if shared_vertex:
        # Its vertex 0 is the first one's vertex 3; its others are new.
        vertices = np.vstack([TETRA_V, second_v[1:]])
        mapping = np.array([3, 4, 5, 6])
    else:
        vertices = np.vstack([TETRA_V, second_v])
        mapping = np.arange(4, 8)
    return vertices, np.vstack([TETRA_F, mapping[TETRA_F]])


def mesh(name):
    if name == "tetrahedron":
        return TETRA_V, TETRA_F
    if name == "two tetrahedra apart":
        return two_tetrahedra(shared_vertex=False)
    if name == "two tetrahedra sharing a vertex":
        return two_tetrahedra(shared_vertex=True)
    if name == "flipped triangle":
        return TETRA_V, np.vstack([TETRA_F[:3], TETRA_F[3, ::-1]])
    if name == "open fan":
        return TETRA_V, TETRA_F[:3]
    if name == "three triangles on one edge":
        v = np.array([[0, 0, 0], [1, 0, 0], [0.5, 1, 0], [0.5, -1, 0], [0.5, 0, 1]], dtype=np.float64)
        return v, np.array([[0, 1, 2], [1, 0, 3], [0, 1, 4]])
    if name == "bow tie":
        v = np.array([[0, 0, 0], [1, 1, 0], [1, -1, 0], [-1, 1, 0], [-1, -1, 0]], dtype=np.float64)
        return v, np.array([[0, 2, 1], [0, 3, 4]])
    if name == "collinear triangle":
        v = np.array([[0, 0, 0], [1, 1, 1], [3, 3, 3]], dtype=np.float64)
        return v, np.array([[0, 1, 2]])
    if name == "tetrahedron and unused vertices":
        return np.vstack([TETRA_V, [[9, 9, 9], [8, 8, 8]]]), TETRA_F
    trimesh = pytest.importorskip("trimesh")
    if name == "icosphere":
        made = trimesh.creation.icosphere(subdivisions=2)
    elif name == "torus":
        made = trimesh.creation.torus(major_radius=1.0, minor_radius=0.3)
    else:
        raise KeyError(name)
    return made.vertices, made.faces


# Expected: vertices, edges, triangles, boundary, non-manifold edges, non-manifold
# vertices, inconsistent edges, degenerate triangles, parts; then Euler
# characteristic, manifold, watertight.
CASES = [
    ("tetrahedron", (4, 6, 4, 0, 0, 0, 0, 0, 1), 2, True, True),
    ("tetrahedron and unused vertices", (4, 6, 4, 0, 0, 0, 0, 0, 1), 2, True, True),
    ("two tetrahedra apart", (8, 12, 8, 0, 0, 0, 0, 0, 2), 4, True, True),
    ("two tetrahedra sharing a vertex", (7, 12, 8, 0, 0, 1, 0, 0, 1), 3, False, False),
    ("flipped triangle", (4, 6, 4, 0, 0, 0, 3, 0, 1), 2, True, False),
    ("open fan", (4, 6, 3, 3, 0, 0, 0, 0, 1), 1, True, False),
    ("three triangles on one edge", (5, 7, 3, 6, 1, 2, 0, 0, 1), 1, False, False),
    ("bow tie", (5, 6, 2, 6, 0, 1, 0, 0, 1), 1, False, False),
    ("collinear triangle", (3, 3, 1, 3, 0, 0, 0, 1, 1), 1, True, False),
    ("icosphere", (162, 480, 320, 0, 0, 0, 0, 0, 1), 2, True, True),
    ("torus", (1024, 3072, 2048, 0, 0, 0, 0, 0, 1), 0, True, True),
]


@pytest.mark.parametrize("name, counts, euler, manifold, watertight", CASES, ids=[c[0] for c in CASES])
def test_hand_made_meshes(name, counts, euler, manifold, watertight):
    vertices, faces = mesh(name)
    found = check_mesh(vertices, faces)
    assert found == MeshCheck(*counts)
    assert found.euler_characteristic == euler
    assert found.is_manifold is manifold
    assert found.is_watertight is watertight
    assert (found.problems() == []) is watertight


def test_fault_count_does_not_depend_on_face_order():
    vertices, faces = two_tetrahedra(shared_vertex=True)
    rng = np.random.default_rng(5)
    shuffled = faces[rng.permutation(len(faces))]
    rolled = np.roll(shuffled, 1, axis=1)  # same triangles, other first corner
    assert check_mesh(vertices, rolled) == check_mesh(vertices, faces)


def test_agrees_with_trimesh_on_an_extracted_mesh():
    trimesh = pytest.importorskip("trimesh")
    vertices, faces = voxtrel.extract_mesh(fields.torus(0.9, 0.3), (-1.5,) * 3, (1.5,) * 3, 3, 6)
    found = check_mesh(vertices, faces)
    reference = voxtrel.to_trimesh(vertices, faces)
    assert found.is_watertight and reference.is_watertight
    assert found.euler_characteristic == reference.euler_number == 0
    assert found.parts == 1 and found.degenerate_triangles == 0
    # Cutting out one triangle opens its three edges; doubling one crowds them.
    assert check_mesh(vertices, faces[1:]).boundary_edges == 3
    crowded = check_mesh(vertices, np.vstack([faces, faces[:1]]))
    assert crowded.non_manifold_edges == 3 and not crowded.is_watertight


def test_empty_and_invalid_input():
    empty = check_mesh(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64))
    assert empty.triangles == 0 and not empty.is_watertight and empty.problems() == ["empty mesh"]
    with pytest.raises(ValueError, match="outside 0..3"):
        check_mesh(TETRA_V, TETRA_F + 1)
    with pytest.raises(ValueError, match=r"faces must have shape \(F, 3\)"):
        check_mesh(TETRA_V, TETRA_F[:, :2])
