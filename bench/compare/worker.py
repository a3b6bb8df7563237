"""One configuration of the comparison (shape, depth, method) in a fresh process.

Run by run.py, one process per configuration, so that ru_maxrss is the peak of
this configuration alone. Prints one JSON object on stdout.

    python worker.py SHAPE DEPTH METHOD [--budget SECONDS] [--max-runs N]

METHOD is one of: voxtrel, voxtrel-adaptive, skimage, pymcubes.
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

import numpy as np

from shapes import BBOX_MAX, BBOX_MIN, SHAPES, CountingField, dense_grid

MIN_DEPTH = 4
ANGLE = 30.0


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def make_runner(method: str, shape, depth: int, dense: str = "points"):
    """A function that produces one mesh and returns (vertices, faces, field_seconds, calls, evaluations)."""
    if method.startswith("voxtrel"):
        import _voxtrel

        adaptive = method == "voxtrel-adaptive"
        field = CountingField(shape)

        def run():
            field.reset()
            v, f = _voxtrel.extract_mesh(field, BBOX_MIN, BBOX_MAX, min(MIN_DEPTH, depth), depth, ANGLE, 0.0, adaptive)
            return v, f, field.seconds, field.calls, field.evaluations

        return run

    if method == "skimage":
        from skimage.measure import marching_cubes

        def mc(vol):
            # Default gradient direction: triangles CCW seen from where the field is larger (outside).
            v, f, _, _ = marching_cubes(vol, 0.0)
            return v, f

    elif method == "pymcubes":
        import mcubes

        def mc(vol):
            v, f = mcubes.marching_cubes(vol, 0.0)
            # PyMCubes winds its triangles for fields that are positive inside; ours are negative inside.
            return v, f[:, ::-1]

    else:
        raise SystemExit(f"unknown method {method!r}")

    def run():
        t0 = time.perf_counter()
        vol, calls, origin, step = dense_grid(shape, depth, dense)
        t1 = time.perf_counter()
        v, f = mc(vol)
        del vol
        v = np.asarray(v, dtype=np.float64) * step + origin
        return v, f, t1 - t0, calls, ((1 << depth) + 1) ** 3

    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("shape", choices=sorted(SHAPES))
    ap.add_argument("depth", type=int)
    ap.add_argument("method")
    ap.add_argument("--budget", type=float, default=4.0, help="seconds of timed runs to aim for")
    ap.add_argument("--max-runs", type=int, default=5)
    ap.add_argument("--dense", choices=("points", "broadcast"), default="points",
                    help="how the peers' grid is evaluated (see shapes.dense_grid)")
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    shape = SHAPES[args.shape]

    # Warm up imports, the worker pool and the code paths on a small problem.
    make_runner(args.method, shape, 4, args.dense)()
    gc.collect()
    baseline = peak_rss_mb()

    run = make_runner(args.method, shape, args.depth, args.dense)
    totals, cpu, field_times = [], [], []
    result = None
    runs = 1
    i = 0
    while i < runs:
        result = None
        gc.collect()
        c0 = time.process_time()
        t0 = time.perf_counter()
        result = run()
        totals.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        field_times.append(result[2])
        if i == 0:
            # As many runs as fit the budget, at least 3 (2 at depth 8, 1 at depth 9 and above).
            floor = 3 if args.depth <= 7 else 2 if args.depth == 8 else 1
            runs = max(floor, min(args.max_runs, int(args.budget / max(totals[0], 1e-9))))
        i += 1
    peak = peak_rss_mb()

    v, f, _, calls, evaluations = result
    from metrics import mesh_quality

    cell = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << args.depth)
    t0 = time.perf_counter()
    quality = mesh_quality(shape, v, f, cell)
    out = {
        "shape": args.shape,
        "depth": args.depth,
        "method": args.method,
        "dense": args.dense if not args.method.startswith("voxtrel") else None,
        "runs": len(totals),
        "time": statistics.median(totals),
        "times": totals,
        "cpu_time": statistics.median(cpu),
        "field_time": statistics.median(field_times),
        "own_time": statistics.median([t - ft for t, ft in zip(totals, field_times)]),
        "calls": calls,
        "evaluations": evaluations,
        "peak_rss_mb": peak,
        "baseline_rss_mb": baseline,
        "vertices": int(len(v)),
        "triangles": int(len(f)),
        "quality_seconds": None,
        **quality,
    }
    out["quality_seconds"] = time.perf_counter() - t0
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
