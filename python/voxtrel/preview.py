"""A shaded still picture of a mesh, drawn with matplotlib off screen (needs matplotlib)."""

from __future__ import annotations

import math
import os

import numpy as np
import numpy.typing as npt

__all__ = ["render_preview"]

# Camera angles in degrees (matplotlib's elevation and azimuth).
_ELEVATION = 25.0
_AZIMUTH = -60.0
_BASE_COLOUR = np.array([0.55, 0.68, 0.85])
_AMBIENT = 0.3


def _direction(elevation: float, azimuth: float) -> npt.NDArray[np.float64]:
    e, a = math.radians(elevation), math.radians(azimuth)
    return np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])


def _cluster(
    v: npt.NDArray[np.float64], f: npt.NDArray[np.int64], cells: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """A coarser mesh for the picture: vertices merged per cell of a grid with
    ``cells`` cells along the longest side (vertex clustering), each cell's vertex
    at the mean of its members; triangles that collapse are dropped."""
    low = v.min(axis=0)
    size = max(float(np.max(v.max(axis=0) - low)), 1e-300) / cells
    cell = np.minimum(((v - low) / size).astype(np.int64), cells - 1)
    key = (cell[:, 0] * cells + cell[:, 1]) * cells + cell[:, 2]
    _, merged = np.unique(key, return_inverse=True)
    merged = merged.reshape(-1)
    counts = np.bincount(merged)
    coarse_v = np.stack([np.bincount(merged, weights=v[:, axis]) / counts for axis in range(3)], axis=1)
    coarse_f = merged[f]
    keep = (
        (coarse_f[:, 0] != coarse_f[:, 1])
        & (coarse_f[:, 1] != coarse_f[:, 2])
        & (coarse_f[:, 2] != coarse_f[:, 0])
    )
    return coarse_v, coarse_f[keep]


def render_preview(
    path: str | os.PathLike[str],
    vertices: npt.ArrayLike,
    faces: npt.ArrayLike,
    title: str | None = None,
    size: int = 800,
    max_triangles: int = 200_000,
) -> None:
    """Write a PNG of the mesh with simple Lambert shading to ``path``.

    Needs matplotlib (``pip install matplotlib``, or the package's ``preview``
    extra). Each triangle gets ambient light plus diffuse light from a lamp above
    and to the left of the camera, using its normal on the side facing the
    camera; triangles facing away from the lamp get ambient light only. The triangles are projected
    (orthographic view) and drawn back to front as flat 2-D polygons. A mesh of
    more than ``max_triangles`` triangles is first coarsened by merging the
    vertices in each cell of a grid a few pixels wide, which changes nothing
    visible at this size and keeps the drawing to a second or two.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.collections import PolyCollection
    except ImportError as error:
        raise ImportError("the preview needs matplotlib (pip install matplotlib)") from error

    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    # Cells of 2 pixels, then 4 if that is not enough; no coarser, or the
    # painter's order of the larger triangles shows.
    for cells in (size // 2, size // 4):
        if len(f) <= max_triangles:
            break
        v, f = _cluster(v, f, cells)
    triangles = v[f]

    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    lengths = np.linalg.norm(normals, axis=1)
    normals /= np.where(lengths > 0.0, lengths, 1.0)[:, None]
    # Lit from the side that faces the camera: the back of an open surface shows,
    # and a sliver that the coarsening turned over does not come out dark.
    eye = _direction(_ELEVATION, _AZIMUTH)
    normals *= np.where(normals @ eye < 0.0, -1.0, 1.0)[:, None]
    lamp = _direction(_ELEVATION + 25.0, _AZIMUTH + 20.0)
    diffuse = np.clip(normals @ lamp, 0.0, 1.0)
    shade = _AMBIENT + (1.0 - _AMBIENT) * diffuse
    colours = np.clip(shade[:, None] * _BASE_COLOUR, 0.0, 1.0)

    # Orthographic camera: towards the eye (above), to the right and up on the screen.
    a = math.radians(_AZIMUTH)
    right = np.array([-math.sin(a), math.cos(a), 0.0])
    up = np.cross(eye, right)
    far_first = np.argsort(triangles.mean(axis=1) @ eye, kind="stable")
    flat = np.stack([triangles @ right, triangles @ up], axis=-1)[far_first]
    colours = colours[far_first]

    figure = plt.figure(figsize=(size / 100, size / 100), dpi=100)
    figure.subplots_adjust(left=0.0, right=1.0, bottom=0.0, top=1.0)
    try:
        axes = figure.add_axes((0.0, 0.0, 1.0, 1.0))
        # Edges drawn in the face colour hide the hairline seams that anti-aliasing
        # leaves between neighbouring triangles.
        # An (N, 3, 2) array takes matplotlib's fast path (a list of arrays does not).
        polygons = PolyCollection(
            flat, facecolors=colours, edgecolors=colours, linewidths=0.3  # type: ignore[arg-type]
        )
        axes.add_collection(polygons)
        if len(flat):
            low, high = flat.reshape(-1, 2).min(axis=0), flat.reshape(-1, 2).max(axis=0)
        else:
            low, high = np.full(2, -1.0), np.full(2, 1.0)
        centre = (low + high) / 2
        half = max(float(np.max(high - low)) / 2, 1e-9) * 1.08
        axes.set_xlim(centre[0] - half, centre[0] + half)
        axes.set_ylim(centre[1] - half, centre[1] + half)
        axes.set_aspect("equal")
        axes.set_axis_off()
        if title:
            figure.text(0.02, 0.97, title, fontsize=12, va="top")
        figure.savefig(os.fspath(path), dpi=100)
    finally:
        plt.close(figure)
