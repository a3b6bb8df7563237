import numpy as np
import pytest

trimesh = pytest.importorskip("trimesh")

import voxtrel  # noqa: E402

# A tetrahedron with outward, counter-clockwise faces: volume 1/6.
VERTICES = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
FACES = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], dtype=np.int64)


@pytest.mark.parametrize("extension", ["ply", "obj", "stl", "PLY"])
def test_round_trip(tmp_path, extension):
    path = tmp_path / f"tetra.{extension}"
    assert voxtrel.save_mesh(path, VERTICES, FACES) == extension.lower()
    loaded = trimesh.load(path, force="mesh")
    assert len(loaded.faces) == 4 and len(loaded.vertices) == 4
    assert loaded.volume == pytest.approx(1 / 6)


def test_ply_is_binary(tmp_path):
    path = tmp_path / "tetra.ply"
    voxtrel.save_mesh(path, VERTICES, FACES)
    header = path.read_bytes().split(b"end_header")[0]
    assert b"format binary_little_endian 1.0" in header


def test_file_type_overrides_the_extension(tmp_path):
    path = tmp_path / "tetra.mesh"
    assert voxtrel.save_mesh(path, VERTICES, FACES, file_type="stl") == "stl"
    assert trimesh.load(path, file_type="stl").volume == pytest.approx(1 / 6)


def test_unknown_extension(tmp_path):
    with pytest.raises(ValueError, match=r"\.vtk is not one of \.ply, \.obj, \.stl"):
        voxtrel.save_mesh(tmp_path / "tetra.vtk", VERTICES, FACES)
    assert not (tmp_path / "tetra.vtk").exists()


def test_to_trimesh_keeps_vertex_and_face_order():
    mesh = voxtrel.to_trimesh(VERTICES[::-1], FACES)
    np.testing.assert_array_equal(mesh.vertices, VERTICES[::-1])
    np.testing.assert_array_equal(mesh.faces, FACES)
    with pytest.raises(ValueError, match="outside 0..3"):
        voxtrel.to_trimesh(VERTICES, FACES + 1)


def test_extracted_mesh_exports_closed(tmp_path):
    vertices, faces = voxtrel.extract_mesh(voxtrel.fields.sphere(0.8), (-1, -1, -1), (1, 1, 1), 2, 5)
    path = tmp_path / "ball.ply"
    voxtrel.save_mesh(path, vertices, faces)
    loaded = trimesh.load(path, process=False)
    np.testing.assert_array_equal(loaded.faces, faces)
    assert loaded.is_watertight and loaded.volume > 0


@pytest.mark.parametrize(
    "x, written",
    [
        (0.0, "0.00000000"),
        (-0.5, "-0.50000000"),
        (1234.25, "1234.25000000"),
        (-1e-9, "0.00000000"),  # rounds to zero: no sign
        (99.999999996, "100.00000000"),  # the carry reaches the whole part
        (-3.000000004, "-3.00000000"),
        (-123456789.5, "-123456789.50000000"),
    ],
)
def test_obj_coordinates(tmp_path, x, written):
    vertices = VERTICES.copy()
    vertices[1, 0] = x
    path = tmp_path / "tetra.obj"
    voxtrel.save_mesh(path, vertices, FACES)
    lines = path.read_text().splitlines()
    v_lines = [line.split() for line in lines if line.startswith("v ")]
    f_lines = [line.split() for line in lines if line.startswith("f ")]
    assert v_lines[1] == ["v", written, "0.00000000", "0.00000000"]
    assert [[int(i) for i in line[1:]] for line in f_lines] == (FACES + 1).tolist()


def test_obj_of_huge_coordinates_goes_through_trimesh(tmp_path):
    vertices = VERTICES * 1e12
    path = tmp_path / "big.obj"
    voxtrel.save_mesh(path, vertices, FACES)
    loaded = trimesh.load(path, process=False, maintain_order=True)
    np.testing.assert_allclose(loaded.vertices, vertices, rtol=1e-8)


def test_extracted_mesh_round_trips_through_obj(tmp_path):
    vertices, faces = voxtrel.extract_mesh(voxtrel.fields.torus(0.9, 0.3), (-1.5,) * 3, (1.5,) * 3, 3, 6)
    path = tmp_path / "torus.obj"
    voxtrel.save_mesh(path, vertices, faces)
    loaded = trimesh.load(path, process=False, maintain_order=True)
    np.testing.assert_array_equal(loaded.faces, faces)
    assert np.abs(loaded.vertices - vertices).max() <= 5e-9


@pytest.mark.parametrize("coordinates, exact", [("float64", True), ("float32", False)])
def test_ply_keeps_vertices_to_the_bit_in_float64(tmp_path, coordinates, exact):
    mesh = voxtrel.mesh(voxtrel.fields.sphere(0.7), (-1, -1, -1), (1, 1, 1), max_depth=4)
    path = tmp_path / "ball.ply"
    mesh.save(path, coordinates=coordinates)
    back = trimesh.load(path, process=False)
    np.testing.assert_array_equal(back.faces, mesh.faces)
    if exact:
        np.testing.assert_array_equal(back.vertices, mesh.vertices)
    else:
        assert not np.array_equal(back.vertices, mesh.vertices)
        np.testing.assert_allclose(back.vertices, mesh.vertices, rtol=1e-7, atol=0)
    with pytest.raises(ValueError, match="coordinates must be 'float64' or 'float32'"):
        mesh.save(path, coordinates="float16")
