"""voxtrel.mesh: the package's own door into the engine."""

import gc

import numpy as np
import pytest

import _voxtrel
import voxtrel
from digests import digest
from voxtrel import fields

BOX = ((-1.5, -1.5, -1.5), (1.5, 1.5, 1.5))


class Recorder:
    """Passes the batches on to a field and keeps a digest of every one."""

    def __init__(self, field):
        self.field = field
        self.batches = []

    def __call__(self, points):
        self.batches.append(digest(points))
        return self.field(points)


def _no_gradients(field):
    return lambda points: (field(points)[0], None)


EQUIVALENCE_CASES = {
    "sphere": (fields.sphere(1.0), False),
    "sphere-adaptive": (fields.sphere(1.0), True),
    "sharp-box": (fields.box((1.0, 0.7, 0.5)), False),
    "sharp-box-adaptive": (fields.box((1.0, 0.7, 0.5)), True),
    "gyroid": (fields.gyroid(period=0.8) & fields.sphere(1.2), False),
    "no-gradients": (_no_gradients(fields.torus(0.9, 0.3)), False),
    "no-gradients-adaptive": (_no_gradients(fields.torus(0.9, 0.3)), True),
}


@pytest.mark.parametrize("name", sorted(EQUIVALENCE_CASES))
def test_specified_options_give_the_specified_batches_and_arrays(name):
    field, adaptive = EQUIVALENCE_CASES[name]
    fixed, door = Recorder(field), Recorder(field)
    vertices, faces = _voxtrel.extract_mesh(fixed, *BOX, 3, 6, 30.0, 0.0, adaptive)
    mesh = voxtrel.mesh(door, *BOX, min_depth=3, max_depth=6, adaptive=adaptive, keep="largest",
                        normals=False, evaluation="exact", manifold=False)
    assert door.batches == fixed.batches
    assert digest(mesh.vertices, mesh.faces) == digest(vertices, faces)
    assert mesh.vertices.dtype == np.float64 and mesh.faces.dtype == np.int64
    assert mesh.normals is None


def test_separate_pieces_all_come_back_as_parts():
    left = fields.sphere(0.5, center=(-0.8, 0.0, 0.0))
    right = fields.sphere(0.4, center=(0.8, 0.0, 0.0))
    mesh = voxtrel.mesh(left | right, *BOX, max_depth=6)
    only_largest = voxtrel.mesh(left | right, *BOX, max_depth=6, keep="largest")
    parts = mesh.parts()
    assert len(parts) == 2
    assert sum(len(p.faces) for p in parts) == len(mesh.faces)
    assert len(parts[0].faces) > len(parts[1].faces)
    # The largest part is the larger sphere, and keep="largest" is that part.
    assert parts[0].vertices[:, 0].mean() < 0 < parts[1].vertices[:, 0].mean()
    assert len(only_largest.faces) == len(parts[0].faces)
    for part in parts:
        assert part.is_watertight
        assert part.faces.min() == 0 and part.faces.max() == len(part.vertices) - 1
        assert part.normals is not None and len(part.normals) == len(part.vertices)


def test_normals_are_unit_outward_gradients():
    mesh = voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=5)
    radial = mesh.vertices / np.linalg.norm(mesh.vertices, axis=1, keepdims=True)
    np.testing.assert_allclose(np.linalg.norm(mesh.normals, axis=1), 1.0, atol=1e-12)
    assert np.min(np.sum(radial * mesh.normals, axis=1)) > 1 - 1e-9


@pytest.mark.parametrize("gradients", [True, False])
def test_normals_cost_one_batch_of_vertices_or_seven_without_gradients(gradients):
    field = fields.sphere(1.0) if gradients else _no_gradients(fields.sphere(1.0))
    plain = voxtrel.mesh(field, *BOX, max_depth=5, normals=False, evaluation="exact")
    with_normals = voxtrel.mesh(field, *BOX, max_depth=5, normals=True, evaluation="exact")
    extra = with_normals.stats["points"] - plain.stats["points"]
    assert extra == len(with_normals.vertices) * (1 if gradients else 7)
    np.testing.assert_array_equal(plain.vertices, with_normals.vertices)
    # Without gradients the normals come from central differences.
    np.testing.assert_allclose(np.linalg.norm(with_normals.normals, axis=1), 1.0, atol=1e-12)


