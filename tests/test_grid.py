import numpy as np
import pytest

import voxtrel
from voxtrel import fields, volume
from voxtrel.cli import main
from sample_fields import central_differences

SPACING = (0.5, 2.0, 1.25)
ORIGIN = (1.0, -2.0, 3.0)
SHAPE = (6, 5, 7)
INTERPOLATIONS = ["linear", "cubic"]


def index_coords(points, spacing=SPACING, origin=ORIGIN):
    return (points - np.asarray(origin)) / np.asarray(spacing)


def world_points(shape, spacing=SPACING, origin=ORIGIN, count=500, seed=0, margin=0.0):
    """Random points inside the array's box, at least `margin` voxels from its faces."""
    rng = np.random.default_rng(seed)
    u = rng.uniform(margin, np.asarray(shape) - 1 - margin, size=(count, 3))
    return np.asarray(origin) + u * np.asarray(spacing)


def samples_of(function, shape=SHAPE):
    i, j, k = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape), indexing="ij")
    return function(i, j, k)


def linear(i, j, k):
    return 3.0 * i - 2.0 * j + k + 20.0


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.uint16, ">i2", np.int64])
def test_linear_data_is_reproduced_up_to_the_edges(interpolation, dtype):
    data = samples_of(linear).astype(dtype)
    field = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation=interpolation)
    points = np.vstack([world_points(SHAPE), *field.bounds])
    values, gradients = field(points)
    u = index_coords(points)
    np.testing.assert_allclose(values, linear(u[:, 0], u[:, 1], u[:, 2]), rtol=0, atol=1e-12)
    expected = np.array([3.0, -2.0, 1.0]) / np.asarray(SPACING)
    np.testing.assert_allclose(gradients, np.broadcast_to(expected, gradients.shape), rtol=0, atol=1e-12)


def test_cubic_reproduces_quadratic_data_away_from_the_edges():
    def quadratic(i, j, k):
        return (i - 2.0) ** 2 - 0.5 * j * k + 0.25 * k**2 + i * j

    field = fields.grid(samples_of(quadratic), spacing=SPACING, origin=ORIGIN, interpolation="cubic")
    # The edge cells use linearly extrapolated ghost samples; the inner ones are exact.
    points = world_points(SHAPE, margin=1.0)
    values, gradients = field(points)
    i, j, k = index_coords(points).T
    np.testing.assert_allclose(values, quadratic(i, j, k), rtol=0, atol=1e-12)
    exact = np.stack([2.0 * (i - 2.0) + j, -0.5 * k + i, -0.5 * j + 0.5 * k], axis=1) / np.asarray(SPACING)
    np.testing.assert_allclose(gradients, exact, rtol=0, atol=1e-12)


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
def test_samples_are_reproduced_at_their_positions(interpolation):
    data = np.random.default_rng(1).normal(size=SHAPE)
    field = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation=interpolation)
    index = np.argwhere(np.ones(SHAPE, dtype=bool))
    values, _ = field(np.asarray(ORIGIN) + index * np.asarray(SPACING))
    np.testing.assert_allclose(values, data.ravel(), rtol=0, atol=1e-12)


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
def test_gradients_are_the_derivatives_of_the_interpolant(interpolation):
    data = np.random.default_rng(2).normal(size=SHAPE)
    field = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation=interpolation)
    points = world_points(SHAPE, seed=3)
    # Keep clear of cell faces, where the trilinear gradient jumps.
    u = index_coords(points)
    points = points[np.all(np.abs(u - np.round(u)) > 0.01, axis=1)]
    _, gradients = field(points)
    np.testing.assert_allclose(gradients, central_differences(field, points), rtol=0, atol=1e-6)


@pytest.mark.parametrize("interpolation, continuous", [("linear", False), ("cubic", True)])
def test_gradient_continuity_across_cell_faces(interpolation, continuous):
    data = np.random.default_rng(4).normal(size=SHAPE)
    field = fields.grid(data, interpolation=interpolation)
    rng = np.random.default_rng(5)
    points = rng.uniform(0.5, 3.5, size=(200, 3))
    points[:, 1] = rng.integers(1, SHAPE[1] - 1, size=200)  # on an inner face y = const
    eps = np.array([0.0, 1e-9, 0.0])
    jump = np.abs(field(points + eps)[1] - field(points - eps)[1]).max()
    assert (jump < 1e-6) == continuous


