"""adaptive=True with a tolerance: the finest-level mesh simplified within a distance."""

import os
import subprocess
import sys

import numpy as np
import pytest

import voxtrel
from sample_fields import bracket, largest_error
from threads import mesh_digest
from voxtrel import fields

BOX = ((-1.5, -1.5, -1.5), (1.5, 1.5, 1.5))
DEPTH = 6
CELL = 3.0 / 2**DEPTH




# Fields that are exact distances, so that |f| measures how far a point is off the surface.
DISTANCES = {
    "sphere": fields.sphere(1.0),
    "box": fields.box((1.0, 0.7, 0.5)),
    "torus": fields.torus(0.9, 0.3),
}


def simplified(field, tolerance, **kwargs):
    return voxtrel.mesh(field, *BOX, min_depth=3, max_depth=DEPTH, adaptive=True, tolerance=tolerance, **kwargs)


def uniform(field, **kwargs):
    return voxtrel.mesh(field, *BOX, min_depth=3, max_depth=DEPTH, **kwargs)


@pytest.mark.parametrize("name", sorted(DISTANCES))
@pytest.mark.parametrize("cells", [0.1, 0.5])
def test_within_tolerance_closed_and_same_topology(name, cells):
    field = DISTANCES[name]
    full = uniform(field)
    mesh = simplified(field, cells * CELL)
    check, reference = mesh.check(), full.check()
    assert check.is_watertight and check.is_manifold
    assert (check.parts, check.euler_characteristic) == (reference.parts, reference.euler_characteristic)
    # (A tenth of a cell on the torus's tube, six cells across, allows
    # chords of about two cells: fewer triangles, but not many fewer.)
    assert len(mesh.faces) < len(full.faces) * (0.8 if cells < 0.25 else 0.5)
    assert largest_error(field, mesh.vertices, mesh.faces) <= cells * CELL
    # Same field points as the finest-level mesh: simplification evaluates nothing.
    assert mesh.stats["points"] == full.stats["points"]


@pytest.mark.parametrize("shape", ["bracket", "gyroid"])
def test_combined_shapes_stay_closed_with_the_same_parts(shape):
    field = bracket() if shape == "bracket" else fields.gyroid(period=0.8) & fields.sphere(1.2)
    full, mesh = uniform(field), simplified(field, 0.25 * CELL)
    check, reference = mesh.check(), full.check()
    assert check.is_watertight
    # Flat shells that enclose no volume (flakes of the clipped gyroid) and
    # specks closed by turned-over triangles are dropped after simplification;
    # each was a sphere-like part.
    def counted(found, stats):
        dropped = stats["empty_shells"] + stats["flawed_islands"]
        return found.parts + dropped, found.euler_characteristic + 2 * dropped

    assert counted(check, mesh.stats) == counted(reference, full.stats)
    assert len(mesh.faces) <= len(full.faces)


def test_vertices_are_finest_vertices_with_their_normals():
    # Representatives are vertices of the finest mesh (on the level set), and
    # their normals come along with them.
    field = fields.torus(0.9, 0.3)
    full, mesh = uniform(field), simplified(field, 0.5 * CELL)
    rows = {row.tobytes(): i for i, row in enumerate(full.vertices)}
    index = np.array([rows[row.tobytes()] for row in mesh.vertices])
    np.testing.assert_array_equal(mesh.normals, full.normals[index])
    assert len(np.unique(mesh.faces)) == len(mesh.vertices)


