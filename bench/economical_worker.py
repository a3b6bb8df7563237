"""One configuration of bench_economical.py (field, depth, method) in a fresh process.

Run by bench_economical.py, one process per configuration, so that ru_maxrss is
the peak of that configuration alone. Prints one JSON object on stdout.

    python economical_worker.py FIELD DEPTH METHOD [--repeat N]

METHOD is one of:
  exact, economical  voxtrel.mesh(..., evaluation=METHOD), uniform, keep="all", normals=False
  c2f                the coarse-to-fine marching-cubes peer (coarse_to_fine.py)
  dense              the whole (2^d+1)^3 lattice evaluated in 2M-point batches (values
                     only, float32 grid), then scikit-image marching_cubes and VTK's
                     vtkFlyingEdges3D on that same grid; each mesher's wall time is
                     the evaluation plus its own meshing, both measured in every run.
"""
from __future__ import annotations

import argparse
import gc
import json
import resource
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from coarse_to_fine import coarse_to_fine, dense_grid  # noqa: E402

BBOX_MIN = (-1.0, -1.0, -1.0)
BBOX_MAX = (1.0, 1.0, 1.0)
MIN_DEPTH = 4
BOX_HALF = 0.6
BLOB_SPHERES = (((-0.35, -0.2, 0.0), 0.4), ((0.35, -0.2, 0.05), 0.35), ((0.0, 0.35, -0.1), 0.3))
BLOB_K = 0.15


def _no_gradients(f):
    return lambda p: (f(p)[0], None)


def make_field(name: str):
    from voxtrel import fields

    base = name.removesuffix("-nograd")
    if base == "sphere":
        f = fields.sphere(0.8)
    elif base == "torus":
        f = fields.torus(0.6, 0.2)
    elif base == "box":
        f = fields.box((BOX_HALF,) * 3)
    elif base == "gyroid":
        f = fields.gyroid(period=0.8) & fields.sphere(0.9)
    elif base == "blobs":
        (c0, r0), (c1, r1), (c2, r2) = BLOB_SPHERES
        f = fields.smooth_union(
            fields.smooth_union(fields.sphere(r0, c0), fields.sphere(r1, c1), BLOB_K), fields.sphere(r2, c2), BLOB_K)
    else:
        raise SystemExit(f"unknown field {name!r}")
    return _no_gradients(f) if name.endswith("-nograd") else f


FIELDS = ("sphere", "sphere-nograd", "torus", "torus-nograd", "box", "box-nograd",
          "gyroid", "gyroid-nograd", "blobs-nograd")


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def closed(faces: np.ndarray, n_vertices: int) -> bool:
    """Every edge shared by exactly two triangles that run it in opposite directions."""
    if len(faces) == 0:
        return False
    f = np.asarray(faces, dtype=np.int64)
    n = np.int64(n_vertices)
    a = f.reshape(-1)
    b = f[:, [1, 2, 0]].reshape(-1)
    directed = np.sort(a * n + b)
    if np.any(directed[1:] == directed[:-1]):
        return False  # a directed edge used twice: non-manifold or misoriented
    reverse = b * n + a
    pos = np.minimum(np.searchsorted(directed, reverse), len(directed) - 1)
    return bool(np.all(directed[pos] == reverse))


def quality(field, name: str, v: np.ndarray, f: np.ndarray, cell: float) -> dict:
    out = {}
    if len(v):
        vals = np.asarray(field(np.ascontiguousarray(v))[0], dtype=np.float64)
        out["max_abs_f_cells"] = float(np.abs(vals).max() / cell)
    else:
        out["max_abs_f_cells"] = float("nan")
    out["closed"] = closed(f, len(v))
    if name.startswith("box") and len(v):
        from scipy.spatial import cKDTree

        s = BOX_HALF
        corners = np.array([[x, y, z] for x in (-s, s) for y in (-s, s) for z in (-s, s)])
        d, _ = cKDTree(v).query(corners)
        out["box_corner_max_cells"] = float(d.max() / cell)
    return out