def test_clamped_outside_takes_the_nearest_edge_value_with_flat_slopes():
    data = np.random.default_rng(6).normal(size=SHAPE)
    field = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation="cubic")
    low, high = (np.asarray(b) for b in field.bounds)
    inside = world_points(SHAPE, seed=7, count=50)
    outside = inside.copy()
    outside[:, 0] = high[0] + 5.0  # beyond x only
    outside[:10, 2] = low[2] - 1e6  # and far below z
    projected = np.clip(outside, low, high)
    values, gradients = field(outside)
    expected, expected_gradients = field(projected)
    np.testing.assert_array_equal(values, expected)
    assert np.all(gradients[:, 0] == 0.0) and np.all(gradients[:10, 2] == 0.0)
    np.testing.assert_array_equal(gradients[:, 1], expected_gradients[:, 1])


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
def test_outside_value_is_blended_in_over_one_spacing(interpolation):
    data = samples_of(linear)
    field = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation=interpolation, outside=-7.0)
    edge = np.array([ORIGIN[0] + (SHAPE[0] - 1) * SPACING[0], ORIGIN[1] + SPACING[1], ORIGIN[2] + 2 * SPACING[2]])
    edge_value = linear(SHAPE[0] - 1, 1, 2)
    step = np.array([SPACING[0], 0.0, 0.0])
    values, gradients = field(edge + np.array([0.0, 0.5, 1.0, 40.0, 1e300])[:, None] * step)
    # smoothstep(1/2) = 1/2: halfway between the edge value and the outside value.
    np.testing.assert_allclose(values, [edge_value, (edge_value - 7.0) / 2, -7.0, -7.0, -7.0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(gradients[2:], 0.0, rtol=0, atol=1e-12)
    # Inside the box nothing changes; the slope of the blend matches the interpolant's.
    inside = world_points(SHAPE, seed=10)
    plain = fields.grid(data, spacing=SPACING, origin=ORIGIN, interpolation=interpolation)
    np.testing.assert_array_equal(field(inside)[0], plain(inside)[0])
    beyond = edge + [[0.3 * SPACING[0], 0.1, -0.2]] + np.array([[0, 0, 0], [0, 1, 0], [0, 0, 1]]) * 0.04
    beyond = np.vstack([beyond, edge + [[-0.2, 0.3, 0.1]] - 1.3 * step])  # a corner region too
    np.testing.assert_allclose(field(beyond)[1], central_differences(field, beyond), rtol=0, atol=1e-5)
    assert field.bounds[1][0] == pytest.approx(edge[0] + SPACING[0])


@pytest.mark.parametrize("interpolation", INTERPOLATIONS)
def test_nan_points_are_nan(interpolation):
    field = fields.grid(samples_of(linear), interpolation=interpolation)
    values, gradients = field(np.array([[1.0, np.nan, 1.0], [1.0, 1.0, 1.0]]))
    assert np.isnan(values[0]) and np.isnan(gradients[0]).all()
    assert values[1] == linear(1, 1, 1)


def test_boolean_volume_interpolates_zero_and_one():
    mask = np.zeros((4, 4, 4), dtype=bool)
    mask[2:, :, :] = True
    values, gradients = fields.grid(mask)(np.array([[1.0, 1.0, 1.0], [1.5, 2.0, 2.0], [2.5, 0.0, 3.0]]))
    np.testing.assert_array_equal(values, [0.0, 0.5, 1.0])
    np.testing.assert_array_equal(gradients[1], [1.0, 0.0, 0.0])


@pytest.mark.parametrize("order", ["C", "F"])
def test_integer_volumes_are_used_in_place(order):
    data = np.asarray(samples_of(linear).astype(np.uint16), order=order)
    field = fields.grid(data)
    assert field.values.dtype == np.uint16 and np.shares_memory(field.values, data)
    points = world_points(SHAPE, spacing=(1, 1, 1), origin=(0, 0, 0))
    np.testing.assert_allclose(field(points)[0], linear(*points.T), rtol=0, atol=1e-12)


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_a_point_gets_the_same_result_in_any_batch_and_any_layout(interpolation):
    data = np.random.default_rng(8).normal(size=SHAPE).astype(np.float32)
    field = fields.grid(data, interpolation=interpolation)
    transposed = fields.grid(np.asfortranarray(data), interpolation=interpolation)
    points = world_points(SHAPE, spacing=(1, 1, 1), origin=(0, 0, 0), count=1000, seed=9)
    whole = field(points)
    pieces = [field(points[start:start + 37]) for start in range(0, len(points), 37)]
    np.testing.assert_array_equal(np.concatenate([p[0] for p in pieces]), whole[0])
    np.testing.assert_array_equal(np.concatenate([p[1] for p in pieces]), whole[1])
    np.testing.assert_array_equal(transposed(points)[0], whole[0])
    # Strided points (a column slice) are read as the same points.
    wide = np.repeat(points, 2, axis=1)[:, ::2]
    np.testing.assert_array_equal(field(wide)[0], whole[0])


def test_bounds_and_voxel_depth():
    field = fields.grid(np.zeros((257, 100, 50), dtype=np.uint8), spacing=(0.5, 1.0, 2.0), origin=(1, 2, 3))
    assert field.bounds == ((1.0, 2.0, 3.0), (129.0, 101.0, 101.0))
    # Extent 128 and smallest spacing 0.5: 2^8 cells of 0.5.
    assert field.voxel_depth() == 8


@pytest.mark.parametrize(
    "values, kwargs, error, message",
    [
        (np.zeros((4, 4)), {}, ValueError, "3-D"),
        (np.zeros((4, 4, 4, 2)), {}, ValueError, "3-D"),
        (np.zeros((4, 1, 4)), {}, ValueError, "at least 2 samples"),
        (np.zeros((4, 4, 4), dtype=complex), {}, TypeError, "booleans, integers or floats"),
        (np.full((2, 2, 2), None, dtype=object), {}, TypeError, "booleans, integers or floats"),
        (np.zeros((4, 4, 4)), {"spacing": float("nan")}, ValueError, "spacing must be finite"),
        (np.zeros((4, 4, 4)), {"spacing": (1.0, 0.0, 1.0)}, ValueError, "spacing must be positive"),
        (np.zeros((4, 4, 4)), {"spacing": (1.0, 2.0)}, ValueError, "spacing must have 3"),
        (np.zeros((4, 4, 4)), {"origin": (0.0, float("inf"), 0.0)}, ValueError, "origin must be finite"),
        (np.zeros((4, 4, 4)), {"interpolation": "nearest"}, ValueError, "interpolation must be one of"),
        (np.zeros((4, 4, 4)), {"outside": float("nan")}, ValueError, "outside must be a finite"),
    ],
)
def test_bad_inputs_are_refused(values, kwargs, error, message):
    with pytest.raises(error, match=message):
        fields.grid(values, **kwargs)


def ball(size, radius, center, dtype=np.float64, scale=1.0):
    i, j, k = np.meshgrid(*(np.arange(size, dtype=np.float64),) * 3, indexing="ij")
    distance = np.sqrt((i - center[0]) ** 2 + (j - center[1]) ** 2 + (k - center[2]) ** 2) - radius
    return ((distance + 50.0) * scale).astype(dtype)


@pytest.mark.parametrize(
    "interpolation, dtype, center, outside",
    [
        ("linear", np.float64, (11.3, 12.0, 11.7), None),
        ("cubic", np.float32, (11.3, 12.0, 11.7), None),
        ("linear", np.uint16, (11.3, 12.0, 11.7), None),
        # Cut by the array's faces at x = 0 and z = 23: closed by the outside value.
        ("linear", np.float64, (1.0, 12.0, 21.0), 1000.0),
        ("cubic", np.float64, (1.0, 12.0, 21.0), 1000.0),
    ],
)
def test_volume_meshes_closed_on_the_level_set(interpolation, dtype, center, outside):
    trimesh = pytest.importorskip("trimesh")
    scale = 100.0 if dtype == np.uint16 else 1.0
    # A sampled distance: the inside is below the level.
    field = fields.grid(
        ball(24, 7.0, center, dtype, scale), interpolation=interpolation, outside=outside, inside="below"
    )
    level = 50.0 * scale
    result = voxtrel.mesh(field, *field.bounds, min_depth=3, max_depth=field.voxel_depth(), iso_value=level)
    vertices, faces = result.vertices, result.faces
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    assert mesh.is_watertight and mesh.volume > 0
    values, gradients = field(vertices)
    # Distance to the interpolant's level set, in voxels: rounding, creases
    # of the outside blend included.
    error = np.abs(values - level) / np.linalg.norm(gradients, axis=1)
    assert error.max() < 1e-9
    # The fixed function keeps a few vertices on a face of their cell where the
    # projection onto the surface would leave it; they stay close.
    fixed_vertices, fixed_faces = voxtrel.extract_mesh(field, *field.bounds, 3, field.voxel_depth(), iso_value=level)
    fixed_values, fixed_gradients = field(fixed_vertices)
    assert np.max(np.abs(fixed_values - level) / np.linalg.norm(fixed_gradients, axis=1)) < 0.1
    if outside is None:
        assert mesh.volume == pytest.approx(4.0 / 3.0 * np.pi * 7.0**3, rel=0.03)


def test_npy_volume_is_memory_mapped(tmp_path):
    data = np.asfortranarray(samples_of(linear).astype(np.uint16))
    np.save(tmp_path / "v.npy", data)
    field = volume.load_volume(tmp_path / "v.npy", interpolation="cubic")
    assert isinstance(field.values, np.memmap) and field.values.dtype == np.uint16
    assert field.interpolation == "cubic" and field.spacing == (1.0, 1.0, 1.0)
    np.testing.assert_allclose(field(np.array([[1.5, 2.25, 3.0]]))[0], [linear(1.5, 2.25, 3.0)])


def test_nifti_volume_takes_its_spacing_from_the_header(tmp_path):
    nibabel = pytest.importorskip("nibabel")
    data = samples_of(linear).astype(np.int16)[..., None]  # a trailing axis of length 1
    image = nibabel.Nifti1Image(data, np.diag([0.5, 2.0, 1.25, 1.0]))
    path = tmp_path / "v.nii.gz"
    nibabel.save(image, path)
    field = volume.load_volume(path)
    assert field.shape == SHAPE and field.spacing == (0.5, 2.0, 1.25)
    np.testing.assert_allclose(field(np.array([[1.0, 2.0, 2.5]]))[0], [linear(2.0, 1.0, 2.0)])


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("v.txt", b"", "must be a .npy, .nii, .nii.gz file"),
        ("missing.npy", None, "no such file"),
    ],
)
def test_unreadable_volumes_are_refused(tmp_path, name, content, message):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    with pytest.raises((ValueError, FileNotFoundError), match=message):
        volume.load_volume(tmp_path / name)


