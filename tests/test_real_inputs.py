"""Inputs that break guesses: parts thinner than the starting grid, Lipschitz
bounds of fields and volumes, scans whose objects are bright, and the flaws
that the checks report."""

import math
import warnings

import numpy as np
import pytest

import voxtrel
from voxtrel import check_mesh, fields
from voxtrel.cli import main

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
# At max_depth 8 over BOX a finest cell is 2/256; min_depth 4 samples every 0.125.
CELL = 2.0 / 256


def values_only(field):
    """The field with its gradients dropped and its attributes hidden."""
    return lambda points: field(points)[0]


@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_a_ball_between_the_starting_grid_points_is_found_only_with_a_bound(evaluation):
    ball = fields.sphere(2.0 * CELL, center=(0.1, 0.2, 0.3))
    with pytest.warns(RuntimeWarning, match="no surface found.*lipschitz=.*min_depth"):
        missed = voxtrel.mesh(values_only(ball), *BOX, min_depth=4, max_depth=8, evaluation=evaluation)
    assert len(missed.faces) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = voxtrel.mesh(values_only(ball), *BOX, min_depth=4, max_depth=8, evaluation=evaluation,
                             lipschitz=1.0)
        # The same through the field's own bound.
        own = voxtrel.mesh(ball, *BOX, min_depth=4, max_depth=8, evaluation=evaluation)
    for result in (found, own):
        assert result.is_watertight and result.check().parts == 1
        distance = np.linalg.norm(result.vertices - np.array([0.1, 0.2, 0.3]), axis=1)
        assert np.abs(distance - 2.0 * CELL).max() < 0.01 * CELL


def test_thin_parts_of_a_plate_with_holes_are_all_found():
    # Six thin bars, each 1.2 finest cells thick, none touching a point of the
    # starting grid; with the bound every one comes out closed.
    bars = [fields.box((0.3, 0.6 * CELL, 0.6 * CELL), center=(0.013, -0.61 + 0.25 * k, 0.0371)) for k in range(6)]
    part = fields.union(*bars)
    assert part.lipschitz == 1.0
    result = voxtrel.mesh(part, *BOX, min_depth=3, max_depth=8)
    assert result.is_watertight and result.check().parts == 6


@pytest.mark.parametrize(
    "make, bound",
    [
        (lambda: fields.sphere(0.5), 1.0),
        (lambda: fields.rounded_box((0.5, 0.3, 0.2), 0.05) - fields.sphere(0.2), 1.0),
        (lambda: fields.gyroid(0.7) & fields.sphere(0.8), math.sqrt(3.0)),
        (lambda: fields.smooth_union(fields.torus(0.5, 0.1), fields.gyroid(0.5), 0.1).scale(2.0), math.sqrt(3.0)),
        (lambda: -fields.capsule((0, 0, 0), (0.3, 0.2, 0.1), 0.1).translate((0.1, 0, 0)), 1.0),
        (lambda: fields.union(fields.sphere(0.5), lambda p: (p[:, 0], None)), None),
        (lambda: fields.as_field(lambda p: (p[:, 0], None)), None),
    ],
)
def test_fields_carry_bounds_that_hold(make, bound):
    field = make()
    if bound is None:
        assert field.lipschitz is None
        return
    assert field.lipschitz == pytest.approx(bound)
    rng = np.random.default_rng(3)
    p = rng.uniform(-1.2, 1.2, (20000, 3))
    q = p + rng.normal(0.0, 0.05, p.shape)
    slope = np.abs(field(p)[0] - field(q)[0]) / np.linalg.norm(p - q, axis=1)
    assert slope.max() <= field.lipschitz * (1 + 1e-9)


