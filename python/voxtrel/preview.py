"""A shaded still picture of a mesh, drawn with matplotlib off screen."""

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


def render_preview(
    path: str | os.PathLike[str],
    vertices: npt.ArrayLike,
    faces: npt.ArrayLike,
    title: str | None = None,
    size: int = 800,
) -> None:
    """Write a PNG of the mesh with simple Lambert shading to ``path``.

    Each triangle gets ambient light plus diffuse light from a lamp above and to
    the left of the camera, using its right-hand normal; triangles facing away
    from the lamp get ambient light only. Large meshes (hundreds of thousands of
    triangles) take matplotlib a while to draw.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # type: ignore[import-untyped]
    except ImportError as error:
        raise ImportError("the preview needs matplotlib (pip install matplotlib)") from error

    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    triangles = v[f]

    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    lengths = np.linalg.norm(normals, axis=1)
    normals /= np.where(lengths > 0.0, lengths, 1.0)[:, None]
    lamp = _direction(_ELEVATION + 25.0, _AZIMUTH + 20.0)
    diffuse = np.clip(normals @ lamp, 0.0, 1.0)
    shade = _AMBIENT + (1.0 - _AMBIENT) * diffuse
    colours = np.clip(shade[:, None] * _BASE_COLOUR, 0.0, 1.0)

    figure = plt.figure(figsize=(size / 100, size / 100), dpi=100)
    figure.subplots_adjust(left=0.0, right=1.0, bottom=0.0, top=1.0)
    try:
        axes = figure.add_subplot(projection="3d")
        # Edges drawn in the face colour hide the hairline seams that anti-aliasing
        # leaves between neighbouring triangles.
        collection = Poly3DCollection(
            list(triangles), facecolors=colours, edgecolors=colours, linewidths=0.3
        )
        axes.add_collection3d(collection)
        if len(v):
            low, high = v.min(axis=0), v.max(axis=0)
        else:
            low, high = np.full(3, -1.0), np.full(3, 1.0)
        centre = (low + high) / 2
        half = max(float(np.max(high - low)) / 2, 1e-9)
        axes.set_xlim(centre[0] - half, centre[0] + half)
        axes.set_ylim(centre[1] - half, centre[1] + half)
        axes.set_zlim(centre[2] - half, centre[2] + half)
        axes.set_box_aspect((1.0, 1.0, 1.0), zoom=1.0)
        axes.view_init(elev=_ELEVATION, azim=_AZIMUTH)
        axes.set_axis_off()
        if title:
            figure.text(0.02, 0.97, title, fontsize=12, va="top")
        figure.savefig(os.fspath(path), dpi=100)
    finally:
        plt.close(figure)
