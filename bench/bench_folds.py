"""Folds, inversions and crossing faces of voxtrel.mesh on shapes with creases.

For each shape and max_depth: triangles facing against the field's gradient
at their centroid; of those, the ones turned over, facing against the
gradient at each of their corners too (at a crease sharper than 90 degrees a
triangle of one face can have its centroid nearer the other face, whose
gradient it then faces against without being turned over); zero-area
triangles; faces that cross other faces (MeshLab's self-intersection test,
through pymeshlab, and voxtrel.crossings over every pair of triangles, exact
where rounding could decide: MeshLab also flags coplanar neighbours that only
lie side by side, and misses some crossings at folds); parts, closed, and the
slivers the door collapsed, the edges it flipped, the specks it dropped and
the crossing pairs it mended. Values-only rows hand the field to the door
without gradients, as a distance to a triangle mesh would come.

    python bench/bench_folds.py [--depths 7 8 9] [--shapes gyroid ...]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import voxtrel  # noqa: E402
from machine import cpu_name, git_revision  # noqa: E402
from voxtrel import fields  # noqa: E402
from exact_crossings import crossing_faces  # noqa: E402

BOX = ((-1.5,) * 3, (1.5,) * 3)


def shapes():
    return {
        "sphere": fields.sphere(1.0),
        "box": fields.box((0.8, 0.6, 0.5), center=(0.013, 0.021, 0.0371)),
        "torus": fields.torus(0.9, 0.3),
        "CSG with holes": fields.rounded_box((1.0, 0.7, 0.4), 0.08)
        - fields.capsule((-0.5, 0, -1), (-0.5, 0, 1), 0.2)
        - fields.capsule((0.5, 0, -1), (0.5, 0, 1), 0.25)
        - fields.box((0.15, 0.5, 0.6), center=(0.0, 0.4, 0.0)),
        "gyroid clipped by a ball": fields.gyroid(period=0.8) & fields.sphere(1.2),
        "thin wedge (10 degrees)": fields.plane((0, np.sin(np.radians(85)), np.cos(np.radians(85))), 0.0)
        & fields.plane((0, np.sin(np.radians(85)), -np.cos(np.radians(85))), 0.0)
        & fields.box((1.0, 1.2, 0.6), center=(0.0, -0.2, 0.0)),
    }


def measure(field, depth, values_only):
    handed = (lambda p: field(p)[0]) if values_only else field
    started = time.perf_counter()
    result = voxtrel.mesh(handed, *BOX, max_depth=depth, lipschitz=field.lipschitz)
    seconds = time.perf_counter() - started
    v, f = result.vertices, result.faces
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    own = np.cross(b - a, c - a)
    gradients = field((a + b + c) / 3.0)[1]
    facing = np.einsum("ij,ij->i", own, gradients) < 0.0
    turned = facing.copy()
    for corner in (a, b, c):
        turned &= np.einsum("ij,ij->i", own, field(corner)[1]) < 0.0
    check = result.check()
    flagged, confirmed = crossing_faces(v, f)
    return {"triangles": len(f), "against": int(np.count_nonzero(facing)), "turned": int(np.count_nonzero(turned)),
            "zero": check.degenerate_triangles, "flagged": flagged, "crossing": confirmed, "parts": check.parts,
            "closed": check.is_watertight, "collapsed": result.stats.get("collapsed_slivers", 0),
            "flipped": result.stats.get("flipped_edges", 0),
            "specks": result.stats.get("flawed_islands", 0) + result.stats.get("empty_shells", 0),
            "mended": result.stats.get("mended_crossings", 0),
            "seconds": seconds}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[7, 8, 9])
    parser.add_argument("--shapes", nargs="+", help="names of the shapes to run (default: all)")
    args = parser.parse_args()
    print(f"voxtrel {git_revision(Path(__file__).parent)}, {cpu_name()}\n")
    print("| shape | field | max_depth | triangles | facing against | per 10,000 | turned over | per 10,000 "
          "| zero-area | crossing faces: MeshLab / exact (sharing a corner too) | parts | closed "
          "| collapsed / flipped / specks dropped / crossings mended | seconds |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, field in shapes().items():
        if args.shapes and not any(name.startswith(chosen) for chosen in args.shapes):
            continue
        for values_only in (False, True):
            for depth in args.depths:
                r = measure(field, depth, values_only)
                print(f"| {name} | {'values' if values_only else 'gradients'} | {depth} | {r['triangles']:,} | "
                      f"{r['against']:,} | {1e4 * r['against'] / max(1, r['triangles']):.2f} | {r['turned']:,} | "
                      f"{1e4 * r['turned'] / max(1, r['triangles']):.2f} | {r['zero']} | "
                      f"{r['flagged']:,} / {r['crossing']:,} | {r['parts']} | {'yes' if r['closed'] else 'no'} | "
                      f"{r['collapsed']} / {r['flipped']} / {r['specks']} / {r['mended']} | {r['seconds']:.1f} |",
                      flush=True)


if __name__ == "__main__":
    main()
