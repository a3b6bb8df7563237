"""A shaded still picture of a mesh, rasterised in NumPy and written as a PNG by
Pillow (which matplotlib brings along)."""

from __future__ import annotations

import math
import os

import numpy as np
import numpy.typing as npt

__all__ = ["render_preview"]

# Camera angles in degrees (elevation above the xy plane, azimuth around z).
_ELEVATION = 25.0
_AZIMUTH = -60.0
_BASE_COLOUR = np.array([0.55, 0.68, 0.85])
_AMBIENT = 0.3


def _direction(elevation: float, azimuth: float) -> npt.NDArray[np.float64]:
    e, a = math.radians(elevation), math.radians(azimuth)
    return np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])


def _rasterise(
    flat: npt.NDArray[np.float64],
    depth: npt.NDArray[np.float64],
    colours: npt.NDArray[np.float64],
    pixels: int,
) -> npt.NDArray[np.float64]:
    """An RGB image (pixels x pixels) of the triangles: screen coordinates ``flat``
    (F, 3, 2) already scaled to pixels, ``depth`` (F, 3) growing towards the eye.

    Every triangle is tested at the pixel centres of its bounding box, all
    triangles at once (the boxes are flattened into one array of candidate
    pixels); a pixel keeps the covering triangle nearest the eye (a z-buffer,
    resolved by sorting). Runs in whole-array NumPy operations.
    """
    image = np.ones((pixels, pixels, 3))
    x, y = flat[..., 0].astype(np.float32), flat[..., 1].astype(np.float32)
    # A triangle seen edge-on (or of no area) covers no pixel centre; without
    # it, the barycentric weights below never divide by zero.
    ax, ay, bx, by, qx, qy = x[:, 0], y[:, 0], x[:, 1], y[:, 1], x[:, 2], y[:, 2]
    seen = np.flatnonzero((by - qy) * (ax - qx) + (qx - bx) * (ay - qy) != 0)
    x, y, flat, colours = x[seen], y[seen], flat[seen], colours[seen]
    depth = depth[seen].astype(np.float32)
    if len(flat) == 0:
        return image
    x0 = np.clip(np.floor(x.min(axis=1)).astype(np.int64), 0, pixels - 1)
    x1 = np.clip(np.ceil(x.max(axis=1)).astype(np.int64), 0, pixels - 1)
    y0 = np.clip(np.floor(y.min(axis=1)).astype(np.int64), 0, pixels - 1)
    y1 = np.clip(np.ceil(y.max(axis=1)).astype(np.int64), 0, pixels - 1)
    width, height = x1 - x0 + 1, y1 - y0 + 1
    area = width * height
    # One candidate per pixel of each triangle's box, in chunks that bound the
    # temporaries.
    best_depth = np.full(pixels * pixels, -np.inf, dtype=np.float32)
    best_triangle = np.full(pixels * pixels, -1, dtype=np.int64)
    ends = np.cumsum(area)
    chunk = 4_000_000
    start_triangle = 0
    while start_triangle < len(flat):
        stop_triangle = int(np.searchsorted(ends, ends[start_triangle] - area[start_triangle] + chunk, "right"))
        stop_triangle = max(stop_triangle, start_triangle + 1)
        t = np.arange(start_triangle, stop_triangle)
        counts = area[t]
        owner = np.repeat(t, counts)
        offset = np.arange(len(owner)) - np.repeat(np.cumsum(counts) - counts, counts)
        px = x0[owner] + offset % width[owner]
        py = y0[owner] + offset // width[owner]
        cx, cy = (px + 0.5).astype(np.float32), (py + 0.5).astype(np.float32)
        # Barycentric weights of the pixel centre; inside when all agree in sign.
        ax, ay = x[owner, 0], y[owner, 0]
        bx, by = x[owner, 1], y[owner, 1]
        qx, qy = x[owner, 2], y[owner, 2]
        det = (by - qy) * (ax - qx) + (qx - bx) * (ay - qy)
        w0 = ((by - qy) * (cx - qx) + (qx - bx) * (cy - qy)) / det
        w1 = ((qy - ay) * (cx - qx) + (ax - qx) * (cy - qy)) / det
        w2 = 1.0 - w0 - w1
        tolerance = -1e-6
        inside = (w0 >= tolerance) & (w1 >= tolerance) & (w2 >= tolerance) & np.isfinite(w0) & np.isfinite(w1)
        pixel = (py * pixels + px)[inside]
        z = (w0 * depth[owner, 0] + w1 * depth[owner, 1] + w2 * depth[owner, 2])[inside]
        who = owner[inside]
        # The depth buffer keeps each pixel's nearest candidate (equally near
        # ones: any of them).
        np.maximum.at(best_depth, pixel, z)
        nearest = z >= best_depth[pixel]
        best_triangle[pixel[nearest]] = who[nearest]
        start_triangle = stop_triangle
    covered = best_triangle >= 0
    flat_image = image.reshape(-1, 3)
    flat_image[covered] = colours[best_triangle[covered]]
    # Row 0 of the picture is its top.
    return image[::-1]


