"""An independent NumPy count of a mesh's topology, to cross-check the native
checker behind voxtrel.check_mesh: whole-array operations (sorting edge keys,
propagating labels over the corner graph) instead of buckets and union-finds.
"""

import numpy as np
import numpy.typing as npt

from voxtrel import MeshCheck
from voxtrel.export import mesh_arrays

IntArray = npt.NDArray[np.int64]


def _propagate_min(labels: IntArray, neighbours: tuple[IntArray, ...]) -> IntArray:
    """Smallest label reachable through the neighbour arrays, with path halving."""
    while True:
        new = labels
        for nb in neighbours:
            new = np.minimum(new, labels[nb])
        new = new[new]  # labels are indices of the same component: jump ahead
        if np.array_equal(new, labels):
            return labels
        labels = new


def _count_components(n: int, a: IntArray, b: IntArray) -> int:
    """Number of connected components of the graph on 0..n-1 with edges (a, b)."""
    parent = np.arange(n, dtype=a.dtype)
    while True:
        pa, pb = parent[a], parent[b]
        differ = pa != pb
        if not differ.any():
            break
        pa, pb = pa[differ], pb[differ]
        a, b = a[differ], b[differ]
        low, high = np.minimum(pa, pb), np.maximum(pa, pb)
        # Hook each root onto the smallest root it touches, then flatten the trees.
        np.minimum.at(parent, high, low)
        while True:
            jumped = parent[parent]
            if np.array_equal(jumped, parent):
                break
            parent = jumped
    return int(np.count_nonzero(parent == np.arange(n, dtype=a.dtype)))


def _next_corner(h: IntArray) -> IntArray:
    """The next corner of the same triangle: 3f -> 3f+1 -> 3f+2 -> 3f."""
    step = np.where(h % 3 == 2, -2, 1).astype(h.dtype)
    following: IntArray = h + step
    return following


def reference_check(vertices, faces):
    """Count the topological faults of the triangle mesh ``(vertices, faces)``.

    ``vertices`` is (V, 3) and ``faces`` (F, 3) indices into it. Unused vertices
    are ignored. See :class:`MeshCheck` for what is reported.
    """
    v, f = mesh_arrays(vertices, faces)
    n_faces = len(f)
    if n_faces == 0:
        return MeshCheck(0, 0, 0, 0, 0, 0, 0, 0, 0)
    n_vertices = len(v)

    # Indices in 32 bits where they fit: the work is gathering from large arrays.
    index = np.int32 if 3 * n_faces < 2**31 and n_vertices < 2**31 else np.int64

    # Half-edge h = 3 * face + k runs from corner h (vertex f[face, k]) to the
    # next corner of the same face.
    start: IntArray = f.reshape(-1).astype(index)
    end: IntArray = start.reshape(-1, 3)[:, [1, 2, 0]].reshape(-1)
    key = np.minimum(start, end).astype(np.int64) * n_vertices + np.maximum(start, end)
    order = np.argsort(key).astype(index)
    sorted_key = key[order]
    first = np.empty(len(key), dtype=bool)
    first[0] = True
    np.not_equal(sorted_key[1:], sorted_key[:-1], out=first[1:])
    del key, sorted_key
    run_start = np.flatnonzero(first).astype(index)
    del first
    counts = np.diff(run_start, append=index(3 * n_faces))
    n_edges = len(run_start)
    boundary = int(np.count_nonzero(counts == 1))
    crowded = counts > 2
    non_manifold_edges = int(np.count_nonzero(crowded))

    # Edges used exactly twice: the two half-edges, and whether they run the same way.
    pair = run_start[counts == 2]
    h1, h2 = order[pair], order[pair + 1]
    same_way = start[h1] == start[h2]
    inconsistent = int(np.count_nonzero(same_way))

    # Corner graph: the corners of the two triangles of an edge that sit at the
    # same end of it are joined. A corner meets two edges, the half-edge leaving
    # it and the one arriving at it, so it has at most two neighbours and the
    # triangles around a vertex form paths or cycles of corners: its fans.
    # Half-edge h leaves corner h and arrives at the next corner of its triangle.
    corners: IntArray = np.arange(3 * n_faces, dtype=index)
    across_leaving = corners.copy()
    across_arriving = corners.copy()
    n2 = _next_corner(h2)
    a1, b1 = h1, _next_corner(h1)  # corners of h1's triangle at start[h1] and end[h1]
    a2 = np.where(same_way, h2, n2)  # corners of h2's triangle at the same vertices
    b2 = np.where(same_way, n2, h2)
    across_leaving[h1] = a2
    across_arriving[b1] = b2
    across_leaving[h2] = np.where(same_way, a1, b1)
    across_arriving[n2] = np.where(same_way, b1, a1)
    del a1, b1, a2, b2, h1, h2, n2, same_way, pair

    fan_root = _propagate_min(corners, (across_leaving, across_arriving))
    del across_leaving, across_arriving
    fans = np.bincount(start[fan_root == corners], minlength=n_vertices)
    pinched = fans > 1
    if non_manifold_edges:
        crowded_half_edges = order[np.repeat(crowded, counts)]
        pinched[start[crowded_half_edges]] = True
        pinched[end[crowded_half_edges]] = True
    used = np.bincount(start, minlength=n_vertices) > 0

    # Zero area: two equal corners, or a cross product of exactly zero. Worked
    # on contiguous rows of coordinates, one axis at a time.
    corner_rows = start.reshape(-1, 3).T.copy()
    x, y, z = (np.ascontiguousarray(v[:, axis])[corner_rows] for axis in range(3))
    ex1, ey1, ez1 = x[1] - x[0], y[1] - y[0], z[1] - z[0]
    ex2, ey2, ez2 = x[2] - x[0], y[2] - y[0], z[2] - z[0]
    del x, y, z
    flat = ey1 * ez2 == ez1 * ey2
    flat &= ez1 * ex2 == ex1 * ez2
    flat &= ex1 * ey2 == ey1 * ex2
    degenerate = int(np.count_nonzero(flat))

    # Parts: the vertices joined by the edges, one half-edge per edge.
    representative = order[run_start]
    parts = _count_components(n_vertices, start[representative], end[representative])
    parts -= n_vertices - int(np.count_nonzero(used))  # unused vertices are alone

    return MeshCheck(
        vertices=int(np.count_nonzero(used)),
        edges=n_edges,
        triangles=n_faces,
        boundary_edges=boundary,
        non_manifold_edges=non_manifold_edges,
        non_manifold_vertices=int(np.count_nonzero(pinched)),
        inconsistent_edges=inconsistent,
        degenerate_triangles=degenerate,
        parts=parts,
    )
