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


def bracket():
    """A bracket-like CSG part: a rounded plate minus two round holes and a slot
    (exact distance only near the surface); shared with bench/bench_adaptive.py."""
    from voxtrel import fields

    plate = fields.rounded_box((1.0, 0.6, 0.25), 0.08)
    holes = fields.capsule((-0.55, 0.0, -1.0), (-0.55, 0.0, 1.0), 0.18) | fields.capsule(
        (0.55, 0.0, -1.0), (0.55, 0.0, 1.0), 0.18)
    slot = fields.box((0.3, 0.08, 0.6))
    return plate - holes - slot


def largest_error(field, vertices, faces, chunk=1 << 18):
    """Largest |f| over 15 points per triangle: corners, three points on each
    edge, three inside; shared with bench/bench_adaptive.py."""
    worst = 0.0
    for begin in range(0, len(faces), chunk):
        f = faces[begin : begin + chunk]
        a, b, c = (vertices[f[:, k]] for k in range(3))
        points = [a, b, c]
        for p, q in ((a, b), (b, c), (c, a)):
            points += [p + (q - p) * t for t in (0.25, 0.5, 0.75)]
        for wa, wb, wc in ((4, 1, 1), (1, 4, 1), (1, 1, 4)):
            points.append((a * wa + b * wb + c * wc) / 6)
        values, _ = field(np.concatenate(points))
        worst = max(worst, float(np.abs(values).max()))
    return worst