def test_statistics_count_what_the_field_saw():
    calls = []

    def field(points):
        calls.append(len(points))
        return fields.sphere(1.0)(points)

    mesh = voxtrel.mesh(field, *BOX, max_depth=5)
    stats = mesh.stats
    assert stats["calls"] == len(calls)
    assert stats["points"] == sum(calls)
    assert 0 < stats["field_seconds"] <= stats["seconds"]
    assert stats["vertices"] == len(mesh.vertices) and stats["triangles"] == len(mesh.faces)
    assert {"octree", "crossings", "projection", "faces"} <= set(stats["stage_seconds"])
    exact = voxtrel.mesh(field, *BOX, max_depth=5, evaluation="exact")
    counts = _voxtrel.build_octree_adaptive(fields.sphere(1.0), *BOX, 3, 5)
    keys = ("surface_leaves", "interior_nodes", "empty_leaves", "full_leaves", "max_surface_depth", "evaluations")
    assert tuple(exact.stats["octree"][k] for k in keys) == counts
    assert stats["octree"]["max_surface_depth"] == 5
    peak = stats["peak_memory_bytes"]
    assert peak is None or peak > 0


class Float32Field:
    def __call__(self, points):
        values, gradients = fields.sphere(1.0)(points)
        return values.astype(np.float32), gradients.astype(np.float32)


class TensorLike:
    """What a torch tensor offers NumPy: __array__ only (and detach/cpu)."""

    def __init__(self, array):
        self.array = array

    def detach(self):
        return self

    def cpu(self):
        return self

    def __array__(self, dtype=None, copy=None):
        return self.array if dtype is None else self.array.astype(dtype)


ACCEPTED_RESULTS = {
    "float32": Float32Field(),
    "column-values": lambda p: (fields.sphere(1.0)(p)[0][:, None], None),
    "lists": lambda p: (fields.sphere(1.0)(p)[0].tolist(), fields.sphere(1.0)(p)[1].tolist()),
    "strided": lambda p: (np.repeat(fields.sphere(1.0)(p)[0], 2)[::2], None),
    "tensor-like": lambda p: (TensorLike(fields.sphere(1.0)(p)[0]), TensorLike(fields.sphere(1.0)(p)[1])),
    "values-only": lambda p: fields.sphere(1.0)(p)[0],
}


@pytest.mark.parametrize("name", sorted(ACCEPTED_RESULTS))
def test_results_users_return_are_adapted(name):
    reference = voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=4)
    mesh = voxtrel.mesh(ACCEPTED_RESULTS[name], *BOX, max_depth=4)
    assert len(mesh.faces) == len(reference.faces)
    np.testing.assert_allclose(np.linalg.norm(mesh.vertices, axis=1), 1.0, atol=1e-6)


def test_a_float64_result_is_handed_on_without_a_copy():
    seen = []

    class Keep:
        def __call__(self, points):
            values, gradients = fields.sphere(1.0)(points)
            seen.append(values)
            return values, gradients

    from voxtrel.meshing import _AdaptedField

    adapted = _AdaptedField(Keep())
    values, _ = adapted(np.zeros((4, 3)))
    assert values is seen[-1]


REJECTED_RESULTS = {
    "plain-float": (lambda p: (1.0, None), TypeError, "values as float"),
    "none": (lambda p: (None, None), TypeError, "values as NoneType"),
    "short": (lambda p: (np.zeros(len(p) - 1), None), ValueError, "of dtype float64 and shape"),
    "two-columns": (lambda p: (np.zeros((len(p), 2)), None), ValueError, "shape (N,) or (N, 1)"),
    "strings": (lambda p: (np.array(["a"] * len(p)), None), TypeError, "of dtype <U1"),
    "bad-gradients": (lambda p: (np.zeros(len(p)), np.zeros((len(p), 2))), ValueError, "gradients as"),
    "complex": (lambda p: (np.zeros(len(p), complex), None), TypeError, "complex128"),
}


@pytest.mark.parametrize("name", sorted(REJECTED_RESULTS))
def test_unusable_results_name_the_field_the_batch_and_what_came_back(name):
    field, error, text = REJECTED_RESULTS[name]
    with pytest.raises(error) as info:
        voxtrel.mesh(field, *BOX, min_depth=2, max_depth=3)
    message = str(info.value).replace("(125,)", "(N,)").replace("(125, 1)", "(N, 1)")
    assert "<lambda>" in message and "batch of 125 points" in message
    assert text in message


BAD_ARGUMENTS = [
    ({"max_depth": -1}, ValueError, "max_depth must not be negative, got -1"),
    ({"max_depth": 40}, ValueError, "max_depth (40) must be at most 31"),
    ({"min_depth": 5, "max_depth": 3}, ValueError, "min_depth (5) must not be greater than max_depth (3)"),
    ({"min_depth": 2.5}, TypeError, "min_depth must be an integer, got float"),
    ({"keep": "first"}, ValueError, "keep must be 'all' or 'largest', got 'first'"),
    ({"normals": 1}, TypeError, "normals must be True or False"),
    ({"iso_value": float("nan")}, ValueError, "iso_value must be finite"),
    ({"progress": 3}, TypeError, "progress must be callable or None"),
    ({"bbox_min": (0, 0)}, ValueError, "bbox_min must be three numbers, got 2"),
    ({"bbox_max": (-2, -2, -2)}, ValueError, "lies below bbox_min"),
    ({"evaluation": "cheap"}, ValueError, "evaluation must be 'economical' or 'exact'"),
]