def bright_ball(n=32, radius=9.0, noise=0.0, dtype=np.uint16, seed=0):
    rng = np.random.default_rng(seed)
    i, j, k = np.meshgrid(*(np.arange(n, dtype=np.float64),) * 3, indexing="ij")
    c = n / 2 + 0.3
    r = np.sqrt((i - c) ** 2 + (j - c + 0.2) ** 2 + (k - c - 0.1) ** 2)
    data = 1000.0 / (1.0 + np.exp(np.clip((r - radius) * 1.5, -50, 50))) + rng.normal(0.0, noise, r.shape)
    return data.clip(0, 65535).astype(dtype), np.array([c, c - 0.2, c + 0.1])


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
@pytest.mark.parametrize("outside", [None, 0.0])
def test_volume_bounds_hold(interpolation, outside):
    data, _ = bright_ball(16, 4.0, noise=40.0)
    scan = fields.grid(data, spacing=(1.0, 0.5, 2.0), origin=(3, -1, 2), interpolation=interpolation,
                       outside=outside)
    low, high = (np.array(b) for b in scan.bounds)
    rng = np.random.default_rng(1)
    p = rng.uniform(low - 2.0, high + 2.0, (20000, 3))
    q = p + rng.normal(0.0, 0.3, p.shape)
    values = scan(p)[0]
    slope = np.abs(values - scan(q)[0]) / np.linalg.norm(p - q, axis=1)
    assert slope.max() <= scan.lipschitz
    lows, highs, origin, block, beyond_low, beyond_high = scan.value_ranges()
    assert beyond_low <= values.min() and values.max() <= beyond_high
    index = np.floor((p - np.asarray(origin)) / np.asarray(block)).astype(int)
    inside = np.all((index >= 0) & (index < np.array(lows.shape[::-1])), axis=1)
    x, y, z = index[inside].T
    assert np.all(lows[z, y, x] <= values[inside]) and np.all(values[inside] <= highs[z, y, x])


def test_a_bright_scan_comes_out_facing_out_and_a_distance_volume_as_before():
    data, center = bright_ball()
    scan = fields.grid(data)
    result = voxtrel.mesh(scan, *scan.bounds, max_depth=scan.voxel_depth(), iso_value=500)
    assert result.is_watertight and result.to_trimesh().volume > 0
    outward = np.einsum("ij,ij->i", result.normals, result.vertices - center)
    assert np.all(outward > 0) and result.check().facing_against == 0
    # The same samples read as a distance volume: the other way round.
    flipped = voxtrel.mesh(fields.grid(data, inside="below"), *scan.bounds, max_depth=scan.voxel_depth(),
                           iso_value=500)
    assert flipped.to_trimesh().volume == pytest.approx(-result.to_trimesh().volume)
    with pytest.raises(ValueError, match="inside must be 'above' or 'below'"):
        fields.grid(data, inside="up")


def test_a_small_bright_speck_far_from_the_starting_grid_is_found():
    data = np.zeros((64, 64, 64), dtype=np.uint8)
    data[37:39, 21:23, 45:47] = 200
    scan = fields.grid(data)
    result = voxtrel.mesh(scan, *scan.bounds, min_depth=2, max_depth=scan.voxel_depth(), iso_value=100)
    assert result.is_watertight and result.check().parts == 1
    assert np.all((result.vertices > [36, 20, 44]) & (result.vertices < [39, 23, 47]))



def test_a_noisy_scan_costs_points_near_its_surface_only():
    data, _ = bright_ball(48, 14.0, noise=30.0)
    scan = fields.grid(data)
    result = voxtrel.mesh(scan, *scan.bounds, max_depth=scan.voxel_depth(), iso_value=500)
    assert result.is_watertight
    # The slope bound alone would refine the whole lattice (about 65³ points at
    # this depth); the value ranges keep refinement near the surface.
    unbounded = voxtrel.mesh(values_only(scan), *scan.bounds, max_depth=scan.voxel_depth(), iso_value=500)
    assert result.stats["points"] < 2 * unbounded.stats["points"] < 65**3


def test_check_counts_triangles_against_the_normals():
    result = voxtrel.mesh(fields.sphere(0.7), *BOX, max_depth=5)
    assert result.check().facing_against == 0 and result.check().problems() == []
    faces = result.faces.copy()
    faces[:3] = faces[:3, ::-1]
    report = check_mesh(result.vertices, faces, result.normals)
    assert report.facing_against == 3
    assert "3 triangles facing against the field" in report.problems()
    assert check_mesh(result.vertices, faces).facing_against is None
    with pytest.raises(ValueError, match="normals must have the shape"):
        check_mesh(result.vertices, faces, result.normals[:5])


