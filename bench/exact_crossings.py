"""Faces that cross other faces, confirmed in exact arithmetic.

MeshLab's self-intersection test (through pymeshlab) is a fast float filter:
it flags some coplanar neighbours that only lie side by side (seen on the
flat walls of a CSG part's holes). This module takes the faces it flags and
tests every pair of them whose bounding boxes meet, in rational arithmetic
(the float64 coordinates converted exactly), so no rounding can make or hide a
crossing. Pairs that share a vertex or an edge are left out, as MeshLab does.

    from exact_crossings import crossing_faces
    flagged, confirmed = crossing_faces(vertices, faces)
"""
from __future__ import annotations

from fractions import Fraction
from itertools import combinations

import numpy as np


def _sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def _orient(a, b, c, d) -> int:
    """Sign of det[b - a, c - a, d - a]."""
    u, v, w = _sub(b, a), _sub(c, a), _sub(d, a)
    det = (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0])
           + u[2] * (v[0] * w[1] - v[1] * w[0]))
    return (det > 0) - (det < 0)


def _orient2(a, b, c) -> int:
    det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
    return (det > 0) - (det < 0)


def _on_segment2(p, q, r) -> bool:
    """r, collinear with pq, lies on the closed segment pq."""
    return min(p[0], q[0]) <= r[0] <= max(p[0], q[0]) and min(p[1], q[1]) <= r[1] <= max(p[1], q[1])


def _segments_meet2(p, q, a, b) -> bool:
    o1, o2, o3, o4 = _orient2(p, q, a), _orient2(p, q, b), _orient2(a, b, p), _orient2(a, b, q)
    if o1 != o2 and o3 != o4 and o1 * o2 <= 0 and o3 * o4 <= 0:
        if o1 != 0 or o2 != 0:
            return True
    if o1 == 0 and _on_segment2(p, q, a):
        return True
    if o2 == 0 and _on_segment2(p, q, b):
        return True
    if o3 == 0 and _on_segment2(a, b, p):
        return True
    if o4 == 0 and _on_segment2(a, b, q):
        return True
    return False


def _inside2(p, a, b, c) -> bool:
    s = (_orient2(a, b, p), _orient2(b, c, p), _orient2(c, a, p))
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def _segment_meets_triangle(p, q, a, b, c) -> bool:
    o1, o2 = _orient(a, b, c, p), _orient(a, b, c, q)
    if o1 == o2 != 0:
        return False
    if o1 == 0 and o2 == 0:
        # In the triangle's plane: drop the axis along which it is widest in normal.
        n = np.array([float(x) for x in _cross(_sub(b, a), _sub(c, a))])
        drop = int(np.argmax(np.abs(n)))
        keep = [k for k in range(3) if k != drop]
        P, Q, A, B, C = ((x[keep[0]], x[keep[1]]) for x in (p, q, a, b, c))
        if _inside2(P, A, B, C) or _inside2(Q, A, B, C):
            return True
        return any(_segments_meet2(P, Q, X, Y) for X, Y in ((A, B), (B, C), (C, A)))
    s = (_orient(p, q, a, b), _orient(p, q, b, c), _orient(p, q, c, a))
    return all(x >= 0 for x in s) or all(x <= 0 for x in s)


def _cross(u, v):
    return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])


def triangles_cross(t1, t2) -> bool:
    """Two triangles (three exact points each) with no corner in common meet."""
    for k in range(3):
        if _segment_meets_triangle(t1[k], t1[(k + 1) % 3], *t2):
            return True
        if _segment_meets_triangle(t2[k], t2[(k + 1) % 3], *t1):
            return True
    return False


def meshlab_flags(vertices: np.ndarray, faces: np.ndarray) -> np.ndarray:
    import pymeshlab

    meshes = pymeshlab.MeshSet()
    meshes.add_mesh(pymeshlab.Mesh(vertex_matrix=vertices, face_matrix=faces.astype(np.int32)))
    meshes.compute_selection_by_self_intersections_per_face()
    return np.flatnonzero(meshes.current_mesh().face_selection_array())


def crossing_faces(vertices: np.ndarray, faces: np.ndarray) -> tuple[int, int]:
    """(faces MeshLab flags, of those the ones that cross another in exact arithmetic)."""
    flagged = meshlab_flags(vertices, faces)
    exact = {}
    low = vertices[faces[flagged]].min(axis=1)
    high = vertices[faces[flagged]].max(axis=1)
    confirmed = set()
    order = np.argsort(low[:, 0], kind="stable")
    for i_pos, i in enumerate(order):
        for j in order[i_pos + 1:]:
            if low[j, 0] > high[i, 0]:
                break
            if np.any(low[i] > high[j]) or np.any(low[j] > high[i]):
                continue
            fi, fj = faces[flagged[i]], faces[flagged[j]]
            if set(fi.tolist()) & set(fj.tolist()):
                continue
            ti, tj = (tuple(exact.setdefault(int(w), tuple(Fraction(float(x)) for x in vertices[w])) for w in f)
                      for f in (fi, fj))
            if triangles_cross(ti, tj):
                confirmed.update((int(flagged[i]), int(flagged[j])))
    return len(flagged), len(confirmed)
