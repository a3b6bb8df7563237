"""Quality measures of a triangle mesh against the shape it approximates."""
from __future__ import annotations

import numpy as np

from shapes import BOX_HALF, Shape


def surface_distance(shape: Shape, vertices: np.ndarray, newton_steps: int = 12):
    """|distance| of each vertex from the true surface.

    For exact distance fields this is |f(v)|. Otherwise each vertex is projected
    onto the level set by Newton steps along the analytic gradient,
    p <- p - f(p) grad f(p) / |grad f(p)|^2, and the distance is |v - p|: the
    distance to a point of the surface, exact to second order in the offset and
    never below the true distance once the projection has converged. Also
    returns the largest |f| left after projection (0 for exact fields) so a
    non-converged projection shows up.
    """
    v = np.asarray(vertices, dtype=np.float64)
    if len(v) == 0:
        return np.zeros(0), 0.0
    if shape.distance_is_exact:
        return np.abs(shape.values(v[:, 0], v[:, 1], v[:, 2])), 0.0
    p = v.copy()
    for _ in range(newton_steps):
        f, g = shape.value_grad(p[:, 0], p[:, 1], p[:, 2], True)
        g = np.stack(g, axis=1)
        gg = np.einsum("ij,ij->i", g, g)
        step = np.where(gg > 0.0, f / np.where(gg > 0.0, gg, 1.0), 0.0)
        p -= step[:, None] * g
    residual = np.abs(shape.values(p[:, 0], p[:, 1], p[:, 2]))
    return np.linalg.norm(v - p, axis=1), float(residual.max())


def edge_counts(faces: np.ndarray, n_vertices: int):
    """(boundary edges, non-manifold edges, inconsistently oriented edges).

    An undirected edge used by one triangle is a boundary edge, by three or
    more a non-manifold edge. Orientation is consistent when no directed edge
    (a -> b) occurs twice: two triangles sharing an edge then run it in opposite
    directions.
    """
    if len(faces) == 0:
        return 0, 0, 0
    f = np.asarray(faces, dtype=np.int64)
    a = f.reshape(-1)
    b = f[:, [1, 2, 0]].reshape(-1)
    n = np.int64(max(n_vertices, 1))
    directed = a * n + b
    undirected = np.minimum(a, b) * n + np.maximum(a, b)
    _, counts = np.unique(undirected, return_counts=True)
    _, dcounts = np.unique(directed, return_counts=True)
    return int((counts == 1).sum()), int((counts > 2).sum()), int((dcounts > 1).sum())


def signed_volume(vertices: np.ndarray, faces: np.ndarray) -> float:
    """Volume enclosed by the mesh; positive when triangles run CCW seen from outside."""
    if len(faces) == 0:
        return 0.0
    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    return float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0)


def _point_segment_distance(p, a, b):
    ab = b - a
    denom = np.einsum("...j,...j->...", ab, ab)
    t = np.einsum("...j,...j->...", p - a, ab) / np.where(denom > 0.0, denom, 1.0)
    t = np.clip(t, 0.0, 1.0)
    closest = a + t[..., None] * ab
    return np.linalg.norm(p - closest, axis=-1)


def box_feature_distances(vertices: np.ndarray, faces: np.ndarray, samples_per_edge: int = 64):
    """Distances of the box's 8 corners to the nearest mesh vertex and of points
    along its 12 edges to the nearest mesh edge (segment)."""
    from scipy.spatial import cKDTree

    v = np.asarray(vertices, dtype=np.float64)
    f = np.asarray(faces, dtype=np.int64)
    s = BOX_HALF
    corners = np.array([[sx, sy, sz] for sz in (-s, s) for sy in (-s, s) for sx in (-s, s)])
    corner_d, _ = cKDTree(v).query(corners)

    # Points strictly inside each of the 12 box edges.
    t = (np.arange(samples_per_edge) + 0.5) / samples_per_edge * 2.0 * s - s
    pts = []
    for axis in range(3):
        o1, o2 = [a for a in range(3) if a != axis]
        for s1 in (-s, s):
            for s2 in (-s, s):
                q = np.zeros((samples_per_edge, 3))
                q[:, axis] = t
                q[:, o1] = s1
                q[:, o2] = s2
                pts.append(q)
    pts = np.concatenate(pts)

    # Unique mesh edges; the nearest one is found among those whose midpoints
    # are nearest to the query point.
    e = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    n = np.int64(len(v))
    key = np.unique(e.min(axis=1) * n + e.max(axis=1))
    a, b = v[key // n], v[key % n]
    k = min(32, len(key))
    _, idx = cKDTree(0.5 * (a + b)).query(pts, k=k)
    idx = np.asarray(idx).reshape(len(pts), k)
    d = _point_segment_distance(pts[:, None, :], a[idx], b[idx]).min(axis=1)
    return corner_d, d


def mesh_quality(shape: Shape, vertices: np.ndarray, faces: np.ndarray, cell: float):
    """All quality figures of one mesh; distances in units of `cell` (the finest cell edge)."""
    out = {}
    d, residual = surface_distance(shape, vertices)
    if len(d):
        out["err_max"] = float(d.max() / cell)
        out["err_p99"] = float(np.percentile(d, 99) / cell)
        out["err_mean"] = float(d.mean() / cell)
    else:
        out["err_max"] = out["err_p99"] = out["err_mean"] = float("nan")
    out["projection_residual"] = residual
    boundary, nonmanifold, misoriented = edge_counts(faces, len(vertices))
    out["boundary_edges"] = boundary
    out["nonmanifold_edges"] = nonmanifold
    out["misoriented_edges"] = misoriented
    vol = signed_volume(vertices, faces)
    out["volume"] = vol
    out["volume_rel_err"] = (vol - shape.exact_volume) / shape.exact_volume if shape.exact_volume else None
    if shape.name == "box" and len(faces):
        corner_d, edge_d = box_feature_distances(vertices, faces)
        out["corner_max"] = float(corner_d.max() / cell)
        out["corner_mean"] = float(corner_d.mean() / cell)
        out["edge_max"] = float(edge_d.max() / cell)
        out["edge_mean"] = float(edge_d.mean() / cell)
    return out