def test_flat_faces_merge_at_zero_tolerance_and_keep_the_corners():
    # A box's faces are planes: they merge with no error at all, and the
    # corners stay where the finest mesh put them.
    field = fields.box((1.0, 0.7, 0.5))
    full, mesh = uniform(field), simplified(field, 0.0)
    assert len(mesh.faces) < len(full.faces) / 4
    assert largest_error(field, mesh.vertices, mesh.faces) <= 1e-3 * CELL
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-0.7, 0.7) for z in (-0.5, 0.5)])
    nearest = np.min(np.linalg.norm(mesh.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
    full_nearest = np.min(np.linalg.norm(full.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
    np.testing.assert_array_equal(nearest, full_nearest)


def test_flat_faces_are_spanned_past_the_block_grid():
    # Merges within aligned blocks leave a vertex at every block the face
    # crosses (30 inside the faces here); joining neighbouring clusters
    # wherever they lie leaves a face few more than the one a triangle needs
    # off the creases, and the corners where they were.
    half = np.array([1.0, 0.7, 0.5])
    field = fields.box(tuple(half))
    mesh = simplified(field, 0.1 * CELL)
    check = mesh.check()
    assert check.is_watertight and (check.parts, check.euler_characteristic) == (1, 2)
    assert largest_error(field, mesh.vertices, mesh.faces) <= 0.1 * CELL
    planes_on = np.isclose(np.abs(mesh.vertices), half, atol=1e-3 * CELL).sum(axis=1)
    assert (planes_on == 3).sum() == 8
    assert (planes_on == 1).sum() <= 2 * 6


@pytest.mark.parametrize("normals", [True, False])
def test_small_parts_are_left_as_in_the_finest_mesh(normals):
    # The door judges the small closed parts (dropping those turned over or
    # enclosing nothing): simplified, they were judged and dropped otherwise
    # (8 parts left here against the finest mesh's 6).
    from voxtrel import _engine

    def small_parts(mesh):
        labels = np.asarray(_engine.connected_parts(np.ascontiguousarray(mesh.faces, dtype=np.int64),
                                                    len(mesh.vertices)))
        found = []
        for label in np.unique(labels):
            corners = mesh.vertices[np.unique(mesh.faces[labels == label])]
            if np.ptp(corners, axis=0).max() < 4 * CELL:
                found.append(np.sort(corners.view([("", corners.dtype)] * 3), axis=0).tobytes())
        return sorted(found)

    field = fields.gyroid(period=0.8) & fields.sphere(1.2)
    full, mesh = uniform(field, normals=normals), simplified(field, 0.25 * CELL, normals=normals)
    check, reference = mesh.check(), full.check()
    assert (check.parts, check.euler_characteristic) == (reference.parts, reference.euler_characteristic)
    for dropped in ("flawed_islands", "empty_shells"):
        assert mesh.stats[dropped] == full.stats[dropped]
    kept = small_parts(full)
    assert len(kept) > 0
    assert small_parts(mesh) == kept
    assert len(mesh.faces) < len(full.faces) / 4


def test_larger_tolerance_fewer_triangles():
    field = fields.sphere(1.0)
    counts = [len(simplified(field, cells * CELL).faces) for cells in (0.05, 0.25, 1.0)]
    assert counts[0] > counts[1] > counts[2]


def test_keep_largest_and_exact_evaluation():
    field = fields.sphere(0.5, center=(-0.7, 0, 0)) | fields.sphere(0.3, center=(0.8, 0, 0))
    both = simplified(field, 0.25 * CELL)
    largest = simplified(field, 0.25 * CELL, keep="largest", evaluation="exact")
    assert both.check().parts == 2 and largest.check().parts == 1
    assert largest.check().is_watertight
    assert largest.vertices[:, 0].max() < 0.0


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"tolerance": -0.1, "adaptive": True}, ValueError, "tolerance must not be negative"),
        ({"tolerance": float("nan"), "adaptive": True}, ValueError, "tolerance must be finite"),
        ({"tolerance": "small", "adaptive": True}, TypeError, "tolerance must be a number"),
        ({"tolerance": 0.01}, ValueError, "tolerance needs adaptive=True"),
        ({"tolerance": 0.01, "adaptive": True, "manifold": False}, ValueError, "tolerance needs manifold=True"),
    ],
)
def test_bad_tolerances(kwargs, error, message):
    def field(points):
        raise AssertionError("the field must not be called")

    with pytest.raises(error, match=message):
        voxtrel.mesh(field, *BOX, max_depth=4, **kwargs)


SIMPLIFIED_CALL = (
    "(fields.rounded_box((1.0, 0.6, 0.3), 0.1) - fields.sphere(0.4, center=(0.8, 0.5, 0.3)))"
    " | (fields.gyroid(period=0.8) & fields.sphere(0.6, center=(-0.6, 0, 0))),"
    " (-1.5,) * 3, (1.5,) * 3, min_depth=4, max_depth=7, adaptive=True, tolerance=0.3 * 3 / 2**7"
)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to differ from one")
def test_same_simplified_mesh_on_one_core_and_on_all():
    one = mesh_digest(SIMPLIFIED_CALL, one_core=True)
    assert int(one[0]) > 1000
    assert one == mesh_digest(SIMPLIFIED_CALL, one_core=False)


