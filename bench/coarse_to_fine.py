"""Coarse-to-fine marching cubes: the peer that neural-implicit codebases use.

The field is sampled on a coarse lattice over the cube (33^3, depth 5); the
voxels whose 8 corner values change sign (a value below the iso value is
inside, NaN counts as outside) are marked and only those are refined: the next
level has 2n-1 points per axis, the points already known are kept (the even
ones), the new lattice points that are corners of the children of a marked
voxel are evaluated, and every other point of the finer grid is filled by
trilinear upsampling from the coarser one (only its sign matters there: away
from marked voxels all 8 corners of a coarse voxel share one sign, and so does
every convex combination of them). This repeats down to the finest grid, on
which scikit-image's marching cubes runs.

The grid is float32 (513^3 is ~0.5 GB); the field is evaluated in float64, in
chunks of at most 2M points, values only (gradients are ignored).

    .venv/bin/python bench/coarse_to_fine.py --check     # sphere at 65^3 against dense MC
"""
from __future__ import annotations

import argparse
import sys
import time

import numpy as np

CHUNK = 1 << 21  # points per field call
COARSE_DEPTH = 5


def cube_of(bbox_min, bbox_max):
    """(origin, edge) of the cube centred on the box, edge = the box's largest extent."""
    lo = np.asarray(bbox_min, dtype=np.float64)
    hi = np.asarray(bbox_max, dtype=np.float64)
    edge = float((hi - lo).max())
    origin = 0.5 * (lo + hi) - 0.5 * edge
    return origin, edge


class _Counter:
    """Calls the field on (N, 3) float64 points, keeps the values, counts calls and points."""

    def __init__(self, field):
        self.field = field
        self.calls = 0
        self.points = 0
        self.seconds = 0.0

    def __call__(self, pts):
        t0 = time.perf_counter()
        result = self.field(pts)
        values = result[0] if isinstance(result, tuple) else result
        values = np.asarray(values, dtype=np.float64).reshape(-1)
        self.calls += 1
        self.points += len(pts)
        self.seconds += time.perf_counter() - t0
        return values


