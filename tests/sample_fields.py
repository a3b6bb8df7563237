"""Test fields shared by the test files: a field takes an (N, 3) array of
points and returns (values, gradients or None), as the module expects.

The pinned-result files (test_octree_unchanged.py, test_balance_unchanged.py)
keep their own fields: their digests were recorded with them."""

import numpy as np


def sphere(radius=0.6, center=(0.0, 0.0, 0.0), gradients=True):
    """Signed distance to a sphere, with analytic gradients unless told
    otherwise (zero at the centre)."""
    c = np.asarray(center, dtype=np.float64)

    def field(points):
        d = points - c
        r = np.sqrt(np.einsum("ij,ij->i", d, d))
        values = r - radius
        if not gradients:
            return values, None
        with np.errstate(invalid="ignore", divide="ignore"):
            g = d / r[:, None]
        g[~np.isfinite(g)] = 0.0
        return values, g

    return field


def box(half=0.55):
    """Signed distance to a cube of the given half-edge about the origin,
    without gradients."""

    def field(points):
        q = np.abs(points) - half
        outside = np.linalg.norm(np.maximum(q, 0.0), axis=1)
        inside = np.minimum(q.max(axis=1), 0.0)
        return outside + inside, None

    return field


def central_differences(field, points, h=1e-6):
    """The gradients of a field by central differences of its values, step h
    along each axis: what analytic gradients are checked against."""
    grads = np.empty_like(points)
    for axis in range(3):
        step = np.zeros(3)
        step[axis] = h
        grads[:, axis] = (field(points + step)[0] - field(points - step)[0]) / (2 * h)
    return grads
