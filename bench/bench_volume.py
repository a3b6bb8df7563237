"""Volumes as fields: interpolation speed, and meshing a CT-like volume next to
scikit-image's marching cubes.

1. Points per second of ``fields.grid`` (linear and cubic, uint16 and float32
   samples) at batches of 1 M and 4 M points, in lattice order (as the mesher
   asks) and in random order.
2. A synthetic CT-like volume (256^3 uint16, see ``ct_like``) and, when
   nibabel is installed, the small MRI it ships (anatomical.nii, 33x41x25,
   2 mm): voxtrel (linear and cubic, finest cells matched to the voxels)
   against ``skimage.measure.marching_cubes`` on the same array and level.
   Both times start from the array (ours includes making the field). Vertex
   and centroid errors are distances to the trilinear interpolant's level set
   in voxels, |f - level| / |grad f| (to the cubic one for the cubic rows):
   marching-cubes vertices lie on grid edges, where the trilinear interpolant
   is exact, so the triangle centroids show the error of its triangles.
   voxtrel keeps only the largest connected part of the surface; the levels
   are chosen so that the surface is connected.

Installs scikit-image into the running environment if it is missing.

    .venv/bin/python bench/bench_volume.py [--size 256] [--skip-speed]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import subprocess
import sys
import time

import numpy as np

import voxtrel
from voxtrel import fields


def ct_like(size: int = 256, seed: int = 0) -> np.ndarray:
    """A CT-like uint16 volume: air (~0), a body ellipsoid (~1000) with two
    lungs (~250), and a bone (~1800) made of a ring around the spine joined to
    the spine by a bar; smooth edges (about 1.5 voxels) and Gaussian noise
    (sigma 25). The bone's surface at level 1400 is one closed piece.
    Geometry is in units of the volume's side, so any size gives the same scene.
    """
    rng = np.random.default_rng(seed)
    c = (np.arange(size, dtype=np.float32) + 0.5) / size - 0.5  # -0.5 .. 0.5
    out = np.empty((size, size, size), dtype=np.uint16)
    width = 1.5 / size

    def soft(distance: np.ndarray) -> np.ndarray:  # 1 inside, 0 outside
        return 0.5 - 0.5 * np.tanh(distance / width)

    y, z = np.meshgrid(c, c, indexing="ij")
    for i, x in enumerate(c):  # one slab at a time keeps the temporaries small
        body = np.sqrt((x / 0.42) ** 2 + (y / 0.30) ** 2 + (z / 0.46) ** 2) - 1.0
        body *= 0.30
        lungs = np.minimum(
            np.sqrt(((x - 0.17) / 0.12) ** 2 + (y / 0.14) ** 2 + (z / 0.25) ** 2) - 1.0,
            np.sqrt(((x + 0.17) / 0.12) ** 2 + (y / 0.14) ** 2 + (z / 0.25) ** 2) - 1.0,
        ) * 0.12
        spine = np.sqrt(x**2 + (y - 0.2) ** 2) - 0.04
        spine = np.maximum(spine, np.abs(z) - 0.4)
        ring_radius = np.sqrt(x**2 + (y - 0.02) ** 2)
        ring = np.sqrt((ring_radius - 0.3) ** 2 + (z - 0.1) ** 2) - 0.035
        bar = np.maximum(np.abs(x) - 0.025, np.maximum(np.abs(z - 0.1) - 0.025, np.abs(y - 0.11) - 0.1))
        bone = np.minimum(np.minimum(spine, ring), bar)
        value = 1000.0 * soft(body)
        value += (250.0 - 1000.0) * soft(lungs) * soft(body)
        value += (1800.0 - value) * soft(bone)
        value += rng.normal(0.0, 25.0, size=value.shape).astype(np.float32)
        out[i] = np.clip(value + 100.0, 0, 65535).astype(np.uint16)
    return out


class _Timed:
    """The field, with the time spent in it and the points it saw."""

    def __init__(self, field) -> None:
        self.field, self.seconds, self.points = field, 0.0, 0

    def __call__(self, points):
        started = time.perf_counter()
        result = self.field(points)
        self.seconds += time.perf_counter() - started
        self.points += len(points)
        return result


def level_set_error(field, points: np.ndarray, level: float) -> np.ndarray:
    values, gradients = field(points)
    norm = np.linalg.norm(gradients, axis=1)
    spacing = min(field.spacing)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.abs(values - level) / norm / spacing


def ensure_skimage() -> None:
    if importlib.util.find_spec("skimage") is None:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "scikit-image"], check=True)


def speed_table(size: int) -> None:
    rng = np.random.default_rng(1)
    volume = rng.integers(0, 4000, size=(size,) * 3).astype(np.uint16)
    print(f"\n## Interpolation speed ({size}^3 array, {len(os.sched_getaffinity(0))} CPUs)\n")
    print("| interpolation | dtype | batch | order | M points/s |")
    print("|---|---|---|---|---|")
    for interpolation in ("linear", "cubic"):
        for dtype in (np.uint16, np.float32):
            field = fields.grid(volume.astype(dtype, copy=False), interpolation=interpolation)
            for batch in (1_000_000, 4_000_000):
                scattered = rng.uniform(0, size - 1, size=(batch, 3))
                for order in ("lattice", "random"):
                    points = scattered[np.lexsort(scattered.T[::-1])] if order == "lattice" else scattered
                    started = time.perf_counter()
                    field(points)
                    rate = batch / (time.perf_counter() - started) / 1e6
                    print(f"| {interpolation} | {np.dtype(dtype).name} | {batch:,} | {order} | {rate:.2f} |")


def _closed(vertices: np.ndarray, faces: np.ndarray) -> str:
    found = voxtrel.check_mesh(vertices, faces)
    return "yes" if found.is_watertight else "no (" + ", ".join(found.problems()) + ")"


def mesh_rows(name: str, volume: np.ndarray, level: float, spacing, outside, min_depth: int) -> None:
    from skimage.measure import marching_cubes

    linear = fields.grid(volume, spacing=spacing, outside=outside)
    rows = []
    for interpolation in ("linear", "cubic"):
        started = time.perf_counter()
        field = fields.grid(volume, spacing=spacing, interpolation=interpolation, outside=outside)
        depth = field.voxel_depth()
        mesh = voxtrel.mesh(field, *field.bounds, min_depth=min_depth, max_depth=depth, iso_value=level,
                            normals=False)
        vertices, faces = mesh.vertices, mesh.faces
        elapsed = time.perf_counter() - started
        label = (
            f"voxtrel {interpolation} (depth {min_depth}..{depth}; field {mesh.stats['field_seconds']:.2f} s "
            f"for {mesh.stats['points'] / 1e6:.1f} M points)"
        )
        rows.append((label, elapsed, vertices, faces, field))
    started = time.perf_counter()
    padded = volume
    if outside is not None:  # the same closure for marching cubes: one layer of the outside value
        padded = np.pad(volume, 1, constant_values=outside)
    vertices, faces, _, _ = marching_cubes(padded, level, spacing=spacing)
    elapsed = time.perf_counter() - started
    if outside is not None:
        vertices = vertices - np.asarray(spacing)
    rows.append(("skimage marching_cubes", elapsed, vertices, faces.astype(np.int64), linear))
    for label, elapsed, vertices, faces, field in rows:
        vertex_error = level_set_error(field, vertices, level)
        centroid_error = level_set_error(field, vertices[faces].mean(axis=1), level)
        print(
            f"| {name} | {label} | {elapsed:.2f} | {len(faces):,} | "
            f"{np.nanmean(vertex_error):.1e} / {np.nanmax(vertex_error):.1e} / "
            f"{np.mean(vertex_error < 1e-6):.1%} | "
            f"{np.nanmean(centroid_error):.1e} / {np.nanmax(centroid_error):.1e} | {_closed(vertices, faces)} |"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256, help="side of the CT-like volume (default 256)")
    parser.add_argument("--skip-speed", action="store_true", help="only the meshing table")
    args = parser.parse_args()
    ensure_skimage()
    if not args.skip_speed:
        speed_table(args.size)

    print("\n## Meshing a volume: voxtrel against scikit-image's marching cubes\n")
    print("Errors are in voxels: mean / max (/ share of vertices within 1e-6); time in seconds from the array.\n")
    print("| volume | method | time s | triangles | vertex error | centroid error | closed |")
    print("|---|---|---|---|---|---|---|")
    started = time.perf_counter()
    volume = ct_like(args.size)
    print(f"(made the {args.size}^3 CT-like volume in {time.perf_counter() - started:.1f} s)", file=sys.stderr)
    mesh_rows(f"CT-like {args.size}^3 uint16, level 1400", volume, 1400.0, (1.0, 1.0, 1.0), None, 4)

    if importlib.util.find_spec("nibabel") is not None:
        import nibabel

        path = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data", "anatomical.nii")
        if os.path.isfile(path):
            image = nibabel.load(path)
            data = np.asanyarray(image.dataobj)
            spacing = tuple(float(z) for z in image.header.get_zooms()[:3])
            # The head fills the array: close it with the background value.
            mesh_rows(f"anatomical.nii {data.shape} {data.dtype}, level 5000", data, 5000.0, spacing, 0.0, 2)
    else:
        print("(nibabel not installed: no real scan)", file=sys.stderr)


if __name__ == "__main__":
    main()