def vtk_flying_edges(grid: np.ndarray, origin, step: float):
    """vtkFlyingEdges3D at iso 0 on a C-ordered float32 grid [i, j, k] = (x, y, z), no copy.

    VTK wants x fastest; a C-ordered [x, y, z] array has z fastest, so the buffer is
    handed over as it is and VTK's x axis is our z (the cube has equal sides): the
    output columns are swapped back afterwards. Returns (vertices, faces, seconds of
    the flying-edges Update() alone)."""
    from vtkmodules.util import numpy_support
    from vtkmodules.vtkCommonDataModel import vtkImageData
    from vtkmodules.vtkFiltersCore import vtkFlyingEdges3D

    n = grid.shape
    flat = grid.reshape(-1)  # a view
    scalars = numpy_support.numpy_to_vtk(flat, deep=False)
    scalars.SetName("f")
    img = vtkImageData()
    img.SetDimensions(n[2], n[1], n[0])
    img.SetSpacing(step, step, step)
    img.SetOrigin(origin[2], origin[1], origin[0])
    img.GetPointData().SetScalars(scalars)
    fe = vtkFlyingEdges3D()
    fe.SetInputData(img)
    fe.SetValue(0, 0.0)
    fe.ComputeNormalsOff()
    fe.ComputeGradientsOff()
    fe.ComputeScalarsOff()
    t0 = time.perf_counter()
    fe.Update()
    alone = time.perf_counter() - t0
    out = fe.GetOutput()
    pts = numpy_support.vtk_to_numpy(out.GetPoints().GetData()) if out.GetNumberOfPoints() else np.zeros((0, 3))
    v = np.asarray(pts, dtype=np.float64)[:, ::-1]
    polys = out.GetPolys()
    conn = numpy_support.vtk_to_numpy(polys.GetConnectivityArray()).astype(np.int64)
    f = conn.reshape(-1, 3)[:, ::-1]  # the axis swap mirrors: reverse the winding
    del scalars, img, fe, out
    return v, f, alone


def run_voxtrel(field, depth, mode):
    import voxtrel

    t0 = time.perf_counter()
    m = voxtrel.mesh(field, BBOX_MIN, BBOX_MAX, min_depth=min(MIN_DEPTH, depth), max_depth=depth,
                     adaptive=False, keep="all", normals=False, evaluation=mode)
    wall = time.perf_counter() - t0
    st = m.stats
    rec = {
        "wall": wall,
        "seconds": st["seconds"],
        "field_seconds": st["field_seconds"],
        "own": st["seconds"] - st["field_seconds"],
        "points": int(st["points"]),
        "calls": int(st["calls"]),
        "stage_points": {k: int(v) for k, v in st["stage_points"].items()},
        "stage_seconds": dict(st["stage_seconds"]),
        "peak_memory_bytes": int(st["peak_memory_bytes"]),
    }
    return m.vertices, m.faces, rec


def run_c2f(field, depth):
    t0 = time.perf_counter()
    v, f, points, calls = coarse_to_fine(field, BBOX_MIN, BBOX_MAX, depth)
    return v, f, {"wall": time.perf_counter() - t0, "points": int(points), "calls": int(calls)}


def run_dense(field, depth):
    from skimage.measure import marching_cubes

    t0 = time.perf_counter()
    grid, origin, step, calls, points, fsec = dense_grid(field, BBOX_MIN, BBOX_MAX, depth)
    t_eval = time.perf_counter() - t0
    t0 = time.perf_counter()
    sv, sf, _, _ = marching_cubes(grid, 0.0, spacing=(step, step, step))
    t_sk = time.perf_counter() - t0
    sk_tris = len(sf)
    del sv, sf
    gc.collect()
    t0 = time.perf_counter()
    vv, vf, alone = vtk_flying_edges(grid, origin, step)
    t_vtk = time.perf_counter() - t0
    rec = {
        "eval": t_eval,
        "wall_skimage": t_eval + t_sk,
        "wall_vtk": t_eval + t_vtk,
        "skimage_alone": t_sk,
        "vtk_alone": alone,
        "points": int(points),
        "calls": int(calls),
        "skimage_triangles": int(sk_tris),
        "vtk_triangles": int(len(vf)),
    }
    return vv, vf, rec


def run_once(method, field, depth):
    if method in ("exact", "economical"):
        return run_voxtrel(field, depth, method)
    if method == "c2f":
        return run_c2f(field, depth)
    if method == "dense":
        return run_dense(field, depth)
    raise SystemExit(f"unknown method {method!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("field", choices=FIELDS)
    ap.add_argument("depth", type=int)
    ap.add_argument("method", choices=("exact", "economical", "c2f", "dense"))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    field = make_field(args.field)

    run_once(args.method, field, 5)  # warm up imports and code paths
    gc.collect()
    baseline = peak_rss_mb()

    runs = []
    result = None
    for _ in range(max(1, args.repeat)):
        result = None
        gc.collect()
        result = run_once(args.method, field, args.depth)
        runs.append(result[2])
    peak = peak_rss_mb()
    v, f, last = result
    del result

    timed = [k for k, x in last.items() if isinstance(x, float)]
    out = {
        "field": args.field,
        "depth": args.depth,
        "method": args.method,
        "runs": len(runs),
        **last,
        **{k: statistics.median(r[k] for r in runs) for k in timed},
        "all_runs": {k: [r[k] for r in runs] for k in timed},
        "peak_rss_mb": peak,
        "baseline_rss_mb": baseline,
        "vertices": int(len(v)),
        "triangles": int(len(f)),
    }
    if args.method in ("exact", "economical"):
        out.update(quality(field, args.field, v, f, (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << args.depth)))
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