def render_preview(
    path: str | os.PathLike[str],
    vertices: npt.ArrayLike,
    faces: npt.ArrayLike,
    title: str | None = None,
    size: int = 800,
    closed: bool = False,
) -> None:
    """Write a PNG of the mesh with simple Lambert shading to ``path``.

    Needs Pillow (``pip install pillow``; matplotlib and the package's ``preview``
    extra bring it), which only writes the picture. Each triangle gets ambient light plus
    diffuse light from a lamp above and to the left of the camera, using its
    normal on the side facing the camera. The triangles are projected
    (orthographic view) and rasterised with a depth buffer in whole-array NumPy
    operations, so meshes of millions of triangles draw in a second or two
    without being coarsened. ``closed`` says the mesh is a closed surface
    oriented outwards (as ``check_mesh(...).is_watertight`` tells): its
    triangles facing away from the camera are hidden anyway and are skipped.
    """
    try:
        from PIL import Image, ImageDraw
    except ImportError as error:
        raise ImportError("the preview needs Pillow (pip install pillow, or matplotlib, which brings it)") from error

    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    triangles = v[f]

    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    lengths = np.linalg.norm(normals, axis=1)
    normals /= np.where(lengths > 0.0, lengths, 1.0)[:, None]
    eye = _direction(_ELEVATION, _AZIMUTH)
    if closed:
        facing = normals @ eye >= 0.0
        triangles, normals = triangles[facing], normals[facing]
    # Lit from the side that faces the camera: the back of an open surface shows.
    normals *= np.where(normals @ eye < 0.0, -1.0, 1.0)[:, None]
    lamp = _direction(_ELEVATION + 25.0, _AZIMUTH + 20.0)
    diffuse = np.clip(normals @ lamp, 0.0, 1.0)
    shade = _AMBIENT + (1.0 - _AMBIENT) * diffuse
    colours = np.clip(shade[:, None] * _BASE_COLOUR, 0.0, 1.0)

    # Orthographic camera: towards the eye (above), to the right and up on the screen.
    a = math.radians(_AZIMUTH)
    right = np.array([-math.sin(a), math.cos(a), 0.0])
    up = np.cross(eye, right)
    flat = np.stack([triangles @ right, triangles @ up], axis=-1)
    depth = triangles @ eye
    if len(flat):
        low, high = flat.reshape(-1, 2).min(axis=0), flat.reshape(-1, 2).max(axis=0)
    else:
        low, high = np.full(2, -1.0), np.full(2, 1.0)
    centre = (low + high) / 2
    half = max(float(np.max(high - low)) / 2, 1e-9) * 1.08
    pixels = size
    scaled = (flat - (centre - half)) * (pixels / (2 * half))
    image = _rasterise(scaled, depth, colours, pixels)

    picture = Image.fromarray(np.round(image * 255.0).astype(np.uint8), "RGB")
    if title:
        ImageDraw.Draw(picture).text((10, 8), title, fill=(0, 0, 0))
    picture.save(os.fspath(path), format="PNG")
