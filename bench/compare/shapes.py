"""Test shapes for the side-by-side comparison.

Every shape is a NumPy field over the cube (-1, -1, -1)..(1, 1, 1), negative
inside. `value_grad(x, y, z, want_grad)` works on broadcastable arrays, so the
same code serves the batched callable handed to `_voxtrel.extract_mesh` (one
(N, 3) array per call) and the dense grid the marching-cubes peers need
(broadcast x, y and z axes, no coordinate grid materialised).

`distance_is_exact` says whether |value| is the Euclidean distance to the
surface. Where it is not, the quality measure projects onto the surface by
Newton steps along the gradient (see metrics.py).
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

BBOX_MIN = (-1.0, -1.0, -1.0)
BBOX_MAX = (1.0, 1.0, 1.0)


@dataclass(frozen=True)
class Shape:
    name: str
    title: str
    value_grad: Callable
    distance_is_exact: bool
    exact_volume: Optional[float]
    gives_gradients: bool = True  # does the field handed to extract_mesh return gradients?
    smooth: bool = True

    def values(self, x, y, z):
        return self.value_grad(x, y, z, False)[0]


def _safe_div(a, b):
    return a / np.where(b == 0.0, 1.0, b)


# -- sphere -------------------------------------------------------------------
SPHERE_R = 0.8


def sphere(x, y, z, want_grad):
    r = np.sqrt(x * x + y * y + z * z)
    v = r - SPHERE_R
    if not want_grad:
        return v, None
    return v, (_safe_div(x, r), _safe_div(y, r), _safe_div(z, r))


# -- box with sharp edges, exact Euclidean distance ----------------------------
BOX_HALF = 0.6


def box(x, y, z, want_grad):
    qx = np.abs(x) - BOX_HALF
    qy = np.abs(y) - BOX_HALF
    qz = np.abs(z) - BOX_HALF
    ox, oy, oz = np.maximum(qx, 0.0), np.maximum(qy, 0.0), np.maximum(qz, 0.0)
    outside = np.sqrt(ox * ox + oy * oy + oz * oz)
    inside = np.minimum(np.maximum(qx, np.maximum(qy, qz)), 0.0)
    v = outside + inside
    if not want_grad:
        return v, None
    # Outside: along the clamped offset. Inside: the normal of the nearest face.
    sx, sy, sz = np.sign(x), np.sign(y), np.sign(z)
    out = outside > 0.0
    gx = np.where(out, _safe_div(ox, outside), 0.0)
    gy = np.where(out, _safe_div(oy, outside), 0.0)
    gz = np.where(out, _safe_div(oz, outside), 0.0)
    ix = (qx >= qy) & (qx >= qz)
    iy = ~ix & (qy >= qz)
    iz = ~ix & ~iy
    gx = np.where(out, gx, ix.astype(np.float64)) * sx
    gy = np.where(out, gy, iy.astype(np.float64)) * sy
    gz = np.where(out, gz, iz.astype(np.float64)) * sz
    return v, (gx, gy, gz)


# -- torus around the z axis ---------------------------------------------------
TORUS_R, TORUS_r = 0.6, 0.25


def torus(x, y, z, want_grad):
    rho = np.sqrt(x * x + y * y)
    q = rho - TORUS_R
    d = np.sqrt(q * q + z * z)
    v = d - TORUS_r
    if not want_grad:
        return v, None
    a = _safe_div(q, d)
    return v, (a * _safe_div(x, rho), a * _safe_div(y, rho), _safe_div(z, d))


# -- gyroid network clipped by a sphere -----------------------------------------
GYROID_K = 2.0 * math.pi / 0.9  # period 0.9
GYROID_CLIP_R = 0.85


def gyroid_clipped(x, y, z, want_grad):
    k = GYROID_K
    sx, cx = np.sin(k * x), np.cos(k * x)
    sy, cy = np.sin(k * y), np.cos(k * y)
    sz, cz = np.sin(k * z), np.cos(k * z)
    # Divided by k so the gradient is of order one, like a distance.
    g = (sx * cy + sy * cz + sz * cx) / k
    r = np.sqrt(x * x + y * y + z * z)
    s = r - GYROID_CLIP_R
    v = np.maximum(g, s)
    if not want_grad:
        return v, None
    use_g = g >= s
    ggx = cx * cy - sz * sx
    ggy = cy * cz - sx * sy
    ggz = cz * cx - sy * sz
    return v, (
        np.where(use_g, ggx, _safe_div(x, r)),
        np.where(use_g, ggy, _safe_div(y, r)),
        np.where(use_g, ggz, _safe_div(z, r)),
    )


# -- smooth union of three spheres ------------------------------------------------
BLOB_SPHERES = (((-0.35, -0.2, 0.0), 0.4), ((0.35, -0.2, 0.05), 0.35), ((0.0, 0.35, -0.1), 0.3))
BLOB_K = 0.15


def _smin(a, ga, b, gb, want_grad):
    # Polynomial smooth minimum; d/da = h and d/db = 1 - h.
    h = np.clip(0.5 + 0.5 * (b - a) / BLOB_K, 0.0, 1.0)
    v = b * (1.0 - h) + a * h - BLOB_K * h * (1.0 - h)
    if not want_grad:
        return v, None
    return v, tuple(h * ga_i + (1.0 - h) * gb_i for ga_i, gb_i in zip(ga, gb))


def _ball(x, y, z, centre, radius, want_grad):
    dx, dy, dz = x - centre[0], y - centre[1], z - centre[2]
    r = np.sqrt(dx * dx + dy * dy + dz * dz)
    if not want_grad:
        return r - radius, None
    return r - radius, (_safe_div(dx, r), _safe_div(dy, r), _safe_div(dz, r))


def blobs(x, y, z, want_grad):
    (c0, r0), (c1, r1), (c2, r2) = BLOB_SPHERES
    a, ga = _ball(x, y, z, c0, r0, want_grad)
    b, gb = _ball(x, y, z, c1, r1, want_grad)
    ab, gab = _smin(a, ga, b, gb, want_grad)
    c, gc = _ball(x, y, z, c2, r2, want_grad)
    return _smin(ab, gab, c, gc, want_grad)


SHAPES = {
    s.name: s
    for s in (
        Shape("sphere", "sphere, radius 0.8 (exact distance)", sphere, True, 4.0 / 3.0 * math.pi * SPHERE_R**3),
        Shape("box", "box, half-edge 0.6, sharp edges (exact distance)", box, True, (2 * BOX_HALF) ** 3, smooth=False),
        Shape("torus", "torus, R 0.6, r 0.25 (exact distance)", torus, True, 2.0 * math.pi**2 * TORUS_R * TORUS_r**2),
        Shape("gyroid", "gyroid (period 0.9) clipped by a sphere of radius 0.85", gyroid_clipped, False, None),
        Shape("blobs", "smooth union of three spheres (field returns no gradients)", blobs, False, None,
              gives_gradients=False),
    )
}


class CountingField:
    """The batched callable handed to extract_mesh; counts calls, points and time spent inside."""

    def __init__(self, shape: Shape):
        self.shape = shape
        self.reset()

    def reset(self):
        self.calls = 0
        self.evaluations = 0
        self.seconds = 0.0

    def __call__(self, pts):
        import time

        t0 = time.perf_counter()
        want = self.shape.gives_gradients
        v, g = self.shape.value_grad(pts[:, 0], pts[:, 1], pts[:, 2], want)
        v = np.ascontiguousarray(v, dtype=np.float64)
        grads = np.stack(g, axis=1) if want else None
        self.calls += 1
        self.evaluations += pts.shape[0]
        self.seconds += time.perf_counter() - t0
        return v, grads


def dense_grid(shape: Shape, depth: int, mode: str = "points"):
    """Field values on the (2^depth + 1)^3 lattice of the cube, indexed [i, j, k] = (x, y, z).

    mode "points": the lattice is handed to the field as (N, 3) point arrays,
    about 2 million points per call, values only -- the same batched form the
    field has when extract_mesh calls it. mode "broadcast": broadcast x, y and z
    axes, 32 planes per call, no coordinates materialised -- the cheapest way an
    analytic NumPy field can be sampled on a grid.
    Returns (volume, calls, origin, step).
    """
    n = (1 << depth) + 1
    lo = BBOX_MIN[0]
    step = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << depth)
    axis = lo + step * np.arange(n, dtype=np.float64)
    vol = np.empty((n, n, n), dtype=np.float64)
    calls = 0
    if mode == "broadcast":
        ys = axis[None, :, None]
        zs = axis[None, None, :]
        for i in range(0, n, 32):
            vol[i:i + 32] = shape.values(axis[i:i + 32, None, None], ys, zs)
            calls += 1
        return vol, calls, lo, step
    slab = max(1, (1 << 21) // (n * n))
    pts = np.empty((slab, n, n, 3), dtype=np.float64)
    pts[:, :, :, 1] = axis[None, :, None]
    pts[:, :, :, 2] = axis[None, None, :]
    for i in range(0, n, slab):
        m = min(slab, n - i)
        pts[:m, :, :, 0] = axis[i:i + m, None, None]
        p = pts[:m].reshape(-1, 3)
        vol[i:i + m] = shape.values(p[:, 0], p[:, 1], p[:, 2]).reshape(m, n, n)
        calls += 1
    return vol, calls, lo, step
