"""Mesh extraction end to end: geometry, orientation, field calls, errors,
determinism and the arrays handed back."""

import hashlib
import os
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np
import pytest

import _voxtrel
from sample_fields import box, sphere

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


def two_spheres(p):
    big, _ = sphere(0.5, (-0.4, 0.0, 0.0), gradients=False)(p)
    small, _ = sphere(0.25, (0.6, 0.0, 0.0), gradients=False)(p)
    return np.minimum(big, small), None


class Recorder:
    """Wraps a field, keeping the points of every call; can raise on one call."""

    def __init__(self, field, fail_at=None):
        self.field = field
        self.fail_at = fail_at
        self.batches = []
        self.error = RuntimeError("field failed on purpose")

    def __call__(self, p):
        self.batches.append(p.copy())
        if len(self.batches) - 1 == self.fail_at:
            raise self.error
        return self.field(p)


def triangle_normals(v, t):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    return np.cross(b - a, c - a)


@pytest.mark.parametrize("adaptive", [False, True])
def test_sphere_triangles_face_outward(adaptive):
    v, t = _voxtrel.extract_mesh(sphere(), *BOX, min_depth=3, max_depth=5, adaptive=adaptive)
    assert len(t) > 100
    centroids = v[t].mean(axis=1)
    assert np.all(np.einsum("ij,ij->i", triangle_normals(v, t), centroids) > 0)
    assert np.allclose(np.linalg.norm(v, axis=1), 0.6, atol=1e-6)


def test_uniform_sphere_is_closed_with_opposed_edges():
    v, t = _voxtrel.extract_mesh(sphere(), *BOX, min_depth=3, max_depth=5)
    directed = Counter()
    for a, b, c in t.tolist():
        directed.update([(a, b), (b, c), (c, a)])
    assert set(directed.values()) == {1}
    assert all((b, a) in directed for a, b in directed)
    # Closed genus-0 surface, and no unused vertex.
    assert len(v) - len(directed) // 2 + len(t) == 2
    assert np.array_equal(np.unique(t), np.arange(len(v)))


def test_plane_faces_plus_x_and_is_open_at_the_cube_faces():
    plane = lambda p: (p[:, 0] - 0.1, np.tile([1.0, 0.0, 0.0], (len(p), 1)))  # noqa: E731
    v, t = _voxtrel.extract_mesh(plane, *BOX, min_depth=3, max_depth=3)
    # 8 x 8 cells in the crossed layer; the edges on the cube's faces make no quads.
    assert t.shape == (2 * 7 * 7, 3)
    n = triangle_normals(v, t)
    assert np.all(n[:, 0] > 0)
    assert np.allclose(n[:, 1:], 0.0, atol=1e-12)
    assert np.allclose(v[:, 0], 0.1)


def test_box_corners_and_edges_are_sharp():
    half, depth = 0.55, 5
    v, t = _voxtrel.extract_mesh(box(half), *BOX, min_depth=3, max_depth=depth)
    cell = 2.0 / 2**depth
    corners = np.array([[sx, sy, sz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)]) * half
    nearest = np.linalg.norm(v[None, :, :] - corners[:, None, :], axis=2).min(axis=1)
    assert np.all(nearest < 0.05 * cell)
    # Vertices near an edge of the box (two coordinates at +-half) sit on it.
    on_edge = (np.abs(np.abs(v) - half) < 0.3 * cell).sum(axis=1) >= 2
    assert on_edge.sum() > 8 * 2**depth // 4
    assert np.all((np.abs(np.abs(v[on_edge]) - half) < 0.02 * cell).sum(axis=1) >= 2)


def test_only_the_larger_of_two_spheres_is_kept():
    v, t = _voxtrel.extract_mesh(two_spheres, *BOX, min_depth=3, max_depth=5)
    assert np.allclose(np.linalg.norm(v - [-0.4, 0.0, 0.0], axis=1), 0.5, atol=1e-6)
    # Renumbered without gaps, every kept vertex used.
    assert np.array_equal(np.unique(t), np.arange(len(v)))


def test_surface_leaving_the_cube_keeps_one_of_equal_parts_repeatably():
    # A sphere larger than the cube leaves eight equal caps at its corners.
    field = sphere(1.5)
    v1, t1 = _voxtrel.extract_mesh(field, *BOX, min_depth=3, max_depth=4)
    v2, t2 = _voxtrel.extract_mesh(field, *BOX, min_depth=3, max_depth=4)
    assert len(t1) > 0
    octants = np.unique(np.sign(v1), axis=0)
    assert octants.shape == (1, 3)  # one cap only
    assert np.array_equal(v1, v2) and np.array_equal(t1, t2)


