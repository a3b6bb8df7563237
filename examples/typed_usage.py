"""Typed use of voxtrel: checks clean under ``mypy --strict`` and runs as a script.

    python examples/typed_usage.py
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import voxtrel
from voxtrel import fields

FloatArray = npt.NDArray[np.float64]


def ellipsoid(points: FloatArray) -> tuple[FloatArray, FloatArray | None]:
    """A field written by hand: an ellipsoid, without gradients (voxtrel estimates them)."""
    scaled = points / np.array([1.0, 0.6, 0.4])
    return np.ascontiguousarray(np.linalg.norm(scaled, axis=1) - 1.0), None


def report(stage: str, calls: int, points: int, seconds: float) -> bool:
    """Progress of voxtrel.mesh: returning False would cancel the call."""
    return seconds < 60.0


def main() -> None:
    part: fields.Field = fields.rounded_box((0.8, 0.8, 0.3), 0.1) - fields.sphere(0.4)
    mesh: voxtrel.Mesh = voxtrel.mesh(
        part, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), max_depth=6, keep="all", progress=report
    )
    normals: FloatArray | None = mesh.normals
    pieces: list[voxtrel.Mesh] = mesh.parts()
    calls: int = mesh.stats["calls"]
    print(f"mesh: {len(mesh.faces)} triangles in {len(pieces)} part(s), {calls} field calls, "
          f"normals {'yes' if normals is not None else 'no'}, watertight {mesh.is_watertight}")

    # A scan: a bright ball in a small uint16 volume, meshed over its own box.
    i, j, k = np.meshgrid(*(np.arange(24.0),) * 3, indexing="ij")
    bright = (1000.0 * (np.sqrt((i - 11.5) ** 2 + (j - 12.0) ** 2 + (k - 11.7) ** 2) < 7.0)).astype(np.uint16)
    scan = fields.grid(bright, spacing=(0.5, 0.5, 0.8))
    low, high = scan.bounds
    depth: int = scan.voxel_depth()
    scanned = voxtrel.mesh(scan, low, high, max_depth=depth, iso_value=500.0)
    bound: float | None = scan.lipschitz
    print(f"scan: {len(scanned.faces)} triangles, facing out: {scanned.to_trimesh().volume > 0}, slope bound {bound}")

    vertices, faces = voxtrel.extract_mesh(
        part, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), min_depth=3, max_depth=6, adaptive=False
    )
    vertex_rows: int = vertices.shape[0]
    first_face: npt.NDArray[np.int64] = faces[0]
    print(f"part: {vertex_rows} vertices, {len(faces)} triangles, first face {first_face.tolist()}")

    stats: tuple[int, int, int, int, int, int] = voxtrel.build_octree_adaptive(
        voxtrel.chunked(ellipsoid, 4096), np.array([-1.0, -1.0, -1.0]), [1, 1, 1], 2, 5
    )
    surface_leaves, _, _, _, deepest, evaluations = stats
    print(f"ellipsoid octree: {surface_leaves} surface leaves, depth {deepest}, {evaluations} evaluations")

    values, has_gradients, count = voxtrel.test_batch_eval(part, [(0.0, 0.0, 0.0), (1.0, 1.0, 1.0)])
    gradients: list[list[float]] = voxtrel.test_fd_gradients(ellipsoid, np.zeros((1, 3)), step=1e-4)
    print(f"values {values} (gradients returned: {has_gradients}, {count} values); fd gradient {gradients[0]}")


if __name__ == "__main__":
    main()
