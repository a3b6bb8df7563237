"""Big meshes: the sphere of radius 0.8 in (-1,-1,-1)..(1,1,1) with analytic
gradients, min_depth 4, uniform, at max_depth 9 to 12, through the fixed
function (_voxtrel.extract_mesh) and the engine's economical mode
(voxtrel.mesh, normals=False). Each run is a fresh subprocess, so the peak
resident memory (ru_maxrss) is its own. A run the memory budget refuses
shows the MemoryError's message and how long it took to come.

    .venv/bin/python bench/bench_depth.py [--depths 9 10 11 12] [--entries fixed economical]
"""

import argparse
import json
import os
import subprocess
import sys
import time

WORKER = r"""
import json, resource, sys, time
import numpy as np
import _voxtrel, voxtrel

def sphere(p):
    r = np.sqrt(np.einsum("ij,ij->i", p, p))
    return r - 0.8, p / np.maximum(r, 1e-300)[:, None]

entry, depth = sys.argv[1], int(sys.argv[2])
started = time.perf_counter()
out = {}
try:
    if entry == "fixed":
        vertices, faces = _voxtrel.extract_mesh(sphere, (-1, -1, -1), (1, 1, 1), 4, depth)
    else:
        mesh = voxtrel.mesh(sphere, (-1, -1, -1), (1, 1, 1), min_depth=4, max_depth=depth, normals=False,
                            evaluation=entry)
        vertices, faces = mesh.vertices, mesh.faces
        out["points"] = mesh.stats["points"]
    out["triangles"] = len(faces)
except MemoryError as error:
    out["error"] = str(error)
out["seconds"] = time.perf_counter() - started
out["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[9, 10, 11, 12])
    parser.add_argument("--entries", nargs="+", default=["fixed", "economical"])
    args = parser.parse_args()
    print(f"sphere r 0.8, min_depth 4, uniform; load {os.getloadavg()[0]:.1f} at start\n")
    print("| entry | max_depth | wall s | peak MB | bytes / triangle | triangles | points | outcome |")
    print("|---|---|---|---|---|---|---|---|")
    for depth in args.depths:
        for entry in args.entries:
            started = time.perf_counter()
            done = subprocess.run([sys.executable, "-c", WORKER, entry, str(depth)], capture_output=True, text=True)
            wall = time.perf_counter() - started
            if done.returncode != 0:
                print(f"| {entry} | {depth} | {wall:.1f} | | | | | exit {done.returncode}: "
                      f"{done.stderr.strip().splitlines()[-1:] or ''} |")
                continue
            row = json.loads(done.stdout.strip().splitlines()[-1])
            peak = row["peak_bytes"]
            triangles = row.get("triangles")
            per = f"{peak / triangles:.0f}" if triangles else ""
            outcome = "MemoryError: " + row["error"] if "error" in row else "done"
            print(f"| {entry} | {depth} | {row['seconds']:.1f} | {peak / 1e6:.0f} | {per} | "
                  f"{triangles or 0:,} | {row.get('points', '')} | {outcome} |", flush=True)


if __name__ == "__main__":
    main()