def test_command_line_orients_volumes_and_names_their_range(tmp_path, capsys):
    data, _ = bright_ball(24, 6.0)
    path = tmp_path / "ball.npy"
    np.save(path, data)
    out_file = tmp_path / "ball.ply"
    assert main([str(path), "--iso", "500", "--max-depth", "5", "--no-progress", "-o", str(out_file)]) == 0
    out = capsys.readouterr().out
    assert "watertight   yes" in out and "flaws " in out
    trimesh = pytest.importorskip("trimesh")
    assert trimesh.load(out_file).volume > 0
    assert main([str(path), "--iso", "500", "--max-depth", "5", "--inside", "below", "--no-progress",
                 "-o", str(out_file)]) == 0
    capsys.readouterr()
    assert trimesh.load(out_file).volume < 0
    assert main([str(path), "--iso", "5000", "--max-depth", "5", "--no-progress"]) == 1
    err = capsys.readouterr().err
    assert f"values run from 0 to {data.max()}" in err and "--iso" in err


def test_turned_over_slivers_at_creases_are_collapsed_without_opening_the_surface(monkeypatch):
    import voxtrel.meshing as door
    from voxtrel.repair import remove_flawed_slivers

    captured = {}

    def capture(vertices, faces, normals):
        captured["raw"] = (vertices, faces, normals)
        captured["collapsed"] = remove_flawed_slivers(vertices, faces, normals)
        return captured["collapsed"]

    monkeypatch.setattr(door, "remove_flawed_slivers", capture)
    # The gyroid clipped by a ball meets it at creases of every angle.
    part = fields.gyroid(period=0.8) & fields.sphere(1.2)
    result = voxtrel.mesh(part, (-1.5,) * 3, (1.5,) * 3, max_depth=6)
    raw = check_mesh(*captured["raw"])
    vertices, faces, normals, collapses, flips = captured["collapsed"]
    after = check_mesh(vertices, faces, normals)
    assert collapses == result.stats["collapsed_slivers"] > 0
    assert flips == result.stats["flipped_edges"] > 0
    assert after.facing_against < 0.6 * raw.facing_against
    assert after.degenerate_triangles <= raw.degenerate_triangles
    assert after.is_watertight and after.parts == raw.parts
    assert after.euler_characteristic == raw.euler_characteristic
    # Collapses keep vertices where they were: every vertex is one of the engine's.
    raw_vertices = {tuple(p) for p in captured["raw"][0]}
    assert all(tuple(p) in raw_vertices for p in vertices)
    # Flat flakes of the clipped gyroid, closed but holding no volume, and
    # specks of its thin wedges closed by turned-over triangles, are dropped after.
    dropped = result.stats["empty_shells"] + result.stats["flawed_islands"] + result.stats["crossing_specks"]
    assert result.stats["flawed_islands"] > 0
    assert result.check().parts == after.parts - dropped
    # A mesh without faults comes back as it is.
    sphere = voxtrel.mesh(fields.sphere(0.8), *BOX, max_depth=5)
    same = remove_flawed_slivers(sphere.vertices, sphere.faces, sphere.normals)
    assert same[3] == same[4] == 0 and same[1] is sphere.faces


def test_open_sheets_and_small_solid_parts_are_not_taken_for_empty_shells():
    # A plane through the centre encloses no volume but is open: it stays.
    sheet = voxtrel.mesh(fields.plane((0.0, 0.0, 1.0), 0.0), *BOX, max_depth=4)
    assert len(sheet.faces) > 0 and sheet.stats["empty_shells"] == 0
    # A ball of one finest cell's radius is small but solid.
    speck = voxtrel.mesh(fields.sphere(CELL, center=(0.1, 0.2, 0.3)), *BOX, min_depth=4, max_depth=8)
    assert speck.check().parts == 1 and speck.stats["empty_shells"] == 0


def test_nan_values_are_counted_and_warned_about_once():
    def holed(points):
        values = np.linalg.norm(points, axis=1) - 0.6
        values[points[:, 0] > 0.9] = np.nan  # undefined beyond x = 0.9
        return values

    with pytest.warns(RuntimeWarning, match=r"field .*holed returned NaN for [\d,]+ of the points asked") as caught:
        result = voxtrel.mesh(holed, *BOX, max_depth=5, lipschitz=1.0)
    assert len([w for w in caught if "NaN" in str(w.message)]) == 1
    assert result.is_watertight
