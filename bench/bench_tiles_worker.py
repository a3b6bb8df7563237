"""A tile's engine work as a Dask worker does it, against one call, on one core.

Dask starts its worker processes with MALLOC_TRIM_THRESHOLD_=65536, under which
glibc hands freed pages back to the system at nearly every free. This script
meshes, in fresh processes pinned to one core, the sphere of radius 0.8 at
max_depth --depth (min_depth 4, normals off) once as one engine call and once
as its 64 tiles (tile_depth 2) one after another, with and without that
variable, alternating the runs --repeats times so that load changes hit every
kind. It prints the engine's own seconds (the tiles' added up) and points.

    .venv/bin/python bench/bench_tiles_worker.py [--depth 10] [--repeats 2]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys


def run_one(depth: int, tiles: bool) -> None:
    os.sched_setaffinity(0, {0})
    from voxtrel import fields, meshing

    field, low, high = fields.sphere(0.8), (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0)
    kw = {"min_depth": 4, "max_depth": depth, "normals": False}
    if tiles:
        facts = meshing._tile_facts(field, low, high, **kw)
        regions = meshing._tile_regions(low, high, tile_depth=2, min_depth=4, max_depth=depth)
        stats = [meshing._mesh_piece(field, low, high, region=r, **facts, **kw).stats for r in regions]
    else:
        options, adapted = meshing._request(field, low, high, **kw)
        stats = [meshing._engine.mesh(adapted, options)[3]]
    print(json.dumps({"seconds": sum(s["seconds"] for s in stats), "points": sum(s["points"] for s in stats)}))


def measured(depth: int, tiles: bool, threshold: str | None) -> dict:
    env = dict(os.environ)
    env.pop("MALLOC_TRIM_THRESHOLD_", None)
    if threshold is not None:
        env["MALLOC_TRIM_THRESHOLD_"] = threshold
    cmd = [sys.executable, __file__, "--one", str(depth), "tiles" if tiles else "whole"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(int(args.one[0]), args.one[1] == "tiles")
        return
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start; "
          f"sphere 0.8, max_depth {args.depth}, one core\n")
    kinds = [(tiles, threshold) for threshold in (None, "65536") for tiles in (False, True)]
    times: dict = {kind: [] for kind in kinds}
    points: dict = {}
    for _ in range(args.repeats):
        for kind in kinds:
            result = measured(args.depth, *kind)
            times[kind].append(result["seconds"])
            points[kind] = result["points"]
    print("| MALLOC_TRIM_THRESHOLD_ | run | points | engine s (median) | runs |")
    print("|---|---|---|---|---|")
    for tiles, threshold in kinds:
        runs = times[(tiles, threshold)]
        print(f"| {threshold or 'unset'} | {'64 tiles' if tiles else 'one call'} | {points[(tiles, threshold)]:,} "
              f"| {statistics.median(runs):.2f} | {', '.join(f'{t:.2f}' for t in runs)} |")
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