def test_command_line_meshes_a_npy_volume_over_its_own_box(tmp_path, capsys):
    trimesh = pytest.importorskip("trimesh")
    path = tmp_path / "ball.npy"
    np.save(path, ball(20, 6.0, (9.5, 9.0, 10.2), np.uint16, 100.0))
    out = tmp_path / "ball.ply"
    status = main([str(path), "--iso", "5000", "--max-depth", "5", "-o", str(out)])
    text, err = capsys.readouterr()
    assert status == 0, err
    assert "box [0.0, 0.0, 0.0] .. [19.0, 19.0, 19.0]" in text
    assert "watertight   yes" in text
    mesh = trimesh.load(out)
    assert mesh.bounds[0] == pytest.approx([3.5, 3.0, 4.2], abs=0.3)


def test_command_line_reports_a_volume_that_is_not_3d(tmp_path, capsys):
    path = tmp_path / "flat.npy"
    np.save(path, np.zeros((5, 5)))
    status = main([str(path)])
    _, err = capsys.readouterr()
    assert status == 2
    assert "cannot read volume" in err and "3-D" in err


def test_command_line_box_overrides_the_volume_box(tmp_path, capsys):
    path = tmp_path / "ball.npy"
    np.save(path, ball(20, 6.0, (9.5, 9.0, 10.2)))
    status = main([str(path), "--iso", "50", "--bbox-min", "2", "0", "0", "--bbox-max", "18", "19", "19",
                   "--max-depth", "4"])
    text, err = capsys.readouterr()
    assert status == 0, err
    assert "box [2.0, 0.0, 0.0] .. [18.0, 19.0, 19.0]" in text
