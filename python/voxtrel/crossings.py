"""Triangles of a mesh that cross one another.

Two triangles with no corner in common cross when an edge of one meets the
other (its inside or its boundary); two that share one corner cross when
they also meet away from it (a fan folded over itself), which only needs
testing at vertices whose fan is not seen to tile a single turn. The test runs on float64 orientation
determinants with a bound on their rounding: a determinant whose size is
below the bound cannot be trusted for its sign, and a pair with such a
determinant is decided again in exact arithmetic (every float64 is an integer
times a power of two, so the coordinates convert exactly to integers on a
common scale). No rounding can make or
hide a crossing, and coplanar neighbours that only lie side by side are not
taken for crossing ones.

Pairs to test come from a sweep over the triangles' bounding boxes, so the
cost grows with the number of triangles whose boxes overlap, not with its
square.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["crossing_pairs", "triangles_cross"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

# Exact coordinates: integers on a common scale.
Point = tuple[int, int, int]


# --- exact predicates -----------------------------------------------------------------


def _sub(a: Point, b: Point) -> Point:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def _cross(u: Point, v: Point) -> Point:
    return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])


def _orient(a: Point, b: Point, c: Point, d: Point) -> int:
    """Sign of det[b - a, c - a, d - a]."""
    u, v, w = _sub(b, a), _sub(c, a), _sub(d, a)
    det = (
        u[0] * (v[1] * w[2] - v[2] * w[1])
        - u[1] * (v[0] * w[2] - v[2] * w[0])
        + u[2] * (v[0] * w[1] - v[1] * w[0])
    )
    return (det > 0) - (det < 0)


def _orient2(a: Sequence[int], b: Sequence[int], c: Sequence[int]) -> int:
    det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (det > 0) - (det < 0)


def _on_segment2(p: Sequence[int], q: Sequence[int], r: Sequence[int]) -> bool:
    """r, collinear with pq, lies on the closed segment pq."""
    return min(p[0], q[0]) <= r[0] <= max(p[0], q[0]) and min(p[1], q[1]) <= r[1] <= max(p[1], q[1])


def _segments_meet2(p: Sequence[int], q: Sequence[int], a: Sequence[int], b: Sequence[int]) -> bool:
    o1, o2, o3, o4 = _orient2(p, q, a), _orient2(p, q, b), _orient2(a, b, p), _orient2(a, b, q)
    if o1 * o2 < 0 and o3 * o4 < 0:
        return True
    return (
        (o1 == 0 and _on_segment2(p, q, a))
        or (o2 == 0 and _on_segment2(p, q, b))
        or (o3 == 0 and _on_segment2(a, b, p))
        or (o4 == 0 and _on_segment2(a, b, q))
    )


def _inside2(p: Sequence[int], a: Sequence[int], b: Sequence[int], c: Sequence[int]) -> bool:
    s = (_orient2(a, b, p), _orient2(b, c, p), _orient2(c, a, p))
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def _segment_meets_triangle(p: Point, q: Point, a: Point, b: Point, c: Point) -> bool:
    o1, o2 = _orient(a, b, c, p), _orient(a, b, c, q)
    if o1 == o2 != 0:
        return False
    if o1 == 0 and o2 == 0:
        # In the triangle's plane: project along the axis the normal is largest on.
        n = _cross(_sub(b, a), _sub(c, a))
        drop = max(range(3), key=lambda k: abs(n[k]))
        keep = [k for k in range(3) if k != drop]
        P, Q, A, B, C = ((x[keep[0]], x[keep[1]]) for x in (p, q, a, b, c))
        if _inside2(P, A, B, C) or _inside2(Q, A, B, C):
            return True
        return any(_segments_meet2(P, Q, X, Y) for X, Y in ((A, B), (B, C), (C, A)))
    s = (_orient(p, q, a, b), _orient(p, q, b, c), _orient(p, q, c, a))
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def _flat(t: Sequence[Point]) -> bool:
    """The triangle has no area: its corners lie on a line (or at one point)."""
    return _cross(_sub(t[1], t[0]), _sub(t[2], t[0])) == (0, 0, 0)


def _segments_meet3(p: Point, q: Point, r: Point, s: Point) -> bool:
    """Segments pq and rs meet. In one plane, some projection onto a coordinate
    plane is one to one on a plane holding both, and every projection of a
    meeting point is one: so they meet where all three projections meet."""
    if _orient(p, q, r, s) != 0:
        return False
    return all(
        _segments_meet2((p[i], p[j]), (q[i], q[j]), (r[i], r[j]), (s[i], s[j])) for i, j in ((0, 1), (0, 2), (1, 2))
    )


def triangles_cross(t1: Sequence[Point], t2: Sequence[Point]) -> bool:
    """Two triangles (three exact points each) with no corner in common meet. A
    triangle without area is the segment (or point) its corners span."""
    flat1, flat2 = _flat(t1), _flat(t2)
    if flat1 and flat2:
        return any(
            _segments_meet3(t1[i], t1[(i + 1) % 3], t2[k], t2[(k + 1) % 3]) for i in range(3) for k in range(3)
        )
    if flat1:
        return any(_segment_meets_triangle(t1[k], t1[(k + 1) % 3], *t2) for k in range(3))
    if flat2:
        return any(_segment_meets_triangle(t2[k], t2[(k + 1) % 3], *t1) for k in range(3))
    for k in range(3):
        if _segment_meets_triangle(t1[k], t1[(k + 1) % 3], *t2):
            return True
        if _segment_meets_triangle(t2[k], t2[(k + 1) % 3], *t1):
            return True
    return False


def _exact(vertices: FloatArray, first: npt.NDArray[np.int64], second: npt.NDArray[np.int64]) -> tuple[
    tuple[Point, Point, Point], tuple[Point, Point, Point]
]:
    """The corners of two triangles as exact integers: every float64 is an integer
    times a power of two, so all six points scaled by the largest of those powers'
    inverses are integers, and the predicates' signs do not change with the scale."""
    ratios = [[float(x).as_integer_ratio() for x in vertices[int(w)]] for w in (*first, *second)]
    scale = max(d for point in ratios for _, d in point)
    points = [tuple(n * (scale // d) for n, d in point) for point in ratios]
    return tuple(points[:3]), tuple(points[3:])  # type: ignore[return-value]


# --- float filter ---------------------------------------------------------------------


def cross_rows(u: FloatArray, v: FloatArray) -> FloatArray:
    """The cross products of the rows of u and v, (n, 3) each: np.cross's products
    and differences, written out (np.cross costs more than the arithmetic on the
    short arrays met here)."""
    out = np.empty(np.broadcast_shapes(u.shape, v.shape))
    out[:, 0] = u[:, 1] * v[:, 2] - u[:, 2] * v[:, 1]
    out[:, 1] = u[:, 2] * v[:, 0] - u[:, 0] * v[:, 2]
    out[:, 2] = u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0]
    return out


def _det(a: FloatArray, b: FloatArray, c: FloatArray, d: FloatArray) -> tuple[FloatArray, FloatArray]:
    """det[b - a, c - a, d - a] per row, and a bound on its rounding error."""
    u, v, w = b - a, c - a, d - a
    det = (
        u[:, 0] * (v[:, 1] * w[:, 2] - v[:, 2] * w[:, 1])
        - u[:, 1] * (v[:, 0] * w[:, 2] - v[:, 2] * w[:, 0])
        + u[:, 2] * (v[:, 0] * w[:, 1] - v[:, 1] * w[:, 0])
    )
    au, av, aw = np.abs(u), np.abs(v), np.abs(w)
    permanent = (
        au[:, 0] * (av[:, 1] * aw[:, 2] + av[:, 2] * aw[:, 1])
        + au[:, 1] * (av[:, 0] * aw[:, 2] + av[:, 2] * aw[:, 0])
        + au[:, 2] * (av[:, 0] * aw[:, 1] + av[:, 1] * aw[:, 0])
    )
    # The differences are rounded too (relative to the coordinates, not to
    # their difference): bound by the coordinates' own size.
    scale = np.maximum(np.maximum(np.abs(a), np.abs(b)), np.maximum(np.abs(c), np.abs(d))).max(axis=1)
    spread = np.maximum(np.maximum(au, av), aw).max(axis=1)
    bound = 1e-14 * permanent + 1e-14 * scale * spread * spread
    return det, bound


def _pairs_cross(
    vertices: FloatArray, faces: IntArray, first: IntArray, second: IntArray, exact: list[int] | None = None
) -> npt.NDArray[np.bool_]:
    """Whether triangle first[k] crosses triangle second[k] (no shared corners).

    Each of the six edges is tested against the other triangle: segment pq meets
    triangle abc when p and q are not strictly on one side of its plane and pq
    passes a, b and c's edges on one side each (all 30 determinants of a pair in
    one pass). A pair with a determinant too small to trust is decided exactly
    (how many were goes onto ``exact`` when given)."""
    n = len(first)
    t1 = vertices[faces[first]]
    t2 = vertices[faces[second]]
    ends = [(0, 1), (1, 2), (2, 0)]
    # Rows: the three edges of t1 against t2, then those of t2 against t1.
    p = np.concatenate([t1[:, i] for i, _ in ends] + [t2[:, i] for i, _ in ends])
    q = np.concatenate([t1[:, j] for _, j in ends] + [t2[:, j] for _, j in ends])
    a, b, c = (np.concatenate([t2[:, k]] * 3 + [t1[:, k]] * 3) for k in range(3))
    det, bound = _det(
        np.concatenate([a, a, p, p, p]),
        np.concatenate([b, b, q, q, q]),
        np.concatenate([c, c, a, b, c]),
        np.concatenate([p, q, b, c, a]),
    )
    sign = np.sign(det).reshape(5, 6 * n)
    unsure = (np.abs(det) <= bound).reshape(5, 6 * n).any(axis=0)
    o1, o2, s1, s2, s3 = sign
    meets = (o1 != o2) & (((s1 > 0) & (s2 > 0) & (s3 > 0)) | ((s1 < 0) & (s2 < 0) & (s3 < 0)))
    result: npt.NDArray[np.bool_] = (meets & ~unsure).reshape(6, n).any(axis=0)
    doubt = unsure.reshape(6, n).any(axis=0)
    candidates = np.flatnonzero(doubt & ~result)
    if len(candidates):
        candidates = candidates[~_clearly_apart(t1[candidates], t2[candidates])]
    if exact is not None:
        exact.append(len(candidates))
    for row in candidates.tolist():
        result[row] = triangles_cross(*_exact(vertices, faces[first[row]], faces[second[row]]))
    return result


#: Up to this many triangles, every pair's boxes are compared directly.
SMALL = 400


def _clearly_apart(t1: FloatArray, t2: FloatArray) -> npt.NDArray[np.bool_]:
    """Rows (triangles (n, 3, 3) each) that a plane through an edge of one, at a
    right angle to its own plane, separates from the other by far more than
    rounding could close: apart whatever exact arithmetic would say. Flat
    neighbours in one plane (a box's faces) are mostly told apart this way."""
    apart = np.zeros(len(t1), dtype=bool)
    scale = np.maximum(np.abs(t1).max(axis=(1, 2)), np.abs(t2).max(axis=(1, 2)))
    for one, other in ((t1, t2), (t2, t1)):
        normal = cross_rows(one[:, 1] - one[:, 0], one[:, 2] - one[:, 0])
        for i, j in ((0, 1), (1, 2), (2, 0)):
            axis = cross_rows(normal, one[:, j] - one[:, i])
            own = np.einsum("nkj,nj->nk", one, axis)
            theirs = np.einsum("nkj,nj->nk", other, axis)
            size = np.linalg.norm(axis, axis=1) * scale
            gap = np.maximum(theirs.min(axis=1) - own.max(axis=1), own.min(axis=1) - theirs.max(axis=1))
            apart |= gap > 1e-9 * size
    return apart


def _overlapping(vertices: FloatArray, faces: IntArray, chosen: IntArray) -> tuple[IntArray, IntArray]:
    """Pairs of ``chosen`` triangles whose bounding boxes overlap and that share no corner.

    Each box is entered in every bin of a grid it reaches (the step twice the median
    box's extent, so most boxes reach one to eight bins); boxes that overlap share a
    bin, and the pairs met in more than one bin are kept once."""
    empty = np.zeros(0, dtype=np.int64)
    if len(chosen) < 2:
        return empty, empty
    corners = vertices[faces[chosen]]
    low, high = corners.min(axis=1), corners.max(axis=1)
    if len(chosen) <= SMALL:
        # Few triangles: every pair at once.
        meet = np.all(low[:, None, :] <= high[None, :, :], axis=2) & np.all(low[None, :, :] <= high[:, None, :], axis=2)
        i, j = np.nonzero(np.triu(meet, 1))
        fi, fj = faces[chosen[i]], faces[chosen[j]]
        shared = (fi[:, :, None] == fj[:, None, :]).any(axis=(1, 2))
        return chosen[i[~shared]], chosen[j[~shared]]
    step = 2.0 * float(np.median(np.max(high - low, axis=1)))
    if not step > 0.0 or not np.isfinite(step):
        step = float(np.max(high - low)) or 1.0
    origin = low.min(axis=0)
    first = np.floor((low - origin) / step).astype(np.int64)
    last = np.floor((high - origin) / step).astype(np.int64)
    span = last.max(axis=0) + 1
    reach = last - first + 1
    count = reach.prod(axis=1)
    owner = np.repeat(np.arange(len(chosen)), count)
    rank = np.arange(len(owner)) - np.repeat(np.cumsum(count) - count, count)
    r = reach[owner]
    at = first[owner] + np.stack([rank // (r[:, 1] * r[:, 2]), (rank // r[:, 2]) % r[:, 1], rank % r[:, 2]], axis=1)
    key = (at[:, 0] * span[1] + at[:, 1]) * span[2] + at[:, 2]
    order = np.lexsort((owner, key))
    key, owner = key[order], owner[order]
    starts = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
    sizes = np.diff(np.append(starts, len(key)))
    per_bin = sizes * (sizes - 1) // 2
    total = int(per_bin.sum())
    if total == 0:
        return empty, empty
    # Within a bin of n members, pair k (of n(n-1)/2) is (a, b), a < b, in row order.
    binned = np.repeat(np.arange(len(sizes)), per_bin)
    k = np.arange(total) - np.repeat(np.cumsum(per_bin) - per_bin, per_bin)
    n = sizes[binned]
    a = (2 * n - 1 - np.sqrt((2 * n - 1) ** 2 - 8 * k).astype(np.float64)) // 2
    a = a.astype(np.int64)
    # Guard the square root's rounding: step a until row a holds pair k.
    before = a * (2 * n - a - 1) // 2
    a = np.where(before > k, a - 1, a)
    before = a * (2 * n - a - 1) // 2
    a = np.where(k - before >= n - a - 1, a + 1, a)
    before = a * (2 * n - a - 1) // 2
    b = a + 1 + (k - before)
    i, j = owner[starts[binned] + a], owner[starts[binned] + b]
    keep = np.all(low[i] <= high[j], axis=1) & np.all(low[j] <= high[i], axis=1)
    i, j = i[keep], j[keep]
    fi, fj = faces[chosen[i]], faces[chosen[j]]
    shared = (fi[:, :, None] == fj[:, None, :]).any(axis=(1, 2))
    pair = np.sort(i[~shared] * len(chosen) + j[~shared])
    pair = pair[np.concatenate(([True], pair[1:] != pair[:-1]))] if len(pair) else pair
    return chosen[pair // len(chosen)], chosen[pair % len(chosen)]


def _unclean_corners(vertices: FloatArray, faces: IntArray, chosen: IntArray) -> npt.NDArray[np.bool_]:
    """For each vertex, whether the ``chosen`` triangles around it may fold over one
    another (two of them meeting away from it).

    Seen along the triangles' summed normal n at the vertex, each triangle covers
    the sector of its angle there. When every triangle faces along n (by a margin
    far beyond rounding) and the triangles form one fan, each sharing an edge with
    the next, the sectors follow one another around the vertex: if their angles add
    up to one turn for a closed fan (every edge at the vertex in two triangles; two
    turns would be a fan wound twice), or less than a turn for an open one (two
    edges in one triangle each), no two sectors overlap, so two triangles that are
    not neighbours in the fan are seen to meet only at the vertex, and meet only
    there. Every other vertex is unclean and its pairs are tested."""
    unclean = np.zeros(len(vertices), dtype=bool)
    if len(chosen) == 0:
        return unclean
    # Worked on the chosen triangles' own vertices, numbered afresh.
    used, local = np.unique(faces[chosen], return_inverse=True)
    unclean[used] = _unclean_local(vertices[used], local.reshape(-1, 3))
    return unclean


def _unclean_local(vertices: FloatArray, f: IntArray) -> npt.NDArray[np.bool_]:
    unclean = np.zeros(len(vertices), dtype=bool)
    a, b, c = vertices[f[:, 0]], vertices[f[:, 1]], vertices[f[:, 2]]
    normal = cross_rows(b - a, c - a)
    corner = f.ravel()
    summed = np.stack([np.bincount(corner, np.repeat(normal[:, k], 3), len(vertices)) for k in range(3)], axis=1)
    n = summed[corner]
    own = np.repeat(normal, 3, axis=0)
    size = np.linalg.norm(n, axis=1)
    # The two edges from each corner, to the next corner and to the one before it.
    points = np.stack([a, b, c], axis=1)
    here = points.reshape(-1, 3)
    e1 = points[:, [1, 2, 0]].reshape(-1, 3) - here
    e2 = points[:, [2, 0, 1]].reshape(-1, 3) - here
    # The angle seen along n: its sine is N . n / |n| (N, the triangle's normal, is
    # the edges' cross product), its cosine the edges' dot product with their parts
    # along n taken off; both are scaled by |n|^2.
    along = np.einsum("ij,ij->i", own, n)
    sine = along * size
    cosine = np.einsum("ij,ij->i", e1, e2) * size * size - np.einsum("ij,ij->i", e1, n) * np.einsum("ij,ij->i", e2, n)
    facing = along > 1e-9 * np.linalg.norm(e1, axis=1) * np.linalg.norm(e2, axis=1) * size
    turn = np.bincount(corner, np.arctan2(sine, cosine), len(vertices))
    unclean[corner[~facing]] = True
    # Each vertex's edges by how many of the chosen triangles hold them.
    edges = np.sort(np.stack([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]], axis=1).reshape(-1, 2), axis=1)
    key = edges[:, 0] * len(vertices) + edges[:, 1]
    values, counts = np.unique(key, return_counts=True)
    ends = np.concatenate([values // len(vertices), values % len(vertices)])
    twice = np.concatenate([counts, counts])
    open_edges = np.bincount(ends[twice == 1], minlength=len(vertices))
    unclean[ends[twice > 2]] = True
    triangles = np.bincount(corner, minlength=len(vertices))
    edge_count = np.bincount(ends, minlength=len(vertices))
    closed = open_edges == 0
    chain = (open_edges == 2) & (triangles == edge_count - 1)
    unclean |= ~(closed | chain)
    unclean |= closed & (turn > 3.0 * np.pi)
    unclean |= chain & ~(turn < 2.0 * np.pi * (1.0 - 1e-9))
    return unclean


def _fan_pairs(
    vertices: FloatArray, faces: IntArray, chosen: IntArray, only: npt.NDArray[np.bool_] | None = None
) -> tuple[IntArray, IntArray, IntArray]:
    """Pairs of ``chosen`` triangles that share exactly one corner, unclean (see
    _unclean_corners), with that corner; at the vertices marked in ``only`` alone
    when given."""
    empty = np.zeros(0, dtype=np.int64)
    unclean = _unclean_corners(vertices, faces, chosen)
    if only is not None:
        unclean &= only
    corner = faces[chosen].ravel()
    owner = np.repeat(chosen, 3)
    keep = unclean[corner]
    corner, owner = corner[keep], owner[keep]
    order = np.lexsort((owner, corner))
    corner, owner = corner[order], owner[order]
    if len(corner) == 0:
        return empty, empty, empty
    starts = np.flatnonzero(np.concatenate(([True], corner[1:] != corner[:-1])))
    sizes = np.diff(np.append(starts, len(corner)))
    per_fan = sizes * (sizes - 1) // 2
    total = int(per_fan.sum())
    if total == 0:
        return empty, empty, empty
    fan = np.repeat(np.arange(len(sizes)), per_fan)
    k = np.arange(total) - np.repeat(np.cumsum(per_fan) - per_fan, per_fan)
    n = sizes[fan]
    # Pair k of a fan of n members: (i, j), i < j, found by stepping along the rows.
    i = np.zeros(total, dtype=np.int64)
    left = k.copy()
    row = n - 1
    while True:
        step = left >= row
        if not step.any():
            break
        left = np.where(step, left - row, left)
        i = np.where(step, i + 1, i)
        row = np.where(step, row - 1, row)
    j = i + 1 + left
    first, second = owner[starts[fan] + i], owner[starts[fan] + j]
    shared = (faces[first][:, :, None] == faces[second][:, None, :]).sum(axis=(1, 2))
    one = shared == 1
    return first[one], second[one], corner[starts[fan]][one]


def _fans_cross(
    vertices: FloatArray, faces: IntArray, first: IntArray, second: IntArray, shared: IntArray,
    exact: list[int] | None = None,
) -> npt.NDArray[np.bool_]:
    """Whether triangles first[k] and second[k], which share only the corner
    shared[k], also meet away from it. Where they meet is a convex set holding
    that corner; along the ray from it through any other common point, the
    common part ends where the ray leaves one of them, across its edge opposite
    the corner. So they meet away from it exactly when the edge of one opposite
    the corner meets the other."""
    n = len(first)
    if n == 0:
        return np.zeros(0, dtype=bool)
    f1, f2 = faces[first], faces[second]
    o1 = np.sort(np.where(f1 == shared[:, None], -1, f1), axis=1)[:, 1:]
    o2 = np.sort(np.where(f2 == shared[:, None], -1, f2), axis=1)[:, 1:]
    t1, t2 = vertices[f1], vertices[f2]
    p = np.concatenate([vertices[o1[:, 0]], vertices[o2[:, 0]]])
    q = np.concatenate([vertices[o1[:, 1]], vertices[o2[:, 1]]])
    a, b, c = (np.concatenate([t2[:, k], t1[:, k]]) for k in range(3))
    det, bound = _det(
        np.concatenate([a, a, p, p, p]),
        np.concatenate([b, b, q, q, q]),
        np.concatenate([c, c, a, b, c]),
        np.concatenate([p, q, b, c, a]),
    )
    sign = np.sign(det).reshape(5, 2 * n)
    unsure = (np.abs(det) <= bound).reshape(5, 2 * n).any(axis=0)
    s1, s2, s3 = sign[2], sign[3], sign[4]
    meets = (sign[0] != sign[1]) & (((s1 > 0) & (s2 > 0) & (s3 > 0)) | ((s1 < 0) & (s2 < 0) & (s3 < 0)))
    result: npt.NDArray[np.bool_] = (meets & ~unsure).reshape(2, n).any(axis=0)
    doubtful = np.flatnonzero(unsure.reshape(2, n).any(axis=0) & ~result)
    if exact is not None:
        exact.append(len(doubtful))
    for row in doubtful.tolist():
        e1, e2 = _exact(vertices, f1[row], f2[row])
        x1 = [e1[k] for k in range(3) if f1[row, k] != shared[row]]
        x2 = [e2[k] for k in range(3) if f2[row, k] != shared[row]]
        result[row] = _segment_meets_triangle(x1[0], x1[1], *e2) or _segment_meets_triangle(x2[0], x2[1], *e1)
    return result


def crossing_pairs(vertices: FloatArray, faces: IntArray, chosen: IntArray | None = None) -> IntArray:
    """Pairs (i, j), i < j, of triangles that cross each other, as an (N, 2) array in
    order; only pairs among ``chosen`` triangles when given (all otherwise). Two
    triangles that share a corner cross when they also meet away from it (a fan
    folded over itself); two that share an edge are not tested."""
    faces = np.asarray(faces, dtype=np.int64)
    vertices = np.asarray(vertices, dtype=np.float64)
    chosen = np.arange(len(faces), dtype=np.int64) if chosen is None else np.asarray(chosen, dtype=np.int64)
    found: list[IntArray] = []
    block = 1 << 16
    first, second = _overlapping(vertices, faces, chosen)
    for start in range(0, len(first), block):
        a, b = first[start : start + block], second[start : start + block]
        hit = _pairs_cross(vertices, faces, a, b)
        found.append(np.stack([np.minimum(a[hit], b[hit]), np.maximum(a[hit], b[hit])], axis=1))
    first, second, shared = _fan_pairs(vertices, faces, chosen)
    for start in range(0, len(first), block):
        a, b = first[start : start + block], second[start : start + block]
        hit = _fans_cross(vertices, faces, a, b, shared[start : start + block])
        found.append(np.stack([np.minimum(a[hit], b[hit]), np.maximum(a[hit], b[hit])], axis=1))
    if not found:
        return np.zeros((0, 2), dtype=np.int64)
    pairs = np.concatenate(found)
    return pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))]
