"""Meshing by tiles on a Dask LocalCluster: speed-up of 2 workers over 1, what
tiling costs against one call, a max_depth 13 sphere written to a PLY under a
memory limit, and a zarr scan larger than a worker's memory limit.

    .venv/bin/python bench/bench_tiles.py speedup --depths 10 11
    .venv/bin/python bench/bench_tiles.py depth13 --limit 4GiB
    .venv/bin/python bench/bench_tiles.py scan --size 1024 --limit 768MiB

Needs dask, distributed and zarr (the test environment has them). Each worker
is pinned to a core of its own (os.sched_setaffinity before its first tile),
so that one worker uses one core: this machine has only 2 cores, shared with
other work, so the speed-up of 2 workers over 1 is bounded by 2 and by the
load (printed with every table). "one call" is voxtrel.mesh in a fresh process,
pinned to one core or using both.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import voxtrel
from voxtrel import fields
from voxtrel.tiled import canonical_mesh

SHAPES = {
    "sphere": ("fields.sphere(0.8)", (-1.0,) * 3, (1.0,) * 3),
    "gyroid": ("fields.gyroid(period=0.5) & fields.sphere(0.9)", (-1.0,) * 3, (1.0,) * 3),
}


def digest(mesh) -> str:
    v, f, _ = canonical_mesh(mesh.vertices, mesh.faces)
    return hashlib.sha256(v.tobytes() + f.tobytes()).hexdigest()[:12]


def one_call(shape: str, depth: int, min_depth: int, one_core: bool) -> dict:
    """voxtrel.mesh in a fresh process (this script with --one-call), as JSON."""
    cmd = [sys.executable, __file__, "one-call", shape, str(depth), str(min_depth)] + (["--one-core"] if one_core else [])
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_one_call(args: argparse.Namespace) -> None:
    if args.one_core:
        os.sched_setaffinity(0, {0})
    expression, low, high = SHAPES[args.shape]
    field = eval(expression, {"fields": fields})
    started = time.perf_counter()
    mesh = voxtrel.mesh(field, low, high, min_depth=args.min_depth, max_depth=args.depth, normals=False)
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "points": mesh.stats["points"], "triangles": len(mesh.faces),
                      "digest": digest(mesh), "peak": mesh.stats.get("peak_memory_bytes")}))


def cluster(workers: int, memory_limit: str | None = None):
    from distributed import Client, LocalCluster

    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                         memory_limit=memory_limit or "auto", silence_logs=40)
    client = Client(local)
    for core, address in enumerate(sorted(client.scheduler_info()["workers"])):
        client.run(os.sched_setaffinity, 0, {core % os.cpu_count()}, workers=[address])
    client.run(__import__, "voxtrel.meshing")  # not timed: the import of the package on each worker
    return local, client


def worker_pids(client) -> set[int]:
    return set(client.run(os.getpid).values())


def speedup(args: argparse.Namespace) -> None:
    print(f"# Tiles against one call: {args.shape}, min_depth {args.min_depth}, tile_depth {args.tile_depth}, "
          f"normals off\n")
    print(f"{os.cpu_count()} cores shared with other work; load average {os.getloadavg()[0]:.1f} at start\n")
    print("| max_depth | run | wall s | points | triangles | time / one call (1 core) | points / one call "
          "| same mesh |")
    print("|---|---|---|---|---|---|---|---|")
    expression, low, high = SHAPES[args.shape]
    field = eval(expression, {"fields": fields})
    for depth in args.depths:
        base = one_call(args.shape, depth, args.min_depth, one_core=True)
        both = one_call(args.shape, depth, args.min_depth, one_core=False)
        rows = [("one call, 1 core", base), ("one call, 2 cores", both)]
        for workers in (1, 2):
            local, client = cluster(workers)
            try:
                started = time.perf_counter()
                mesh = voxtrel.mesh_tiled(field, low, high, min_depth=args.min_depth, max_depth=depth,
                                          tile_depth=args.tile_depth, client=client, normals=False)
                seconds = time.perf_counter() - started
            finally:
                client.close()
                local.close()
            print(f"<!-- {depth}, {workers} worker(s): tasks done after {mesh.stats['tasks_seconds']:.1f} s, "
                  f"tiles' own meshing {mesh.stats['tile_seconds']:.1f} s in all -->", flush=True)
            rows.append((f"tiles, {workers} worker{'s' if workers > 1 else ''}",
                         {"seconds": seconds, "points": mesh.stats["points"], "triangles": len(mesh.faces),
                          "digest": digest(mesh)}))
            del mesh
        for name, row in rows:
            print(f"| {depth} | {name} | {row['seconds']:.1f} | {row['points']:,} | {row['triangles']:,} "
                  f"| {row['seconds'] / base['seconds']:.2f} | {row['points'] / base['points']:.3f} "
                  f"| {'yes' if row['digest'] == base['digest'] else 'NO'} |", flush=True)
        one, two = rows[2][1]["seconds"], rows[3][1]["seconds"]
        print(f"| {depth} | speed-up of 2 workers over 1 | {one / two:.2f}x | | | | | |", flush=True)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


def to_ply(title: str, field, low, high, args: argparse.Namespace, options: dict) -> None:
    folder = tempfile.mkdtemp(prefix="voxtrel-bench-", dir=args.folder)
    path = os.path.join(folder, "mesh.ply")
    local, client = cluster(2, args.limit)
    try:
        before = worker_pids(client)
        started = time.perf_counter()
        def report(done: int, total: int) -> None:
            sys.stderr.write(f"{time.strftime('%H:%M:%S')} {done}/{total} tiles\n")

        stats = voxtrel.mesh_tiled(field, low, high, tile_depth=args.tile_depth, client=client, output=path,
                                   normals=False, progress=report, **options)
        seconds = time.perf_counter() - started
        restarted = worker_pids(client) != before
        size = os.path.getsize(path)
    finally:
        client.close()
        local.close()
        shutil.rmtree(folder, ignore_errors=True)
    peak = stats.get("tile_peak_memory_bytes")
    print(f"| {title} | {stats['tiles']} | {args.limit} | {seconds:.0f} | "
          f"{'n/a' if peak is None else f'{peak / 2**20:,.0f}'} | {size / 2**30:.2f} | {stats['vertices']:,} "
          f"| {stats['triangles']:,} | {stats['points']:,} | {'yes' if restarted else 'no'} |", flush=True)


PLY_TABLE = ("| run | tiles | worker memory limit | wall s | largest tile peak MiB | PLY GiB | vertices | triangles "
             "| points | a worker restarted |\n|---|---|---|---|---|---|---|---|---|---|")


def depth13(args: argparse.Namespace) -> None:
    print(f"# A sphere of radius 0.8 at max_depth {args.depth} to a PLY, 2 workers (one core each)\n")
    print(f"load average {os.getloadavg()[0]:.1f} at start; min_depth {args.min_depth}, tile_depth "
          f"{args.tile_depth}, normals off; per-tile peak = the engine's own peak memory of the tile's call\n")
    print(PLY_TABLE)
    to_ply(f"sphere, max_depth {args.depth}", fields.sphere(0.8), (-1.0,) * 3, (1.0,) * 3, args,
           {"min_depth": args.min_depth, "max_depth": args.depth})
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


def synthetic_scan(path: str, size: int) -> None:
    """A uint8 volume of size³ in zarr chunks of 64³: three bright balls with soft
    edges (4 voxels) in a dark background, written a slab of 64 planes at a time."""
    import zarr

    volume = zarr.open_array(path, mode="w", shape=(size,) * 3, chunks=(64, 64, 64), dtype="u1")
    balls = [((0.35, 0.4, 0.5), 0.28), ((0.7, 0.6, 0.45), 0.22), ((0.5, 0.5, 0.8), 0.15)]
    y, z = np.meshgrid(np.arange(size), np.arange(size), indexing="ij")
    for first in range(0, size, 64):
        x = np.arange(first, min(size, first + 64))[:, None, None]
        bright = np.zeros((len(x[:, 0, 0]), size, size), dtype=np.float32)
        for (cx, cy, cz), r in balls:
            d = np.sqrt((x - cx * size) ** 2 + (y - cy * size) ** 2 + (z - cz * size) ** 2, dtype=np.float32)
            np.maximum(bright, np.clip(0.5 - (d - r * size) / 8.0, 0.0, 1.0), out=bright)
        volume[first : first + len(bright)] = (20 + 200 * bright).astype(np.uint8)


def scan(args: argparse.Namespace) -> None:
    import zarr

    folder = tempfile.mkdtemp(prefix="voxtrel-scan-", dir=args.folder)
    try:
        store = os.path.join(folder, "scan.zarr")
        started = time.perf_counter()
        synthetic_scan(store, args.size)
        made = time.perf_counter() - started
        grid = fields.grid(zarr.open_array(store, mode="r"))
        started = time.perf_counter()
        bound = grid.lipschitz
        measured = time.perf_counter() - started
        print(f"# A synthetic {args.size}³ uint8 scan in zarr ({args.size**3 / 2**30:.2f} GiB of samples), "
              f"meshed by tiles\n")
        print(f"load average {os.getloadavg()[0]:.1f} at start; written in {made:.0f} s; Lipschitz bound "
              f"{bound:.1f} found in {measured:.0f} s on the client (one pass, a slab at a time); iso 120, "
              f"max_depth {grid.voxel_depth()} (one cell per voxel), tile_depth {args.tile_depth}\n")
        print(PLY_TABLE)
        to_ply(f"{args.size}³ scan", grid, *grid.bounds, args,
               {"min_depth": max(args.tile_depth, 3), "max_depth": grid.voxel_depth(), "iso_value": 120})
        print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parts = parser.add_subparsers(dest="part", required=True)
    p = parts.add_parser("speedup")
    p.add_argument("--depths", type=int, nargs="+", default=[10, 11])
    p.add_argument("--shape", choices=list(SHAPES), default="sphere")
    p.add_argument("--min-depth", type=int, default=4)
    p.add_argument("--tile-depth", type=int, default=2)
    p = parts.add_parser("depth13")
    p.add_argument("--depth", type=int, default=13)
    p.add_argument("--min-depth", type=int, default=4)
    p.add_argument("--tile-depth", type=int, default=3)
    p.add_argument("--limit", default="4GiB")
    p.add_argument("--folder", default=None, help="where the PLY and its parts go (default: the temp folder)")
    p = parts.add_parser("scan")
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--tile-depth", type=int, default=3)
    p.add_argument("--limit", default="768MiB")
    p.add_argument("--folder", default=None)
    p = parts.add_parser("one-call")
    p.add_argument("shape")
    p.add_argument("depth", type=int)
    p.add_argument("min_depth", type=int)
    p.add_argument("--one-core", action="store_true")
    args = parser.parse_args()
    {"speedup": speedup, "depth13": depth13, "scan": scan, "one-call": run_one_call}[args.part](args)


if __name__ == "__main__":
    main()
