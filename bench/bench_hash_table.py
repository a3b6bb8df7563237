"""Hash-table benchmark: builds of voxtrel, run interleaved on the same
extractions, to compare their own time (total minus the time inside the
field) and own CPU time (process CPU outside the field, all threads: steadier
than wall time on a shared machine). Written to compare our own open-addressing
tables (src/support/flat_hash.hpp) with the Boost.Unordered flat map and set
they replaced, but any builds can be put side by side.

Every run is a fresh process. Each round runs every build once per
configuration, in an order that turns round every other round (A B C, then
C B A), so a drift of the machine's load falls on all alike. The meshes of
all builds must be the same bytes (the `same` column). Ratios are against
the first build.

    python bench/bench_hash_table.py --build boost=/path/to/venv/bin/python --build ours=.venv/bin/python [--runs 5]

Configurations (uniform band unless said): `voxtrel.mesh` (economical, every
part, manifold) on a sphere and on a gyroid clipped by a sphere at max_depth 9;
`extract_mesh` (exact: cell map, fixed bisection) on the sphere at max_depth 8;
`extract_mesh` adaptive on an exact-distance box at max_depth 9 (balancing's
cell sets).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

WORKER = r"""
import hashlib, json, resource, sys, time
import numpy as np
import voxtrel
from voxtrel import fields

name = sys.argv[1]
spent = [0.0, 0.0]

def timed(field):
    def call(p):
        t, c = time.perf_counter(), time.process_time()
        out = field(p)
        spent[0] += time.perf_counter() - t
        spent[1] += time.process_time() - c
        return out
    return call

sphere = fields.sphere(0.8)
box = fields.box((0.6, 0.6, 0.6))
gyroid = fields.gyroid(0.5) & fields.sphere(0.9)
lo, hi = (-1.0,) * 3, (1.0,) * 3
runs = {
    "mesh sphere d9": lambda: voxtrel.mesh(timed(sphere), lo, hi, min_depth=4, max_depth=9, normals=False),
    "mesh gyroid d9": lambda: voxtrel.mesh(timed(gyroid), lo, hi, min_depth=4, max_depth=9, normals=False),
    "extract_mesh sphere d8": lambda: voxtrel.extract_mesh(timed(sphere), lo, hi, min_depth=4, max_depth=8),
    "extract_mesh box adaptive d9": lambda: voxtrel.extract_mesh(timed(box), lo, hi, min_depth=4, max_depth=9,
                                                                 adaptive=True),
}
voxtrel.extract_mesh(sphere, lo, hi, min_depth=2, max_depth=4)  # warm the thread pool and imports
t, c = time.perf_counter(), time.process_time()
result = runs[name]()
wall, cpu = time.perf_counter() - t, time.process_time() - c
v, f = (result.vertices, result.faces) if hasattr(result, "vertices") else result
digest = hashlib.sha1(np.ascontiguousarray(v).tobytes() + np.ascontiguousarray(f).tobytes()).hexdigest()
print(json.dumps({"own": wall - spent[0], "own_cpu": cpu - spent[1], "wall": wall, "faces": len(f),
                  "digest": digest}))
"""

CONFIGS = ["mesh sphere d9", "mesh gyroid d9", "extract_mesh sphere d8", "extract_mesh box adaptive d9"]


def run_one(python, name):
    out = subprocess.run([python, "-c", WORKER, name], capture_output=True, text=True, cwd="/")
    if out.returncode != 0:
        sys.exit(f"{python} {name} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", action="append", required=True, metavar="NAME=PYTHON",
                    help="a build: a name and the Python that imports it (the first is the reference)")
    ap.add_argument("--runs", type=int, default=5, help="runs per build and configuration (median)")
    ap.add_argument("--configs", default=None, help="comma-separated subset of: " + ", ".join(CONFIGS))
    args = ap.parse_args()
    configs = args.configs.split(",") if args.configs else CONFIGS
    builds = {n: os.path.abspath(p) for n, p in (b.split("=", 1) for b in args.build)}
    names = list(builds)
    results = {(c, b): [] for c in configs for b in builds}
    for r in range(args.runs):
        order = names if r % 2 == 0 else names[::-1]
        for c in configs:
            for b in order:
                results[c, b].append(run_one(builds[b], c))
                print(f"run {r + 1}/{args.runs} {c:<30} {b:<10} own {results[c, b][-1]['own']:.3f} s "
                      f"cpu {results[c, b][-1]['own_cpu']:.3f} s",
                      file=sys.stderr)

    def med(c, b, key):
        return statistics.median(x[key] for x in results[c, b])

    ref = names[0]
    print(f"\nmedian of {args.runs} runs each, interleaved; " + ", ".join(f"{n} = {p}" for n, p in builds.items()))
    print(f"own: wall seconds outside the field; CPU: process CPU seconds outside the field; ratios against {ref}\n")
    head = " | ".join(f"{n} own s | {n} CPU s" + ("" if n == ref else f" | {n} own / {ref} | {n} CPU / {ref}")
                      for n in names)
    print(f"| configuration | triangles | {head} | same |")
    print("|---|---|" + "---|" * (2 + 4 * (len(names) - 1)) + "---|")
    for c in configs:
        digests = {x["digest"] for b in builds for x in results[c, b]}
        cells = []
        for n in names:
            own, cpu = med(c, n, "own"), med(c, n, "own_cpu")
            cells.append(f"{own:.3f} | {cpu:.3f}")
            if n != ref:
                cells.append(f"{own / med(c, ref, 'own'):.3f} | {cpu / med(c, ref, 'own_cpu'):.3f}")
        print(f"| {c} | {results[c, ref][0]['faces']:,} | " + " | ".join(cells)
              + f" | {'yes' if len(digests) == 1 else 'NO'} |")


if __name__ == "__main__":
    main()