def dense_grid(field, bbox_min, bbox_max, depth, dtype=np.float32):
    """Values on the whole (2^depth + 1)^3 lattice of the cube, [i, j, k] = (x, y, z),
    evaluated in batches of at most 2M points (whole x-slabs).

    Returns (grid, origin (3,), step, calls, points, field_seconds)."""
    origin, edge = cube_of(bbox_min, bbox_max)
    n = (1 << depth) + 1
    step = edge / (1 << depth)
    ax = [origin[a] + step * np.arange(n, dtype=np.float64) for a in range(3)]
    vol = np.empty((n, n, n), dtype=dtype)
    count = _Counter(field)
    slab = max(1, CHUNK // (n * n))
    pts = np.empty((slab, n, n, 3), dtype=np.float64)
    pts[:, :, :, 1] = ax[1][None, :, None]
    pts[:, :, :, 2] = ax[2][None, None, :]
    for i in range(0, n, slab):
        m = min(slab, n - i)
        pts[:m, :, :, 0] = ax[0][i:i + m, None, None]
        vol[i:i + m] = count(pts[:m].reshape(-1, 3)).reshape(m, n, n)
    return vol, origin, step, count.calls, count.points, count.seconds


def _sign_change_voxels(grid, iso):
    """Boolean (n-1)^3: voxels whose 8 corners are not all inside or all outside."""
    inside = grid < iso  # NaN compares False: outside
    any_in = np.zeros(tuple(s - 1 for s in grid.shape), dtype=bool)
    all_in = np.ones_like(any_in)
    for di in (0, 1):
        for dj in (0, 1):
            for dk in (0, 1):
                c = inside[di:di + any_in.shape[0], dj:dj + any_in.shape[1], dk:dk + any_in.shape[2]]
                any_in |= c
                all_in &= c
    return any_in & ~all_in


def _upsample(grid):
    """Trilinear upsampling of an n^3 grid to (2n-1)^3 (midpoints averaged), slab by slab."""
    n = grid.shape[0]
    m = 2 * n - 1
    out = np.empty((m, m, m), dtype=grid.dtype)

    def plane(p):  # (n, n) -> (m, m)
        q = np.empty((m, m), dtype=grid.dtype)
        q[::2, ::2] = p
        q[1::2, ::2] = 0.5 * (p[:-1] + p[1:])
        q[:, 1::2] = 0.5 * (q[:, :-2:2] + q[:, 2::2])
        return q

    prev = plane(grid[0])
    out[0] = prev
    for i in range(1, n):
        cur = plane(grid[i])
        out[2 * i] = cur
        np.add(prev, cur, out=out[2 * i - 1])
        out[2 * i - 1] *= 0.5
        prev = cur
    return out


def coarse_to_fine_grid(field, bbox_min, bbox_max, max_depth, iso_value=0.0, coarse_depth=COARSE_DEPTH):
    """The finest grid of the coarse-to-fine scheme (float32, [i, j, k] = (x, y, z)).

    Returns (grid, origin, step, calls, points, field_seconds, points_per_level)."""
    origin, edge = cube_of(bbox_min, bbox_max)
    coarse_depth = min(coarse_depth, max_depth)
    grid, _, _, calls, points, fsec = dense_grid(field, bbox_min, bbox_max, coarse_depth)
    per_level = {coarse_depth: points}
    count = _Counter(field)
    for depth in range(coarse_depth + 1, max_depth + 1):
        marked = _sign_change_voxels(grid, iso_value)
        ii, jj, kk = np.nonzero(marked)
        fine = _upsample(grid)
        del grid
        m = fine.shape[0]
        need = np.zeros((m, m, m), dtype=bool)
        for di in (0, 1, 2):
            for dj in (0, 1, 2):
                for dk in (0, 1, 2):
                    if di % 2 == 0 and dj % 2 == 0 and dk % 2 == 0:
                        continue  # even points: known from the coarser level
                    need[2 * ii + di, 2 * jj + dj, 2 * kk + dk] = True
        del ii, jj, kk, marked
        flat = np.flatnonzero(need)
        del need
        step = edge / (1 << depth)
        view = fine.reshape(-1)
        before = count.points
        for s in range(0, len(flat), CHUNK):
            idx = flat[s:s + CHUNK]
            i, r = np.divmod(idx, m * m)
            j, k = np.divmod(r, m)
            pts = np.empty((len(idx), 3), dtype=np.float64)
            pts[:, 0] = origin[0] + step * i
            pts[:, 1] = origin[1] + step * j
            pts[:, 2] = origin[2] + step * k
            view[idx] = count(pts)
        per_level[depth] = count.points - before
        grid = fine
    step = edge / (1 << max_depth)
    return (grid, origin, step, calls + count.calls, points + count.points, fsec + count.seconds, per_level)


def marching_cubes_mesh(grid, origin, step, iso_value=0.0):
    """scikit-image marching cubes on the grid; vertices in world coordinates (float64)."""
    from skimage.measure import marching_cubes

    v, f, _, _ = marching_cubes(grid, iso_value, spacing=(step, step, step))
    return np.asarray(v, dtype=np.float64) + origin, np.asarray(f, dtype=np.int64)


def coarse_to_fine(field, bbox_min, bbox_max, max_depth, iso_value=0.0, coarse_depth=COARSE_DEPTH):
    """Mesh by coarse-to-fine sampling + marching cubes.

    Returns (vertices (V, 3) float64, faces (F, 3) int64, points evaluated, field calls)."""
    grid, origin, step, calls, points, _, _ = coarse_to_fine_grid(
        field, bbox_min, bbox_max, max_depth, iso_value, coarse_depth)
    v, f = marching_cubes_mesh(grid, origin, step, iso_value)
    return v, f, points, calls


def _check():
    import voxtrel.fields as fields

    ok = True
    for name, field in (("sphere r 0.8", fields.sphere(0.8)), ("torus R 0.6 r 0.2", fields.torus(0.6, 0.2))):
        bmin, bmax = (-1.0,) * 3, (1.0,) * 3
        v, f, points, calls = coarse_to_fine(field, bmin, bmax, 6)
        dense, origin, step, _, dpoints, _ = dense_grid(field, bmin, bmax, 6)
        dv, df = marching_cubes_mesh(dense, origin, step)
        c2f_grid = coarse_to_fine_grid(field, bmin, bmax, 6)[0]
        same_sign = bool(np.array_equal(c2f_grid < 0, dense < 0))
        same_mesh = len(v) == len(dv) and bool(np.array_equal(f, df)) and bool(np.allclose(v, dv, atol=1e-12))
        good = len(f) == len(df) and same_sign
        ok &= good
        print(f"{name}: 65^3 coarse-to-fine {len(f)} triangles from {points} points in {calls} calls; "
              f"dense {len(df)} triangles from {dpoints} points; same signs everywhere: {same_sign}; identical mesh: {same_mesh} "
              f"-> {'ok' if good else 'MISMATCH'}")
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="compare with dense marching cubes at 65^3")
    args = ap.parse_args()
    if args.check:
        sys.exit(0 if _check() else 1)
    ap.print_help()


if __name__ == "__main__":
    main()