def test_nan_region_leaves_vertices_finite():
    inner = sphere(0.6)

    def field(p):
        f, g = inner(p)
        f[p[:, 0] > 0.3] = np.nan
        return f, g

    v, t = _voxtrel.extract_mesh(field, *BOX, min_depth=3, max_depth=5)
    assert len(t) > 100
    assert np.all(np.isfinite(v))
    assert np.any(v[:, 0] > 0.3)  # some vertices were projected from NaN values
    ok = v[:, 0] < 0.2
    assert np.allclose(np.linalg.norm(v[ok], axis=1), 0.6, atol=1e-6)


@pytest.mark.parametrize("gradients", [True, False])
def test_field_calls_of_the_extraction_stages(gradients):
    rec = Recorder(sphere(gradients=gradients))
    v, t = _voxtrel.extract_mesh(rec, *BOX, min_depth=3, max_depth=5)
    sizes = [len(b) for b in rec.batches]
    n, vcount = sizes[-12 if gradients else -16], len(v)  # nothing filtered on a closed sphere
    if gradients:
        assert sizes[-12:] == [n] * 9 + [vcount] * 3
    else:
        assert sizes[-16:] == [n] * 9 + [6 * n] + [vcount, 6 * vcount] * 3
    # The ninth crossing batch lies within half a bisection bracket of the surface.
    points = rec.batches[(-12 if gradients else -16) + 8]
    edge = 2.0 / 2**5
    assert np.all(np.abs(np.linalg.norm(points, axis=1) - 0.6) <= edge / 2**9 + 1e-12)


def extraction_calls(gradients):
    rec = Recorder(sphere(gradients=gradients))
    _voxtrel.extract_mesh(rec, *BOX, min_depth=2, max_depth=3)
    total = len(rec.batches)
    return range(total - (12 if gradients else 16), total)


@pytest.mark.parametrize(
    "gradients,call",
    [(True, i) for i in extraction_calls(True)] + [(False, i) for i in extraction_calls(False)],
)
def test_exception_in_any_extraction_call_reaches_the_caller(gradients, call):
    rec = Recorder(sphere(gradients=gradients), fail_at=call)
    with pytest.raises(RuntimeError) as info:
        _voxtrel.extract_mesh(rec, *BOX, min_depth=2, max_depth=3)
    assert info.value is rec.error
    assert len(rec.batches) == call + 1


DIGEST_SCRIPT = textwrap.dedent(
    """
    import hashlib, os, sys
    import numpy as np
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {0})
    import _voxtrel
    def field(p):
        q = np.abs(p - 0.03) - 0.55
        return np.linalg.norm(np.maximum(q, 0.0), axis=1) + np.minimum(q.max(axis=1), 0.0), None
    v, t = _voxtrel.extract_mesh(field, (-1, -1, -1), (1, 1, 1), 3, 6, 20.0, 0.0, sys.argv[2] == "1")
    print(len(t), hashlib.sha256(v.tobytes() + t.tobytes()).hexdigest())
    """
)


@pytest.mark.parametrize("adaptive", ["0", "1"])
def test_same_mesh_on_one_core_and_on_all(adaptive):
    def digest(mode):
        out = subprocess.run(
            [sys.executable, "-c", DIGEST_SCRIPT, mode, adaptive],
            capture_output=True, text=True, check=True, env=os.environ.copy(),
        )
        return out.stdout.split()

    one, all_cores = digest("one"), digest("all")
    assert int(one[0]) > 1000
    assert one == all_cores


def test_empty_and_triangle_free_results():
    outside = lambda p: (np.ones(len(p)), None)  # noqa: E731
    v, t = _voxtrel.extract_mesh(outside, *BOX)
    assert v.shape == (0, 3) and t.shape == (0, 3)
    assert v.dtype == np.float64 and t.dtype == np.int64

    # Inside only at the cube's lowest corner: its three crossing edges lie
    # on the cube's faces, so there is a vertex and no triangle.
    corner = lambda p: (p.sum(axis=1) - 0.1, None)  # noqa: E731
    v, t = _voxtrel.extract_mesh(corner, (0, 0, 0), (1, 1, 1), min_depth=1, max_depth=1)
    assert v.shape == (1, 3) and t.shape == (0, 3)


def test_arrays_are_owned_contiguous_and_typed():
    v, t = _voxtrel.extract_mesh(sphere(), *BOX, min_depth=2, max_depth=4)
    for a, dtype in ((v, np.float64), (t, np.int64)):
        assert a.dtype == dtype
        assert a.ndim == 2 and a.shape[1] == 3
        assert a.flags.c_contiguous and a.flags.writeable
        assert a.strides == (24, 8)
    assert t.min() >= 0 and t.max() < len(v)
    v[:] = 0.0  # writeable and independent of the module
    t[:] = 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
def test_extraction_in_a_forked_child_after_one_in_the_parent():
    v, _ = _voxtrel.extract_mesh(sphere(), *BOX, min_depth=2, max_depth=5)
    pid = os.fork()
    if pid == 0:
        try:
            v2, _ = _voxtrel.extract_mesh(sphere(), *BOX, min_depth=2, max_depth=5)
            os._exit(0 if np.array_equal(v, v2) else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
