"""What a Lipschitz bound costs and what it finds.

1. Points of economical evaluation on the benchmark shapes (those of
   bench_economical.py), with the field's own bound and with it hidden, at
   max_depth 8 and 9, with and without gradients: the ratio is the cost of the
   promise that no cell the surface passes through stays coarse.
2. Thin parts that the starting grid does not see (min_depth 4, max_depth 8):
   found or not, without and with the bound.
3. A noisy CT-like volume: points with the grid's bounds (slope and value
   ranges) against none.

    python bench/bench_bounds.py [--depths 8 9]
"""
from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import voxtrel  # noqa: E402
from economical_worker import BBOX_MAX, BBOX_MIN, MIN_DEPTH, make_field  # noqa: E402
from machine import cpu_name, git_revision  # noqa: E402
from voxtrel import fields  # noqa: E402

SHAPES = ("sphere", "torus", "box", "gyroid", "blobs")


def hidden(field, gradients):
    """The field without its bound (and without gradients when asked)."""
    if gradients:
        return lambda p: field(p)
    return lambda p: field(p)[0]


def run(field, box, **options):
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = voxtrel.mesh(field, *box, normals=False, **options)
    check = result.check()
    return {"points": result.stats["points"], "triangles": len(result.faces), "parts": check.parts,
            "closed": check.is_watertight, "seconds": time.perf_counter() - started}


def shapes_table(depths):
    rows = []
    for name in SHAPES:
        base = make_field(name)
        for gradients in (True, False):
            if name == "blobs" and gradients:
                continue
            for depth in depths:
                options = dict(min_depth=MIN_DEPTH, max_depth=depth)
                without = run(hidden(base, gradients), (BBOX_MIN, BBOX_MAX), **options)
                bounded = run(hidden(base, gradients), (BBOX_MIN, BBOX_MAX), lipschitz=base.lipschitz, **options)
                rows.append((f"{name}{'' if gradients else ' (values only)'}", depth, base.lipschitz, without,
                             bounded))
    print("| shape | max_depth | L | points, no bound | points, bound | ratio | triangles (no bound / bound) | closed |")
    print("|---|---|---|---|---|---|---|---|")
    for name, depth, bound, a, b in rows:
        print(f"| {name} | {depth} | {bound:.3g} | {a['points']:,} | {b['points']:,} | "
              f"{b['points'] / a['points']:.3f} | {a['triangles']:,} / {b['triangles']:,} | "
              f"{'yes' if a['closed'] and b['closed'] else 'no'} |")


def thin_table():
    cell = 2.0 / 256
    cases = {
        "ball, radius 2 finest cells": fields.sphere(2 * cell, center=(0.1, 0.2, 0.3)),
        "plate 1.5 cells thick, off the grid": fields.box((0.6, 0.6, 0.75 * cell), center=(0.013, 0.021, 0.0371)),
        "six bars 1.2 cells thick": fields.union(*[
            fields.box((0.3, 0.6 * cell, 0.6 * cell), center=(0.013, -0.61 + 0.25 * k, 0.0371)) for k in range(6)]),
        "rod of radius 1 cell": fields.capsule((-0.5, 0.011, 0.2001), (0.5, 0.013, 0.2003), cell),
    }
    print("\n| thin part (min_depth 4, max_depth 8) | parts, no bound | points | parts, bound | points | closed |")
    print("|---|---|---|---|---|---|")
    for label, field in cases.items():
        a = run(lambda p, f=field: f(p), (BBOX_MIN, BBOX_MAX), min_depth=4, max_depth=8)
        b = run(field, (BBOX_MIN, BBOX_MAX), min_depth=4, max_depth=8)
        print(f"| {label} | {a['parts']} | {a['points']:,} | {b['parts']} | {b['points']:,} | "
              f"{'yes' if b['closed'] else 'no'} |")


def volume_table():
    rng = np.random.default_rng(0)
    n = 192
    i, j, k = np.meshgrid(*(np.arange(n, dtype=np.float32),) * 3, indexing="ij")
    c = n / 2 + 0.3
    r = np.sqrt((i - c) ** 2 + (j - c) ** 2 + (k - c) ** 2)
    data = (1000.0 / (1.0 + np.exp(np.clip((r - n / 3) * 1.5, -50, 50))) + rng.normal(0, 30, r.shape))
    data = data.clip(0, 65535).astype(np.uint16)
    data[20:22, 150:152, 30:32] = 1000  # a speck of two voxels far from the ball
    scan = fields.grid(data)
    depth = scan.voxel_depth()
    print(f"\n| noisy uint16 ball {n}³ + a 2-voxel speck, level 500, max_depth {depth} | points | parts | seconds |")
    print("|---|---|---|---|")
    # The lambda hides the grid's bounds (and its orientation, which changes no point).
    a = run(lambda p: scan(p), scan.bounds, max_depth=depth, iso_value=500)
    b = run(scan, scan.bounds, max_depth=depth, iso_value=500)
    print(f"| no bound | {a['points']:,} | {a['parts']} | {a['seconds']:.2f} |")
    print(f"| the grid's bounds | {b['points']:,} | {b['parts']} | {b['seconds']:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[8, 9])
    args = parser.parse_args()
    print(f"voxtrel {git_revision(Path(__file__).parent)}, {cpu_name()}\n")
    shapes_table(args.depths)
    thin_table()
    volume_table()


if __name__ == "__main__":
    main()
