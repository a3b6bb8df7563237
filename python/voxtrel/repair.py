"""Removal of slivers that turned over or lost their area.

Where two vertices of neighbouring cells land very close together (at a sharp
crease, on a voxel plane of a scan), the thin triangles between them can come
out wound the wrong way for where the surface faces, or with no area at all.
Such a triangle is removed by collapsing its shortest edge: one end takes the
other's place, the two triangles on the edge vanish, and the others around
the removed vertex are kept only if none of them turns over or loses its area.
A collapse that would pinch the surface (the two ends sharing a neighbour
other than the two across the edge) is not made, so a closed 2-manifold stays
one. Only edges no longer than the mesh's median edge are collapsed: longer
ones carry shape.

The work is serial, in triangle order, so the result does not depend on the
number of threads; it touches only the few triangles found at fault.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["remove_flawed_slivers"]

#: Edges longer than this fraction of the mesh's median edge are never collapsed.
SHORT_EDGE = 1.0

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


def _faults(vertices: FloatArray, faces: IntArray, normals: FloatArray) -> npt.NDArray[np.bool_]:
    a, b, c = vertices[faces[:, 0]], vertices[faces[:, 1]], vertices[faces[:, 2]]
    own = np.cross(b - a, c - a)
    expected = normals[faces[:, 0]] + normals[faces[:, 1]] + normals[faces[:, 2]]
    facing = np.einsum("ij,ij->i", own, expected)
    repeated = (faces[:, 0] == faces[:, 1]) | (faces[:, 1] == faces[:, 2]) | (faces[:, 0] == faces[:, 2])
    return np.asarray(~(facing > 0.0) | repeated)


class _Surface:
    """Triangles with their vertex-to-triangle lists, edited by collapses."""

    def __init__(self, vertices: FloatArray, faces: IntArray, normals: FloatArray) -> None:
        self.vertices, self.normals = vertices, normals
        self.faces = faces.copy()
        self.alive = np.ones(len(faces), dtype=bool)
        flat = self.faces.ravel()
        self._order = np.argsort(flat, kind="stable")
        self._starts = np.searchsorted(flat[self._order], np.arange(len(vertices) + 1))
        self._around: dict[int, set[int]] = {}

    def around(self, v: int) -> set[int]:
        found = self._around.get(v)
        if found is None:
            found = {int(t) for t in self._order[self._starts[v] : self._starts[v + 1]] // 3 if self.alive[t]}
            self._around[v] = found
        return found

    def neighbours(self, v: int) -> set[int]:
        return {int(w) for t in self.around(v) for w in self.faces[t]} - {v}

    def sound(self, corners: tuple[int, int, int]) -> bool:
        if len(set(corners)) < 3:
            return False
        a, b, c = (self.vertices[k] for k in corners)
        own = np.cross(b - a, c - a)
        expected = self.normals[corners[0]] + self.normals[corners[1]] + self.normals[corners[2]]
        return bool(np.dot(own, expected) > 0.0)

    def collapse(self, keep: int, drop: int) -> bool:
        """``drop`` merged into ``keep`` (at ``keep``'s position), if nothing turns over."""
        on_edge = self.around(keep) & self.around(drop)
        if len(on_edge) != 2:
            return False
        across = {int(w) for t in on_edge for w in self.faces[t]} - {keep, drop}
        if self.neighbours(keep) & self.neighbours(drop) != across:
            return False  # the collapse would pinch the surface
        moved = sorted(self.around(drop) - on_edge)
        renewed = []
        for t in moved:
            corners = tuple(keep if int(w) == drop else int(w) for w in self.faces[t])
            if not self.sound(corners):  # type: ignore[arg-type]
                return False
            renewed.append(corners)
        for t in on_edge:
            self.alive[t] = False
            for w in self.faces[t]:
                self.around(int(w)).discard(t)
        for t, corners in zip(moved, renewed):
            self.faces[t] = corners
            self.around(keep).add(t)
        self._around[drop] = set()
        return True


def remove_flawed_slivers(
    vertices: FloatArray, faces: IntArray, normals: FloatArray
) -> tuple[FloatArray, IntArray, FloatArray, int]:
    """The mesh with its turned-over and zero-area slivers collapsed away.

    ``normals`` are the outward directions at the vertices (the field's unit
    gradients). Returns vertices, faces, normals (unused vertices dropped, the
    rest in their old order) and the number of collapses made. Triangles that
    no collapse can remove safely are left as they are.
    """
    if len(faces) == 0:
        return vertices, faces, normals, 0
    faulty = np.flatnonzero(_faults(vertices, faces, normals))
    if len(faulty) == 0:
        return vertices, faces, normals, 0
    edges = np.concatenate([vertices[faces[:, 1]] - vertices[faces[:, 0]],
                            vertices[faces[:, 2]] - vertices[faces[:, 1]]])
    short = SHORT_EDGE * float(np.median(np.linalg.norm(edges, axis=1)))
    surface = _Surface(vertices, faces, normals)
    collapses = 0
    for index in faulty:
        t = int(index)
        if not surface.alive[t] or surface.sound(tuple(int(w) for w in surface.faces[t])):  # type: ignore[arg-type]
            continue
        corners = [int(w) for w in surface.faces[t]]
        sides = sorted(
            (float(np.linalg.norm(vertices[corners[(k + 1) % 3]] - vertices[corners[k]])), k) for k in range(3)
        )
        for length, k in sides:
            if length > short:
                break
            u, w = corners[k], corners[(k + 1) % 3]
            if surface.collapse(u, w) or surface.collapse(w, u):
                collapses += 1
                break
    if collapses == 0:
        return vertices, faces, normals, 0
    kept = surface.faces[surface.alive]
    used = np.unique(kept)
    renumber = np.full(len(vertices), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used), dtype=np.int64)
    return vertices[used], renumber[kept], normals[used], collapses
