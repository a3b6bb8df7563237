"""Manifold mode against the fixed faces: mesh quality per shape.

For each shape and depth, `voxtrel.mesh(..., manifold=False)` then `manifold=True`
(every part kept, no normals), and per mesh:

    nm-e    edges in more than two triangles      nm-v   vertices whose triangles form several fans
    bnd     edges in one triangle                 orient edges run twice the same way
    coinc   vertices at the position of another   zero   zero-area triangles
    fold    neighbour triangles folded back (normals more than 170 degrees apart)
    chi     Euler characteristic V - E + F        err    max |field| at the vertices, in cells
    corner  max distance from a sharp corner of the shape to the nearest vertex, in cells
    time    seconds for the call

    .venv/bin/python bench/bench_manifold.py [--max-depth 8] [--gyroid-depth 9] [--shapes gyroid plate]
"""

from __future__ import annotations

import argparse
import itertools
import time

import numpy as np

import voxtrel
from voxtrel import fields


def quality(vertices, faces):
    """The shared checker's counts, and what only this table needs: coincident
    vertices and triangles folded back on a neighbour (dihedral above 170 degrees)."""
    found = voxtrel.check_mesh(vertices, faces)
    n = len(vertices)
    p = vertices[faces]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    area = np.linalg.norm(normal, axis=1)
    unit = normal / np.maximum(area, 1e-300)[:, None]
    # Triangle pairs across manifold edges.
    undirected = np.sort(np.stack([faces, np.roll(faces, -1, axis=1)], axis=2).reshape(-1, 2), axis=1)
    key = undirected[:, 0] * n + undirected[:, 1]
    order = np.argsort(key, kind="stable")
    k = key[order]
    tri = (np.arange(len(key)) // 3)[order]
    same = k[1:] == k[:-1]
    pair = same & np.r_[True, ~same[:-1]] & np.r_[~same[1:], True]
    ta, tb = tri[:-1][pair], tri[1:][pair]
    live = (area[ta] > 0) & (area[tb] > 0)
    cos = np.einsum("ij,ij->i", unit[ta], unit[tb])
    used = np.unique(faces)
    return {
        "nm-e": found.non_manifold_edges,
        "nm-v": found.non_manifold_vertices,
        "bnd": found.boundary_edges,
        "orient": found.inconsistent_edges,
        "coinc": int(len(used) - len(np.unique(vertices[used], axis=0))),
        "zero": found.degenerate_triangles,
        "fold": int((live & (cos < np.cos(np.radians(170)))).sum()),
        "chi": found.euler_characteristic,
    }


def shapes(max_depth, gyroid_depth):
    """name, field, bbox_min, bbox_max, sharp corners, depths."""
    yield "gyroid", fields.gyroid(period=0.8) & fields.sphere(1.2), (-1.5,) * 3, (1.5,) * 3, None, range(
        6, gyroid_depth + 1
    )
    # Two spheres 0.3 cell apart at depth 7 (edge 2.4 / 128), along a face diagonal.
    gap = 0.3 * 2.4 / 2**7
    u = np.array([1.0, 1.0, 0.0]) / np.sqrt(2.0)
    two = fields.sphere(0.5, tuple(0.01 - u * (0.5 + gap / 2))) | fields.sphere(0.5, tuple(0.01 + u * (0.5 + gap / 2)))
    yield "two spheres", two, (-1.2, -1.2, -1.2), (1.2, 1.2, 1.2), None, range(6, max_depth + 1)
    corners = np.array(list(itertools.product((-1.5, 1.5), (-0.3, 0.3), (-0.3, 0.3))))
    bracket = fields.box((1.5, 0.3, 0.3)) | fields.capsule((0, 0, 0), (0, 0, 1.2), 0.3)
    yield "box+capsule", bracket, (-2, -1, -1), (2, 1, 1.8), corners, range(6, max_depth + 1)
    # A plate 1.1 cells thick at depth 7 (edge 2 / 128), tilted off the axes.
    thick = 1.1 * 2.0 / 2**7
    plate = fields.box((0.7, 0.7, thick / 2))
    tilt = np.radians(20)
    c, s = np.cos(tilt), np.sin(tilt)

    def tilted(points):
        q = np.asarray(points) @ np.array([[c, 0, -s], [0, 1, 0], [s, 0, c]])
        values, gradients = plate(q)
        return values, gradients @ np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])

    yield "plate", tilted, (-1, -1, -1), (1, 1, 1), None, range(6, max_depth + 1)
    blend = fields.smooth_union(fields.sphere(0.5, (-0.35, 0, 0)), fields.sphere(0.45, (0.35, 0.1, 0)), 0.2)
    yield "smooth union", blend, (-1, -1, -1), (1, 1, 1), None, range(6, max_depth + 1)
    yield "sphere", fields.sphere(0.8), (-1, -1, -1), (1, 1, 1), None, range(6, max_depth + 1)
    yield "torus", fields.torus(0.7, 0.25), (-1, -1, -1), (1, 1, 1), None, range(6, max_depth + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-depth", type=int, default=8)
    parser.add_argument("--gyroid-depth", type=int, default=8)
    parser.add_argument("--shapes", nargs="*", default=None)
    args = parser.parse_args()
    columns = ["nm-e", "nm-v", "bnd", "orient", "coinc", "zero", "fold", "chi", "err", "corner", "time"]
    for name, field, low, high, corners, depths in shapes(args.max_depth, args.gyroid_depth):
        if args.shapes and name not in args.shapes:
            continue
        print(f"\n{name}")
        print(f"{'depth':>5} {'manifold':>8} " + " ".join(f"{c:>7}" for c in columns))
        for depth in depths:
            cell = max(h - lo for h, lo in zip(high, low)) / 2**depth
            for manifold in (False, True):
                start = time.perf_counter()
                m = voxtrel.mesh(field, low, high, min_depth=4, max_depth=depth, normals=False, manifold=manifold)
                seconds = time.perf_counter() - start
                row = quality(m.vertices, m.faces)
                values = np.asarray(field(m.vertices)[0])
                row["err"] = f"{np.abs(values).max() / cell:.2e}"
                row["corner"] = "-"
                if corners is not None:
                    d = np.linalg.norm(corners[:, None, :] - m.vertices[None, :, :], axis=2).min(axis=1)
                    row["corner"] = f"{d.max() / cell:.3f}"
                row["time"] = f"{seconds:.2f}"
                print(f"{depth:>5} {str(manifold):>8} " + " ".join(f"{row[c]!s:>7}" for c in columns))


if __name__ == "__main__":
    main()
