"""Extraction benchmark: a sphere (radius 0.8) and an exact-distance box
(half-edge 0.6) in (-1,-1,-1)..(1,1,1), min_depth 4, max_depth 7..9, uniform
band and adaptive, NumPy fields with analytic gradients.

Every configuration runs in a fresh subprocess (so peak memory is its own).
Columns: total time, time inside the field, the module's own time (total -
field), the module's own time from the first crossing batch to the return
(the extraction stages without octree construction), the module's own CPU
time on all threads (process CPU time outside the field: steadier than wall
time on a loaded machine), the same for the extraction stages alone, field
calls,
evaluations (points), vertices, triangles, peak RSS. Then the scaling of the
four parallel stages from 1 to 2 cores, measured stage by stage by
bench/parallel_stages.cpp against the core library of a build directory.

    PYTHONPATH=build-c python bench/bench_extract.py [--depths 7 8 9] [--build-dir build-c]
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def sphere_field(p):
    r = np.sqrt(np.einsum("ij,ij->i", p, p))
    return r - 0.8, p / np.maximum(r, 1e-300)[:, None]


def box_field(p):
    q = np.abs(p) - 0.6
    outer = np.maximum(q, 0.0)
    outer_len = np.sqrt(np.einsum("ij,ij->i", outer, outer))
    values = outer_len + np.minimum(q.max(axis=1), 0.0)
    grad = outer / np.maximum(outer_len, 1e-300)[:, None]
    inside = outer_len == 0.0
    axis = np.argmax(q[inside], axis=1)
    grad[inside] = 0.0
    grad[inside, axis] = 1.0
    return values, grad * np.where(p < 0.0, -1.0, 1.0)


FIELDS = {"sphere": sphere_field, "box": box_field}


def run_one(shape, depth, adaptive, cores):
    if cores:
        os.sched_setaffinity(0, set(range(cores)))
    import _voxtrel  # after the affinity mask, so the worker pool sees it

    field = FIELDS[shape]
    spans = []

    cpu_spans = []

    def timed(p):
        start, cpu_start = time.perf_counter(), time.process_time()
        result = field(p)
        cpu_spans.append((cpu_start, time.process_time() - cpu_start))
        spans.append((start, time.perf_counter(), len(p)))
        return result

    start, cpu_start = time.perf_counter(), time.process_time()
    v, t = _voxtrel.extract_mesh(timed, (-1, -1, -1), (1, 1, 1), 4, depth, 30.0, 0.0, adaptive)
    end, cpu_end = time.perf_counter(), time.process_time()
    inside = sum(b - a for a, b, _ in spans)
    # The extraction makes the last 12 calls (the fields return gradients).
    dc = spans[-12:]
    dc_own = (end - dc[0][0]) - sum(b - a for a, b, _ in dc)
    dc_cpu = cpu_spans[-12:]
    dc_own_cpu = (cpu_end - dc_cpu[0][0]) - sum(d for _, d in dc_cpu)
    return {
        "total": end - start,
        "field": inside,
        "own": end - start - inside,
        "dc_own": dc_own,
        "own_cpu": (cpu_end - cpu_start) - sum(d for _, d in cpu_spans),
        "dc_own_cpu": dc_own_cpu,
        "calls": len(spans),
        "evaluations": sum(n for _, _, n in spans),
        "vertices": len(v),
        "triangles": len(t),
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
    }


def spawn(shape, depth, adaptive, cores=0):
    out = subprocess.run(
        [sys.executable, __file__, "--one", shape, str(depth), str(int(adaptive)), str(cores)],
        capture_output=True, text=True, check=True,
    )
    return json.loads(out.stdout)


def stage_scaling(build_dir, depth):
    # The stage benchmark links the plain C++ core; build it (Release, incremental) from these sources.
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(build_dir), "--target", "voxtrel_core", "-j2"],
                   check=True, capture_output=True)
    lib = Path(build_dir) / "libvoxtrel_core.a"
    exe = Path(build_dir) / "bench_parallel_stages"
    cxx = shutil.which("g++") or "c++"
    subprocess.run(
        [cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-I", str(ROOT / "src"),
         str(ROOT / "bench" / "parallel_stages.cpp"), str(lib), "-ltbb", "-o", str(exe)],
        check=True,
    )
    rows = {}
    for threads in (1, 2):
        out = subprocess.run([str(exe), str(depth), str(threads)], capture_output=True, text=True, check=True)
        rows[threads] = json.loads(out.stdout)
    lines = [f"{'stage':<16} {'1 core s':>9} {'2 cores s':>9} {'speed-up':>8}"]
    for stage in rows[1]:
        a, b = rows[1][stage], rows[2][stage]
        lines.append(f"{stage:<16} {a:>9.4f} {b:>9.4f} {a / b:>8.2f}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--one", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--depths", nargs="+", type=int, default=[7, 8, 9])
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "bench"))
    args = parser.parse_args()
    if args.one:
        shape, depth, adaptive, cores = args.one
        print(json.dumps(run_one(shape, int(depth), adaptive == "1", int(cores))))
        return

    head = (f"{'shape':<7} {'depth':>5} {'adapt':>5} {'total s':>8} {'field s':>8} {'own s':>7} "
            f"{'own/field':>9} {'dc own s':>8} {'own cpu s':>9} {'dc cpu s':>8} {'calls':>5} {'evals':>10} {'verts':>8} {'tris':>9} {'peak MB':>8}")
    print(head)
    for shape in FIELDS:
        for depth in args.depths:
            for adaptive in (False, True):
                r = spawn(shape, depth, adaptive)
                print(f"{shape:<7} {depth:>5} {str(adaptive)[0]:>5} {r['total']:>8.3f} {r['field']:>8.3f} "
                      f"{r['own']:>7.3f} {r['own'] / r['field']:>9.2f} {r['dc_own']:>8.3f} {r['own_cpu']:>9.3f} {r['dc_own_cpu']:>8.3f} {r['calls']:>5} "
                      f"{r['evaluations']:>10} {r['vertices']:>8} {r['triangles']:>9} {r['peak_mb']:>8.1f}",
                      flush=True)

    depth = max(args.depths)
    print(f"\nsphere, max_depth {depth}, uniform band: whole call on 1 core vs 2 cores")
    one, two = spawn("sphere", depth, False, 1), spawn("sphere", depth, False, 2)
    print(f"{'':<16} {'1 core s':>9} {'2 cores s':>9} {'speed-up':>8}")
    for key in ("own", "dc_own"):
        print(f"{key:<16} {one[key]:>9.3f} {two[key]:>9.3f} {one[key] / two[key]:>8.2f}")
    print(f"\nparallel stages alone (sphere, uniform depth {depth}):")
    print(stage_scaling(args.build_dir, depth))


if __name__ == "__main__":
    main()