def test_command_line_tolerance(tmp_path):
    out = tmp_path / "box.ply"
    done = subprocess.run([sys.executable, "-m", "voxtrel", "box", "--max-depth", "6", "--tolerance", "0.01",
                           "-o", str(out), "--no-progress"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "simplified within 0.01" in done.stdout
    assert "watertight   yes" in done.stdout
    bad = subprocess.run([sys.executable, "-m", "voxtrel", "box", "--tolerance", "-1"], capture_output=True,
                         text=True)
    assert bad.returncode == 2
    assert "tolerance must be a finite distance" in bad.stderr


def test_merges_make_no_triangles_that_meet_beyond_shared_corners():
    # Where the sphere clips the gyroid the surface folds sharply: merging
    # across the fold used to lay a fan through a neighbour at a shared corner
    # (eight such triangles at max_depth 7). What remains is the finest mesh's own.
    from voxtrel.crossings import corner_pairs

    field = fields.gyroid(period=0.8) & fields.sphere(1.2)
    options = dict(min_depth=4, max_depth=7, normals=False)
    cell = 3.0 / 2**7
    mesh = voxtrel.mesh(field, *BOX, adaptive=True, tolerance=0.1 * cell, **options)
    full = voxtrel.mesh(field, *BOX, **options)
    centres = full.vertices[full.faces].mean(axis=1)
    pairs = corner_pairs(mesh.vertices, mesh.faces)
    for pair in pairs:
        # The finest mesh folds there too: its triangles within two cells of
        # the pair hold such a pair of their own.
        shared = np.intersect1d(mesh.faces[pair[0]], mesh.faces[pair[1]])[0]
        near = np.linalg.norm(centres - mesh.vertices[shared], axis=1) < 2 * cell
        assert len(corner_pairs(full.vertices, full.faces[near])) > 0
    assert len(mesh.faces) < len(full.faces) / 2


def test_folds_of_a_simplified_mesh_get_the_finest_mesh_mending_work(monkeypatch):
    # The clipped gyroid's folds stay at the finest triangles' size after
    # simplification, so mending them takes the work the finest mesh would:
    # its allowance must not shrink with the simplified triangle count. (With
    # no fixed allowance left, one scaled by the simplified count leaves 58
    # pairs crossing here.)
    from voxtrel import repair
    from voxtrel.crossings import crossing_pairs

    monkeypatch.setattr(repair, "MENDING_WORK", 0)
    field = fields.gyroid(period=0.8) & fields.sphere(1.2)
    mesh = voxtrel.mesh(field, *BOX, min_depth=4, max_depth=8, adaptive=True, tolerance=0.1 * 3.0 / 2**8,
                        normals=False)
    assert mesh.stats["mended_crossings"] > 0
    assert mesh.stats["crossings_left"] == 0
    assert len(crossing_pairs(mesh.vertices, mesh.faces)) == 0


def test_phase_seconds_on_request_leave_the_mesh_as_it_is():
    script = (
        "import hashlib\nimport voxtrel\nfrom voxtrel import fields\n"
        "m = voxtrel.mesh(fields.torus(0.9, 0.3), (-1.5,) * 3, (1.5,) * 3, min_depth=4, max_depth=6,"
        " adaptive=True, tolerance=0.1 * 3 / 2**6)\n"
        "print(len(m.faces), hashlib.sha256(m.vertices.tobytes() + m.faces.tobytes()).hexdigest())\n"
    )
    quiet_env = {k: v for k, v in os.environ.items() if k != "VOXTREL_SIMPLIFY_TIMES"}
    quiet = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=quiet_env)
    timed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           env={**quiet_env, "VOXTREL_SIMPLIFY_TIMES": "1"})
    assert quiet.returncode == 0 and timed.returncode == 0, quiet.stderr + timed.stderr
    assert "simplify" not in quiet.stderr
    assert timed.stdout == quiet.stdout and int(quiet.stdout.split()[0]) > 100
    phases = [line.split()[1:-2] for line in timed.stderr.splitlines() if line.startswith("simplify ")]
    assert [" ".join(p) for p in phases] == ["planes", "indexes", "specks", "initial errors", "blocks 2", "blocks 4",
                                             "blocks 8", "blocks 16", "blocks 32", "blocks 64", "joins"]
