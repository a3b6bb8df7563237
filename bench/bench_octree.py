"""Octree construction benchmark: build_octree_adaptive on a sphere.

Run with the extension on the path, e.g.

    PYTHONPATH=build .venv/bin/python bench/bench_octree.py

Each configuration runs in a fresh subprocess (so peak memory is its own) and
prints one row of a markdown table: total time, time inside the field, the
module's own time (total minus field), evaluations, field calls and peak RSS.
Times are given as wall clock and as CPU time (the process's, all threads:
construction runs parts of its work on the worker pool; the field runs on the
calling thread). own/field is given for both; the CPU figures are the ones
to compare on a busy machine.
"""

import json
import os
import subprocess
import sys

CONFIGS = [(g, d) for g in (True, False) for d in ((4, 8), (4, 9), (5, 9))]

# The corner cache keeps each sample in chunked arrays (value 8 + flag 1, and a
# gradient of 24 only for the samples that the refinement tests read: those of
# the initial grid and the refinement levels) and indexes them through dense
# blocks of 8 x 8 x 8 four-byte slots, one lattice class at a time, named by a
# small open-addressing map. Measured on the sphere at (4, 9) (memory_bytes()
# of the cache at the end of construction, chunks counted whole):
# 3896967 samples in 99.0 MB, 25.4 bytes per cached corner.
CACHE_BYTES_PER_CORNER = 98963613 / 3896967

WORKER = r"""
import json, resource, sys, time
import numpy as np
import _voxtrel as vx

gradients = sys.argv[1] == "1"
lo, hi = int(sys.argv[2]), int(sys.argv[3])
field_wall = field_cpu = 0.0
calls = 0

def sphere(points):
    global field_wall, field_cpu, calls
    w, c = time.perf_counter(), time.thread_time()
    r = np.sqrt(np.einsum("ij,ij->i", points, points))
    out = (r - 0.8, points / np.maximum(r, 1e-300)[:, None] if gradients else None)
    field_wall += time.perf_counter() - w
    field_cpu += time.thread_time() - c
    calls += 1
    return out

w, c = time.perf_counter(), time.process_time()
stats = vx.build_octree_adaptive(sphere, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), lo, hi)
total_wall, total_cpu = time.perf_counter() - w, time.process_time() - c
print(json.dumps(dict(stats=stats, total_wall=total_wall, total_cpu=total_cpu, field_wall=field_wall,
                      field_cpu=field_cpu, calls=calls,
                      peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)))
"""


def run(gradients, depths):
    out = subprocess.run(
        [sys.executable, "-c", WORKER, "1" if gradients else "0", str(depths[0]), str(depths[1])],
        check=True, capture_output=True, text=True,
        # One OpenBLAS thread: its idle workers would otherwise spin into the process CPU time.
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},
    ).stdout
    return json.loads(out)


def main():
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs\n")
    print("| field | depths | total s (cpu) | field s (cpu) | own s (cpu) | own/field (cpu) | evaluations "
          "| calls | peak MB | own cpu growth |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    previous = {}
    for gradients, depths in CONFIGS:
        r = run(gradients, depths)
        own_wall = r["total_wall"] - r["field_wall"]
        own_cpu = r["total_cpu"] - r["field_cpu"]
        growth = ""
        key = (gradients, depths[0])
        if depths[0] == 4 and key in previous:
            growth = f"x{own_cpu / previous[key]:.1f} per level"
        previous[key] = own_cpu
        label = "sphere + gradients" if gradients else "sphere, FD gradients"
        print(f"| {label} | {depths} | {r['total_wall']:.2f} ({r['total_cpu']:.2f}) "
              f"| {r['field_wall']:.2f} ({r['field_cpu']:.2f}) | {own_wall:.2f} ({own_cpu:.2f}) "
              f"| {own_wall / max(r['field_wall'], 1e-9):.1f} ({own_cpu / max(r['field_cpu'], 1e-9):.1f}) "
              f"| {r['stats'][5]} | {r['calls']} "
              f"| {r['peak_mb']:.0f} | {growth} |", flush=True)
    print(f"\nbytes per cached corner (sphere at (4, 9)): {CACHE_BYTES_PER_CORNER:.0f}")

if __name__ == "__main__":
    main()