@pytest.mark.parametrize("change, error, text", BAD_ARGUMENTS)
def test_bad_arguments_are_named_before_the_field_is_called(change, error, text):
    called = []

    def field(points):
        called.append(len(points))
        return fields.sphere(1.0)(points)

    arguments = {"bbox_min": BOX[0], "bbox_max": BOX[1], **change}
    with pytest.raises(error, match=None) as info:
        voxtrel.mesh(field, arguments.pop("bbox_min"), arguments.pop("bbox_max"), **arguments)
    assert text in str(info.value)
    assert called == []


def test_progress_reports_every_batch_in_order():
    reports = []
    mesh = voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=5,
                        progress=lambda *report: reports.append(report))
    assert len(reports) == mesh.stats["calls"]
    calls = [r[1] for r in reports]
    points = [r[2] for r in reports]
    assert calls == list(range(1, len(reports) + 1))
    assert points == sorted(points) and points[-1] == mesh.stats["points"]
    assert reports[0][0] == "octree" and "projection" in {r[0] for r in reports}


@pytest.mark.parametrize("how", ["false", "raise"])
def test_cancel_mid_extraction_ends_the_call_and_the_next_one_works(how):
    def progress(stage, calls, points, seconds):
        if stage == "projection":
            if how == "raise":
                raise KeyboardInterrupt
            return False
        return None

    expected = voxtrel.Cancelled if how == "false" else KeyboardInterrupt
    with pytest.raises(expected):
        voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=5, progress=progress)
    mesh = voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=5, progress=lambda *a: True)
    assert mesh.is_watertight


def test_cancelled_calls_release_their_memory():
    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    def cancel_late(stage, calls, points, seconds):
        return stage != "faces" and stage != "projection"

    def run():
        try:
            voxtrel.mesh(fields.sphere(1.0), *BOX, max_depth=6, progress=cancel_late)
        except voxtrel.Cancelled:
            pass

    for _ in range(5):
        run()
    gc.collect()
    before = rss()
    for _ in range(30):
        run()
    gc.collect()
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("AddressSanitizer keeps freed memory in quarantine")
    assert rss() - before < 8 * 2**20


def test_internal_failure_is_there_from_import_and_shared_by_both_modules():
    assert issubclass(voxtrel.InternalFailure, BaseException)
    assert not issubclass(voxtrel.InternalFailure, Exception)
    assert voxtrel.InternalFailure.__bases__ == (BaseException,)
    assert not hasattr(_voxtrel, "InternalFailure")
    assert sorted(_voxtrel.__all__) == sorted(
        ["extract_mesh", "build_octree_uniform", "build_octree_adaptive", "test_batch_eval", "test_fd_gradients"]
    )


def test_a_field_exception_reaches_the_caller_as_the_same_object():
    failure = RuntimeError("boom")

    def field(points):
        raise failure

    with pytest.raises(RuntimeError) as info:
        voxtrel.mesh(field, *BOX, max_depth=4)
    assert info.value is failure


def test_mesh_helpers_save_and_convert(tmp_path):
    mesh = voxtrel.mesh(fields.torus(0.9, 0.3), *BOX, max_depth=5)
    vertices, faces = mesh
    assert vertices is mesh.vertices and faces is mesh.faces
    tm = mesh.to_trimesh()
    assert tm.is_watertight and len(tm.faces) == len(faces)
    assert mesh.save(tmp_path / "t.stl") == "stl"
    assert (tmp_path / "t.stl").stat().st_size == 84 + 50 * len(faces)
    assert "voxtrel.Mesh" in repr(mesh)


def test_mesh_normals_are_the_summed_cross_products_bit_for_bit():
    """The door's own vertex normals (normals=False) are each vertex's triangles'
    cross products summed corner by corner and scaled to unit length, as written
    plainly with np.cross; a vertex of no triangle, or of triangles that cancel,
    gets zero."""
    from voxtrel import meshing

    mesh = voxtrel.mesh(fields.gyroid(period=0.8) & fields.sphere(1.2), *BOX, max_depth=5, normals=False)
    v = np.concatenate([mesh.vertices, [[5.0, 5.0, 5.0], [0.1, 0.2, 0.3]]])
    last = len(v) - 1
    # A flat triangle, a triangle and its mirror through the spare vertex, an unused vertex.
    f = np.concatenate([mesh.faces, [[0, 1, 0], [last, 2, 3], [last, 3, 2]]]).astype(np.int64)
    a, b, c = (v[f[:, k]] for k in range(3))
    own = np.cross(b - a, c - a)
    summed = np.zeros_like(v)
    for k in range(3):
        summed += np.stack([np.bincount(f[:, k], own[:, j], len(v)) for j in range(3)], axis=1)
    length = np.linalg.norm(summed, axis=1)
    length[length == 0.0] = 1.0
    expected = summed / length[:, None]
    got = meshing._mesh_normals(v, f)
    assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))
    assert np.all(got[last - 1] == 0.0) and np.all(got[last] == 0.0)


