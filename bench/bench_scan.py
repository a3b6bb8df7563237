"""Scans the right way out, and no more terraced than marching cubes.

A bright ball in a noisy uint16 volume (values about 1000 inside, 0 outside,
Gaussian noise of the given spread), meshed at level 500 by voxtrel.mesh
(fields.grid's default: the object lies above the level) and by scikit-image's
marching_cubes on the same array. For each: the sign of the enclosed volume
(positive: triangles face out of the object), the area-weighted mean angle
between face normals and the true normal of the ball, the parts found, and
the time.

    python bench/bench_scan.py [--size 128]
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


def ball(size, noise, seed=0):
    rng = np.random.default_rng(seed)
    i, j, k = np.meshgrid(*(np.arange(size, dtype=np.float64),) * 3, indexing="ij")
    centre = np.array([size / 2 + 0.3, size / 2 - 0.2, size / 2 + 0.1])
    r = np.sqrt((i - centre[0]) ** 2 + (j - centre[1]) ** 2 + (k - centre[2]) ** 2)
    data = 1000.0 / (1.0 + np.exp(np.clip((r - size / 3) * 1.2, -50, 50))) + rng.normal(0.0, noise, r.shape)
    return data.clip(0, 65535).astype(np.uint16), centre


def quality(vertices, faces, centre):
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    cross = np.cross(b - a, c - a)
    area = np.linalg.norm(cross, axis=1)
    keep = area > 0
    normal = cross[keep] / area[keep, None]
    radial = (a + b + c)[keep] / 3.0 - centre
    radial /= np.linalg.norm(radial, axis=1)[:, None]
    angle = np.degrees(np.arccos(np.clip(np.einsum("ij,ij->i", normal, radial), -1.0, 1.0)))
    volume = float(np.einsum("ij,ij->i", a - centre, np.cross(b - centre, c - centre)).sum() / 6.0)
    return float(np.average(angle, weights=area[keep])), volume


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=128)
    args = parser.parse_args()
    from skimage.measure import marching_cubes

    print(f"voxtrel {git_revision(Path(__file__).parent)}, {cpu_name()}; uint16 ball in a {args.size}³ volume\n")
    print("| noise | mesher | triangles | volume sign | mean normal error (deg) | parts | seconds |")
    print("|---|---|---|---|---|---|---|")
    for noise in (0.0, 30.0, 100.0):
        data, centre = ball(args.size, noise)
        scan = fields.grid(data)
        started = time.perf_counter()
        result = voxtrel.mesh(scan, *scan.bounds, max_depth=scan.voxel_depth(), iso_value=500)
        seconds = time.perf_counter() - started
        error, volume = quality(result.vertices, result.faces, centre)
        print(f"| {noise:g} | voxtrel.mesh | {len(result.faces):,} | {'+' if volume > 0 else '-'} | {error:.2f} | "
              f"{result.check().parts} | {seconds:.2f} |", flush=True)
        started = time.perf_counter()
        verts, tris, _, _ = marching_cubes(data.astype(np.float32), 500.0)
        seconds = time.perf_counter() - started
        # Its triangles wind the other way round (its normals array points out):
        # the angle is measured with them reversed, the sign shown as they come.
        _, volume = quality(verts.astype(np.float64), tris.astype(np.int64), centre)
        error, _ = quality(verts.astype(np.float64), tris[:, ::-1].astype(np.int64), centre)
        parts = voxtrel.check_mesh(verts, tris).parts
        print(f"| {noise:g} | scikit-image marching_cubes | {len(tris):,} | {'+' if volume > 0 else '-'} | "
              f"{error:.2f} (reversed) | {parts} | {seconds:.2f} |", flush=True)


if __name__ == "__main__":
    main()
