"""The lattice over the box, and tiles of it meshed one after another.

Three tables. First, the half-sphere box (-1.5,-1.5,0)..(1.5,1.5,1.5)
against the cube (-1.5,-1.5,-1.5)..(1.5,1.5,1.5) that the octree used to cover
for it: field points and time. Second, the whole box against its 8 and 64 tiles
(tile_depth 1 and 2) meshed serially in this process by voxtrel.meshing's
_mesh_piece and stitched (_mesh_tiles_serial; the stitched arrays are checked
equal to the whole call's): the tiles' points and time over the whole call's,
as overhead. Sphere of radius 0.7 and torus (0.6, 0.2) in (-1,-1,-1)..(1,1,1),
min_depth 4, both evaluation modes. Each timing is the median of --repeats
runs, whole and tiled alternating so load changes hit both. Third, where the
64 tiles' time and points go: the engine's stages summed over the tiles against
one call's (one run each), the stitch, and the door's post-processing that both
do once.

    .venv/bin/python bench/bench_tiles_engine.py [--depths 8 9] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np

import voxtrel
from voxtrel import fields as vf
from voxtrel import meshing


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def median_pair(first, second, repeats):
    """Medians of alternating runs of two calls, with their last results."""
    a_times, b_times = [], []
    for _ in range(repeats):
        a, ta = timed(first)
        b, tb = timed(second)
        a_times.append(ta)
        b_times.append(tb)
    return a, statistics.median(a_times), b, statistics.median(b_times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[8, 9])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")

    print("\n## The box as given: half-sphere box against the cube around it\n")
    print("| max_depth | evaluation | cube points | half-box points | ratio | cube s | half-box s | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    sphere = vf.sphere(1.0)
    for depth in args.depths:
        for evaluation in ("economical", "exact"):
            kw = {"min_depth": 4, "max_depth": depth, "evaluation": evaluation}
            cube, t_cube, half, t_half = median_pair(
                lambda: voxtrel.mesh(sphere, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), **kw),
                lambda: voxtrel.mesh(sphere, (-1.5, -1.5, 0.0), (1.5, 1.5, 1.5), **kw),
                args.repeats,
            )
            assert half.vertices[:, 2].min() >= -1e-12
            p_cube, p_half = cube.stats["points"], half.stats["points"]
            print(
                f"| {depth} | {evaluation} | {p_cube:,} | {p_half:,} | {p_half / p_cube:.2f} "
                f"| {t_cube:.2f} | {t_half:.2f} | {t_half / t_cube:.2f} |"
            )

    print("\n## Tiles meshed serially and stitched, against one call\n")
    print("| shape | max_depth | evaluation | tiles | whole points | tiles' points | points overhead "
          "| whole s | tiles s | time overhead |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    shapes = {"sphere": vf.sphere(0.7), "torus": vf.torus(0.6, 0.2)}
    low, high = (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0)
    for name, field in shapes.items():
        for depth in args.depths:
            for evaluation in ("economical", "exact"):
                kw = {"min_depth": 4, "max_depth": depth, "evaluation": evaluation}
                for tile_depth in (1, 2):
                    whole, t_whole, tiled, t_tiled = median_pair(
                        lambda: voxtrel.mesh(field, low, high, **kw),
                        lambda: meshing._mesh_tiles_serial(field, low, high, tile_depth=tile_depth, **kw),
                        args.repeats,
                    )
                    assert np.array_equal(whole.vertices, tiled.vertices)
                    assert np.array_equal(whole.faces, tiled.faces)
                    # The tiles' points include the one batch of _tile_facts.
                    p_whole, p_tiled = whole.stats["points"], tiled.stats["points"]
                    print(
                        f"| {name} | {depth} | {evaluation} | {8 ** tile_depth} | {p_whole:,} | {p_tiled:,} "
                        f"| {100 * (p_tiled / p_whole - 1):+.1f} % | {t_whole:.2f} | {t_tiled:.2f} "
                        f"| {100 * (t_tiled / t_whole - 1):+.1f} % |"
                    )
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")
    stages(args.depths)


def stages(depths) -> None:
    """Where the tiles' time and points go: the engine's stages summed over the
    64 tiles against one call's, then the steps after the engine (one run each)."""
    print("\n## Where it goes: the sphere in 64 tiles against one call, stage by stage\n")
    print("| max_depth | evaluation | stage | whole points | tiles' points | whole s | tiles s |")
    print("|---|---|---|---|---|---|---|")
    field, low, high = vf.sphere(0.7), (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0)
    for depth in depths:
        for evaluation in ("economical", "exact"):
            kw = {"min_depth": 4, "max_depth": depth, "evaluation": evaluation}
            options, adapted = meshing._request(field, low, high, **kw)
            whole = meshing._engine.mesh(adapted, options)[3]
            facts = meshing._tile_facts(field, low, high, **kw)
            regions = meshing._tile_regions(low, high, tile_depth=2, min_depth=4, max_depth=depth)
            pieces = [meshing._mesh_piece(field, low, high, region=region, **facts, **kw) for region in regions]
            engine = sum(p.stats["seconds"] for p in pieces)
            for stage in whole["stage_seconds"]:
                tile_points = sum(p.stats["stage_points"].get(stage, 0) for p in pieces)
                tile_seconds = sum(p.stats["stage_seconds"].get(stage, 0.0) for p in pieces)
                print(f"| {depth} | {evaluation} | {stage} | {whole['stage_points'][stage]:,} | {tile_points:,} "
                      f"| {whole['stage_seconds'][stage]:.3f} | {tile_seconds:.3f} |")
            print(f"| {depth} | {evaluation} | engine call in all | {whole['points']:,} "
                  f"| {sum(p.stats['points'] for p in pieces):,} | {whole['seconds']:.3f} | {engine:.3f} |")
            started = time.perf_counter()
            vertices, faces, normals, stats = meshing._stitch(pieces)
            stitched = time.perf_counter() - started
            options["largest_pending"] = options["keep_largest"]
            started = time.perf_counter()
            meshing._finish(vertices, faces, normals, stats, options)
            finished = time.perf_counter() - started
            print(f"| {depth} | {evaluation} | stitch (tiles only) | | | | {stitched:.3f} |")
            print(f"| {depth} | {evaluation} | post-processing (both) | | | {finished:.3f} | {finished:.3f} |")
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