def test_connected_parts_refuses_faces_outside_the_vertices():
    from voxtrel import _engine

    with pytest.raises(ValueError, match="does not exist"):
        _engine.connected_parts(np.array([[0, 1, 5]], dtype=np.int64), 3)
    with pytest.raises(TypeError, match="int64 array"):
        _engine.connected_parts(np.array([[0, 1, 2]], dtype=np.int32), 3)


@pytest.mark.parametrize(
    ("faces", "error", "words"),
    [
        (np.array([[0, 1, 3]], dtype=np.int64), ValueError, "does not exist"),
        (np.array([[0, -1, 2]], dtype=np.int64), ValueError, "does not exist"),
        (np.array([[0, 1, 2]], dtype=np.int32), TypeError, "int64 array"),
        (np.array([0, 1, 2], dtype=np.int64), TypeError, "shape"),
    ],
)
def test_corner_normal_sums_refuses_faces_it_cannot_read(faces, error, words):
    from voxtrel import _engine

    with pytest.raises(error, match=words):
        _engine.corner_normal_sums(np.eye(3), faces)


def test_a_six_parameter_progress_callback_gets_stage_points_and_their_least_total():
    reports = []

    def progress(stage, calls, points, seconds, stage_points, stage_expected):
        reports.append((stage, points, stage_points, stage_expected))

    mesh = voxtrel.mesh(fields.sphere(0.8), *BOX, max_depth=5, progress=progress)
    assert len(reports) == mesh.stats["calls"]
    by_stage = {}
    for stage, _, stage_points, expected in reports:
        by_stage.setdefault(stage, []).append((stage_points, expected))
    for stage, seen in by_stage.items():
        # The stage's own points, growing, ending at the stage's count.
        assert [p for p, _ in seen] == sorted(p for p, _ in seen)
        assert seen[-1][0] == mesh.stats["stage_points"][stage]
    assert {e for _, e in by_stage["octree"]} == {None}
    # Economical projection evaluates every vertex once at least, and knows it.
    assert {e for _, e in by_stage["projection"]} == {len(mesh.vertices)}
    assert by_stage["projection"][0][0] == len(mesh.vertices)
    crossings = {e for _, e in by_stage["crossings"]}
    assert len(crossings) == 1 and by_stage["crossings"][0][0] == crossings.pop()


def test_triangle_flags_mark_turned_over_flat_and_tilted_triangles():
    from voxtrel import _engine

    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [2, 0, 0], [0, 0, 1]], dtype=np.float64)
    up = np.tile([0.0, 0.0, 1.0], (len(v), 1))
    tilted = up.copy()
    tilted[2] = [0.0, np.sqrt(0.5) + 1e-3, np.sqrt(0.5) - 1e-3]  # just past 45 degrees off the face
    nan = up.copy()
    nan[1] = np.nan
    f = np.array([[0, 1, 2], [0, 2, 1], [0, 1, 3]], dtype=np.int64)
    assert _engine.triangle_flags(v, f, up).tolist() == [0, 3, 3]  # sound, turned over, no area
    assert _engine.triangle_flags(v, f[:1], tilted).tolist() == [2]  # faces up, too far off a corner
    assert _engine.triangle_flags(v, f[:1], nan).tolist() == [3]
    assert _engine.triangle_flags(v, f[:0], up).shape == (0,)


@pytest.mark.parametrize(
    ("args", "error", "words"),
    [
        ((np.eye(3), np.array([[0, 1, 3]], dtype=np.int64), np.eye(3)), ValueError, "does not exist"),
        ((np.eye(3), np.array([[0, 1, 2]], dtype=np.int64), np.eye(2, 3)), ValueError, "2 rows for 3 vertices"),
        ((np.eye(3), np.array([[0, 1, 2]], dtype=np.int64), np.eye(3, dtype=np.float32)), TypeError, "normals"),
        ((np.eye(3), np.array([[0, 1, 2]], dtype=np.int64)), TypeError, "takes 3 positional arguments"),
    ],
)
def test_triangle_flags_refuse_arrays_they_cannot_read(args, error, words):
    from voxtrel import _engine

    with pytest.raises(error, match=words):
        _engine.triangle_flags(*args)
