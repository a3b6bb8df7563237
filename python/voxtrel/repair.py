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
ones carry shape. An edge of no length is collapsed whatever its neighbours
look like, since none of them moves.

A triangle still at fault after that has its edges flipped where the two
triangles the flip makes both face the right way and the new edge is not one
the mesh already has: the quad of two triangles is cut along its other
diagonal, and no vertex moves.

The work is serial, in triangle order, so the result does not depend on the
number of threads; it touches only the few triangles found at fault.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _engine
from .crossings import _fans_cross, _pairs_cross, cross_rows, crossing_pairs

__all__ = [
    "remove_centroid_folds",
    "remove_crossings",
    "remove_empty_shells",
    "remove_flawed_islands",
    "remove_flawed_slivers",
    "speck_vertices",
]

#: Edges longer than this fraction of the mesh's median edge are never collapsed.
SHORT_EDGE = 1.0

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


def _flags(vertices: FloatArray, faces: IntArray, normals: FloatArray) -> npt.NDArray[np.uint8]:
    """Per triangle, natively in one pass: 1 when it faces against its corners'
    summed normals or has no area, 2 when it lies more than 45 degrees off one
    of its corners' (unit) normals."""
    return _engine.triangle_flags(
        np.ascontiguousarray(vertices, dtype=np.float64),
        np.ascontiguousarray(faces, dtype=np.int64),
        np.ascontiguousarray(normals, dtype=np.float64),
    )


def _faults(vertices: FloatArray, faces: IntArray, normals: FloatArray) -> npt.NDArray[np.bool_]:
    """Triangles that face against their corners' normals or have no area."""
    return (_flags(vertices, faces, normals) & 1).astype(bool)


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
        self.work = 0  # pairs of boxes met in the crossing counts taken: mending's work
        self.found = np.zeros(len(faces), dtype=np.int64)  # pairs found per triangle
        self.limit = 0  # the work at which mending the pair at hand gives up
        self.pair_work = PAIR_WORK  # the work one pair may take
        # The crossing pairs among the triangles of the pair at hand's snapshot, as it was taken.
        self.original = np.zeros((0, 2), dtype=np.int64)
        # Vertices with triangles outside these (when they are a region of a larger
        # mesh): their fans are not all here, so no change may move or join them.
        self.frontier: set[int] = set()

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

    def collapse(self, keep: int, drop: int, checked: bool = True) -> bool:
        """``drop`` merged into ``keep`` (at ``keep``'s position), if nothing turns over
        (unless not ``checked``: then only if the surface stays a manifold)."""
        if keep in self.frontier or drop in self.frontier:
            return False
        on_edge = self.around(keep) & self.around(drop)
        if len(on_edge) != 2:
            return False
        across = {int(w) for t in on_edge for w in self.faces[t]} - {keep, drop}
        if self.neighbours(keep) & self.neighbours(drop) != across:
            return False  # the collapse would pinch the surface
        # Two ends at one place: the triangles around them keep their shape.
        in_place = bool(np.array_equal(self.vertices[keep], self.vertices[drop]))
        moved = sorted(self.around(drop) - on_edge)
        renewed = []
        for t in moved:
            corners = tuple(keep if int(w) == drop else int(w) for w in self.faces[t])
            if checked and not in_place and not self.sound(corners):  # type: ignore[arg-type]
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

    def flip(self, t: int, only: int | None = None, checked: bool = True) -> bool:
        """An edge of triangle ``t`` flipped (edge ``only``, from corner ``only`` to the
        next, when given), the one that leaves the two new triangles facing best, if
        any flip leaves both facing the right way (or, not ``checked``, any flip)."""
        corners = [int(w) for w in self.faces[t]]
        best: tuple[float, int, tuple[int, int, int], tuple[int, int, int]] | None = None
        for k in range(3) if only is None else (only,):
            p, q, r = corners[k], corners[(k + 1) % 3], corners[(k + 2) % 3]
            others = (self.around(p) & self.around(q)) - {t}
            if len(others) != 1:
                continue
            u = next(iter(others))
            far = [int(w) for w in self.faces[u] if int(w) not in (p, q)]
            if len(far) != 1 or far[0] == r or far[0] in self.neighbours(r):
                continue
            s = far[0]
            if self.frontier and not self.frontier.isdisjoint((p, q, r, s)):
                continue
            # t runs p -> q -> r, so its neighbour runs q -> p -> s.
            first, second = (p, s, r), (s, q, r)
            if checked and not (self.sound(first) and self.sound(second)):
                continue
            quality = min(self.facing(first), self.facing(second))
            if best is None or quality > best[0]:
                best = (quality, u, first, second)
        if best is None:
            return False
        _, u, first, second = best
        for old in (t, u):
            for w in self.faces[old]:
                self.around(int(w)).discard(old)
        self.faces[t], self.faces[u] = first, second
        for new in (t, u):
            for w in self.faces[new]:
                self.around(int(w)).add(new)
        return True

    def ring(self, corners: set[int], rings: int) -> set[int]:
        """The vertices within ``rings`` edges of ``corners``."""
        found = set(corners)
        for _ in range(rings):
            found |= {int(w) for v in list(found) for t in self.around(v) for w in self.faces[t]}
        return found

    def local(self, corners: set[int]) -> list[int]:
        """The live triangles around the vertices within two rings of ``corners``."""
        return sorted({t for v in self.ring(corners, 2) for t in self.around(v)})

    def change(
        self, saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]
    ) -> tuple[int, int]:
        """How the triangles of snapshot ``saved`` changed since it was taken: the
        crossing pairs among them, and the triangles facing against their corners'
        normals, after less before. Pairs of triangles neither of which changed
        cross as they did, so only pairs with a changed one are tested."""
        changed, now_faces, now_alive, faults = self.difference(saved)
        if not changed.any():
            return 0, 0
        # The pairs that crossed before were all found when the snapshot was taken.
        crossed = len(self._crossings_with(now_faces, now_alive, changed)) - int(
            np.count_nonzero(changed[self.original[:, 0]] | changed[self.original[:, 1]])
        )
        return crossed, faults

    def difference(
        self, saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]
    ) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.int64], npt.NDArray[np.bool_], int]:
        """The rows of snapshot ``saved`` changed since it was taken, its triangles'
        corners and liveness now, and how many more of the changed triangles face
        against their corners' normals now than before."""
        triangles, before_faces, before_alive = saved
        now_faces, now_alive = self.faces[triangles], self.alive[triangles]
        changed = np.any(now_faces != before_faces, axis=1) | (now_alive != before_alive)
        now = now_faces[changed & now_alive]
        before = before_faces[changed & before_alive]
        faults = int(np.count_nonzero(_faults(self.vertices, now, self.normals))) - int(
            np.count_nonzero(_faults(self.vertices, before, self.normals))
        )
        return changed, now_faces, now_alive, faults

    def _crossings_with(
        self, faces: IntArray, alive: npt.NDArray[np.bool_], changed: npt.NDArray[np.bool_]
    ) -> IntArray:
        """The crossing pairs (rows i, j) of live ``faces`` (the rows of one local set)
        with a changed one among them; the pairs tested count as work."""
        mine = np.flatnonzero(changed & alive)
        if len(mine) == 0:
            return np.zeros((0, 2), dtype=np.int64)
        corners = self.vertices[faces]
        low, high = corners.min(axis=1), corners.max(axis=1)
        meet = np.all(low[mine, None, :] <= high[None, :, :], axis=2) & np.all(low[None, :, :] <= high[mine, None, :], axis=2)
        meet &= alive[None, :]
        # Each pair once: a pair of two changed triangles from its lower row only.
        rows = np.arange(len(faces))
        meet &= ~(changed[None, :] & (rows[None, :] <= mine[:, None]))
        i, j = np.nonzero(meet)
        i = mine[i]
        common = faces[i][:, :, None] == faces[j][:, None, :]
        shared = common.sum(axis=(1, 2))
        exact: list[int] = []
        apart = np.flatnonzero(shared == 0)
        one = np.flatnonzero(shared == 1)
        hit_apart = _pairs_cross(self.vertices, faces, i[apart], j[apart], exact)
        corner = faces[i[one]][common[one].any(axis=2)]
        hit_one = _fans_cross(self.vertices, faces, i[one], j[one], corner, exact)
        # A pair decided exactly costs about as much as a few dozen in floats; a
        # pair sharing a corner, a third of one that does not (two edges tested, not six).
        self.work += len(apart) + len(one) // 3 + EXACT_COST * sum(exact)
        hit = np.concatenate([apart[hit_apart], one[hit_one]])
        return np.stack([i[hit], j[hit]], axis=1)

    def cross(self, t: int, u: int) -> bool:
        return len(crossing_pairs(self.vertices, self.faces, np.asarray([t, u], dtype=np.int64))) > 0

    def _snapshot(self, triangles: list[int]) -> tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]:
        return triangles, self.faces[triangles].copy(), self.alive[triangles].copy()

    def _restore(self, saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]) -> None:
        """Puts the triangles of a snapshot back as they were, with the lists around
        their corners (every change since the snapshot touched only those triangles)."""
        triangles, faces, alive = saved
        touched = {int(w) for w in self.faces[triangles].ravel()} | {int(w) for w in faces.ravel()}
        self.faces[triangles] = faces
        self.alive[triangles] = alive
        owners: dict[int, set[int]] = {}
        for t, corners, live in zip(triangles, faces.tolist(), alive.tolist()):
            if live:
                for w in corners:
                    owners.setdefault(w, set()).add(t)
        chosen = set(triangles)
        for v in touched:
            around = self.around(v)
            around -= chosen
            around |= owners.get(v, set())

    def unsound(self, triangles: list[int]) -> int:
        """How many of ``triangles`` are alive and face against their corners' normals."""
        live = np.asarray([t for t in triangles if self.alive[t]], dtype=np.int64)
        if len(live) == 0:
            return 0
        return int(np.count_nonzero(_faults(self.vertices, self.faces[live], self.normals)))

    def uncross(self, t: int, u: int, longest: float, changed: set[int]) -> bool:
        """Mends the crossing of triangles ``t`` and ``u`` (see remove_crossings); the
        corners of the triangles changed go into ``changed``."""
        corners = {int(w) for w in self.faces[t]} | {int(w) for w in self.faces[u]}
        nearby = self.local(corners)
        # Two sheets touching where two vertices lie at one place (every pair of
        # their fans meets there, however many): one taken into a neighbour parts them.
        twins = sorted(p for p in corners for q in corners if q != p and np.array_equal(self.vertices[q], self.vertices[p]))
        if not twins and int(self.found[nearby].sum()) > FOUND_NEARBY:
            return False  # a tangle of sheets, not a fold: nothing local parts it
        saved = self._snapshot(nearby)
        self.original = self._crossings_with(saved[1], saved[2], np.ones(len(nearby), dtype=bool))
        self.limit = self.work + self.pair_work

        def settled() -> bool:
            crossed, faults = self.change(saved)
            if faults <= 0 and crossed < 0:
                differ = np.flatnonzero(np.any(self.faces[nearby] != saved[1], axis=1) | (self.alive[nearby] != saved[2]))
                for k in differ.tolist():
                    changed.update(int(w) for w in saved[1][k])
                    changed.update(int(w) for w in self.faces[nearby[k]])
                return True
            return False

        if twins:
            apart = sorted({(float(np.linalg.norm(self.vertices[q] - self.vertices[p])), p, q) for p in twins for q in self.neighbours(p)})
            if self._collapse_one([(length, q, p) for length, p, q in apart], longest, settled, saved):
                return True
        if len(self.original) > TANGLE or int(self.found[nearby].sum()) > FOUND_NEARBY:
            return False  # a tangle of sheets, not a fold: nothing local parts it
        for k in (t, u):
            for edge in range(3):
                if self.alive[k] and self.flip(k, edge, checked=False):
                    if settled():
                        return True
                    self._restore(saved)
        # Edges from the two triangles' corners, shortest first.
        sides = sorted(
            {
                (float(np.linalg.norm(self.vertices[q] - self.vertices[p])), min(p, q), max(p, q))
                for p in sorted(corners)
                for q in self.neighbours(p)
            }
        )
        if self._collapse_one(sides, longest, settled, saved):
            return True
        # Two sheets through each other a few edges apart (the sides of a wedge
        # thinner than the vertices' placement): a collapse that changes no count
        # may open the way for a second one that does. Only vertices whose fans lie
        # among the nearby triangles are moved, so a snapshot of those undoes it.
        inner = {v for v in self.ring(corners, 2) if self.around(v) <= set(nearby)}
        wider = sorted(
            {
                (float(np.linalg.norm(self.vertices[q] - self.vertices[p])), min(p, q), max(p, q))
                for p in sorted(inner)
                for q in self.neighbours(p)
                if q in inner
            }
        )
        wider = [side for side in wider if side[0] <= longest][:WIDER_TRIES]

        def neutral() -> bool:
            crossed, faults = self.change(saved)
            return faults <= 0 and crossed <= 0

        for length, p, q in sides[:FIRST_TRIES]:
            if length > longest or self.work > self.limit:
                break
            for keep, drop in ((p, q), (q, p)):
                if not self.collapse(keep, drop, checked=False):
                    continue
                if neutral():
                    first = self._snapshot(nearby)
                    if self._collapse_one(wider, longest, settled, first):
                        return True
                self._restore(saved)
        return False

    def _collapse_one(
        self,
        sides: list[tuple[float, int, int]],
        longest: float,
        settled: Callable[[], bool],
        saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]],
    ) -> bool:
        """The first of ``sides`` (length, end, end) whose collapse, one way or the
        other, is ``settled``; the snapshot ``saved`` restored after each that is not."""
        for length, p, q in sides:
            if length > longest or self.work > self.limit:
                break
            for keep, drop in ((p, q), (q, p)):
                if self.collapse(keep, drop, checked=False):
                    if settled():
                        return True
                    self._restore(saved)
        return False

    def facing(self, corners: tuple[int, int, int]) -> float:
        """The cosine between the triangle's normal and its corners' summed normals."""
        a, b, c = (self.vertices[k] for k in corners)
        own = np.cross(b - a, c - a)
        expected = self.normals[corners[0]] + self.normals[corners[1]] + self.normals[corners[2]]
        size = float(np.linalg.norm(own) * np.linalg.norm(expected))
        return float(np.dot(own, expected)) / size if size > 0.0 else -1.0


def remove_flawed_slivers(
    vertices: FloatArray, faces: IntArray, normals: FloatArray, median_edge: float | None = None
) -> tuple[FloatArray, IntArray, FloatArray, int, int]:
    """The mesh with its turned-over and zero-area slivers collapsed away,
    and the edges of the faulty triangles left flipped where that mends them.

    ``normals`` are the outward directions at the vertices (the field's unit
    gradients). Returns vertices, faces, normals (unused vertices dropped, the
    rest in their old order), the number of collapses and the number of flips
    made. Triangles that neither can mend safely are left as they are.
    Edges up to ``SHORT_EDGE`` times ``median_edge`` (by default the median of
    the mesh's edges) are collapsed; a simplified mesh passes its finest mesh's,
    so that its small parts, kept as they were, are mended as in that mesh.
    """
    if len(faces) == 0:
        return vertices, faces, normals, 0, 0
    faulty = np.flatnonzero(_faults(vertices, faces, normals))
    if len(faulty) == 0:
        return vertices, faces, normals, 0, 0
    if median_edge is None:
        edges = np.concatenate([vertices[faces[:, 1]] - vertices[faces[:, 0]],
                                vertices[faces[:, 2]] - vertices[faces[:, 1]]])
        median_edge = float(np.median(np.linalg.norm(edges, axis=1)))
    short = SHORT_EDGE * median_edge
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
    flips = 0
    for index in faulty:
        t = int(index)
        if surface.alive[t] and not surface.sound(tuple(int(w) for w in surface.faces[t])):  # type: ignore[arg-type]
            flips += surface.flip(t)
    if collapses == 0 and flips == 0:
        return vertices, faces, normals, 0, 0
    kept = surface.faces[surface.alive]
    used = np.unique(kept)
    renumber = np.full(len(vertices), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used), dtype=np.int64)
    return vertices[used], renumber[kept], normals[used], collapses, flips


def _fold_region(
    vertices: FloatArray, faces: IntArray, normals: FloatArray, rings: int, near: IntArray | None = None
) -> IntArray:
    """Triangles within ``rings`` vertex rings of a fold: an edge whose two triangles
    turn by more than a right angle. Two triangles of a surface that is a disk around
    them can cross only where it folds back on itself between them. With ``near``,
    only triangles within ``rings`` rings of those vertices are looked at.

    Both triangles on an edge meet the normals at its two ends; if both were within
    45 degrees of the normal at one end, they would turn by less than a right angle.
    So only triangles more than 45 degrees off one of their corners' normals, and
    their neighbours, need their edges compared."""
    if near is not None:
        marked = np.zeros(len(vertices), dtype=bool)
        marked[near] = True
        for _ in range(rings):
            marked[faces[marked[faces].any(axis=1)].ravel()] = True
        chosen = np.flatnonzero(marked[faces].any(axis=1))
        return chosen[_fold_region(vertices, faces[chosen], normals, rings)]
    off = (_flags(vertices, faces, normals) & 2).astype(bool)
    if not off.any():
        return np.zeros(0, dtype=np.int64)
    marked = np.zeros(len(vertices), dtype=bool)
    marked[faces[off].ravel()] = True
    looked = np.flatnonzero(marked[faces].any(axis=1))
    picked = faces[looked]
    normal = cross_rows(vertices[picked[:, 1]] - vertices[picked[:, 0]], vertices[picked[:, 2]] - vertices[picked[:, 0]])
    edges = np.concatenate([picked[:, [0, 1]], picked[:, [1, 2]], picked[:, [2, 0]]])
    owner = np.tile(np.arange(len(looked)), 3)  # positions in picked
    key = np.minimum(edges[:, 0], edges[:, 1]) * len(vertices) + np.maximum(edges[:, 0], edges[:, 1])
    order = np.argsort(key, kind="stable")
    key, owner = key[order], owner[order]
    same = np.flatnonzero(key[1:] == key[:-1])
    first, second = owner[same], owner[same + 1]
    folded = np.einsum("ij,ij->i", normal[first], normal[second]) <= 0.0
    marked[:] = False
    marked[picked[np.concatenate([first[folded], second[folded]])].ravel()] = True
    for _ in range(rings):
        marked[faces[marked[faces].any(axis=1)].ravel()] = True
    return np.flatnonzero(marked[faces].any(axis=1))


#: Vertex rings around a fold searched for crossing triangles.
FOLD_RINGS = 2
#: Edges longer than this fraction of the median edge are never collapsed to mend a crossing.
CROSSING_EDGE = 2.0
#: Collapses tried in the first and in the second step of the two-step search
#: for a stubborn crossing (each tried both ways).
FIRST_TRIES = 6
WIDER_TRIES = 16
#: Vertex rings around the crossing pairs that mending may read or change.
WORK_RINGS = 5
#: Pairs of triangles mending may test in its crossing counts (a count around
#: one pair tests some hundreds), with one more for every ten triangles of the
#: mesh; the pairs met after that are left as they are. A pair decided in exact
#: arithmetic counts as EXACT_COST.
MENDING_WORK = 100_000
EXACT_COST = 30
#: The work one pair's mending may do before it is given up (a pair mended
#: takes some hundreds to a few thousand; one that no local change mends would
#: try every collapse of the two-step search).
PAIR_WORK = 3_000
STUBBORN_WORK = 12_000
#: More crossing pairs than this around one pair are left as they are: a
#: tangle of sheets, not a fold. FOUND_NEARBY bounds the same before counting,
#: by the pairs the round found (each counted at both its triangles).
TANGLE = 64
FOUND_NEARBY = 128
#: Rounds of search and mending: a mend can leave a new crossing a little further off.
CROSSING_ROUNDS = 8


def remove_crossings(
    vertices: FloatArray, faces: IntArray, normals: FloatArray, cell: float | None = None, size: int | None = None
) -> tuple[FloatArray, IntArray, FloatArray, int, int, int]:
    """The mesh with triangles that cross each other near folds mended.

    Where a sharp crease folds the surface back on itself (a thin sheet clipped
    at a grazing angle), the vertices placed on the crease can leave triangles
    of neighbouring fans passing through one another. Pairs are looked for
    within ``FOLD_RINGS`` vertex rings of a fold (an edge whose triangles turn
    by more than a right angle) and mended in order by the first change that
    leaves fewer crossings among the triangles around the pair and no more
    triangles facing against their corners' normals: an edge of one of the
    two flipped, else an edge from one of their corners collapsed (one end
    taking the other's place, so no vertex leaves the level set), shortest
    first and none longer than ``CROSSING_EDGE`` median edges. A collapse that
    would pinch the surface is not made, so a closed 2-manifold stays one.
    Mending can leave a new crossing a little further off, so search and
    mending run again, up to ``CROSSING_ROUNDS`` times.

    A crossing pair whose triangles lie in different parts, one of them a closed
    speck (not the largest part, within ``ISLAND_CELLS`` finest cells ``cell``),
    is a sliver of a wedge's tip cut off by the lattice and stuck through the
    surface beside it: the speck is dropped first (when ``cell`` is given).

    The work allowed grows with ``size`` triangles (the mesh's own count when
    not given): a simplified mesh passes the count of the finest mesh it came
    from, whose folds it keeps at the finest triangles' size.

    Returns vertices, faces, normals (unused vertices dropped, the rest in
    order), the number of pairs mended, the number left crossing near the
    pairs given up on and the last changes, and the number of specks dropped.
    """
    if len(faces) == 0:
        return vertices, faces, normals, 0, 0, 0
    region = np.union1d(_fold_region(vertices, faces, normals, FOLD_RINGS), _touching(vertices, faces))
    found = crossing_pairs(vertices, faces, region) if len(region) else np.zeros((0, 2), dtype=np.int64)
    if len(found) == 0:
        return vertices, faces, normals, 0, 0, 0
    specks = 0
    if cell is not None:
        # Specks stuck through the surface go first: no mending frees them.
        vertices, faces, normals, specks, found = _drop_crossing_specks(vertices, faces, normals, found, cell)
        if specks:
            region = _fold_region(vertices, faces, normals, FOLD_RINGS)
            found = crossing_pairs(vertices, faces, region) if len(region) else found[:0]
    mended = 0
    near: IntArray | None = None
    stuck = np.zeros(0, dtype=np.int64)
    # The work all rounds may do, shared: a pathological mesh costs a bounded time.
    budget = [MENDING_WORK + (len(faces) if size is None else size) // 10]
    pairs: IntArray | None = found
    for _ in range(CROSSING_ROUNDS):
        vertices, faces, normals, done, near, stuck = _mend_crossings(
            vertices, faces, normals, near, stuck, pairs, budget, PAIR_WORK
        )
        pairs = None
        mended += done
        if done == 0:
            break
    # The pairs given up on within one pair's share of the work are tried again
    # with a few times that share while the budget lasts: most pairs are mended
    # cheaply, a stubborn few need the longer search.
    if len(stuck) and budget[0] > 0:
        near = stuck
        for _ in range(CROSSING_ROUNDS):
            vertices, faces, normals, done, near, stuck = _mend_crossings(
                vertices, faces, normals, near, stuck[:0], None, budget, STUBBORN_WORK
            )
            mended += done
            if done == 0:
                break
    if mended == 0 and len(stuck) == 0:
        return vertices, faces, normals, 0, 0, specks
    # What is left: the pairs near those given up on and near the last changes.
    watched = stuck if near is None else np.union1d(stuck, near)
    region = _fold_region(vertices, faces, normals, FOLD_RINGS, watched) if len(watched) else watched
    left = crossing_pairs(vertices, faces, region) if len(region) else np.zeros((0, 2), dtype=np.int64)
    return vertices, faces, normals, mended, len(left), specks


def _touching(vertices: FloatArray, faces: IntArray) -> IntArray:
    """The triangles around vertices that lie where another vertex lies: two
    sheets touching there (where a thin wall pinches to a point, the vertices
    of both sides can land on one lattice edge's crossing) though no fold is
    near."""
    order = np.lexsort((vertices[:, 2], vertices[:, 1], vertices[:, 0]))
    ranked = vertices[order]
    same = np.flatnonzero(np.all(ranked[1:] == ranked[:-1], axis=1))
    if len(same) == 0:
        return np.zeros(0, dtype=np.int64)
    marked = np.zeros(len(vertices), dtype=bool)
    marked[order[same]] = marked[order[same + 1]] = True
    return np.flatnonzero(marked[faces].any(axis=1))


def _drop_crossing_specks(
    vertices: FloatArray, faces: IntArray, normals: FloatArray, pairs: IntArray, cell: float
) -> tuple[FloatArray, IntArray, FloatArray, int, IntArray]:
    """Drops the closed specks among the parts of crossing ``pairs`` (see
    remove_crossings); returns the mesh, the specks dropped and the pairs left."""
    from . import _engine

    labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
    sizes = np.bincount(labels)
    across = labels[pairs[:, 0]] != labels[pairs[:, 1]]
    suspects = np.setdiff1d(np.unique(labels[pairs[across]]), [int(np.argmax(sizes))])
    if len(suspects) == 0:
        return vertices, faces, normals, 0, pairs
    specks = _closed_specks(vertices, faces, labels, suspects, cell)
    if len(specks) == 0:
        return vertices, faces, normals, 0, pairs
    gone = np.isin(labels, specks)
    remaining = pairs[~(gone[pairs[:, 0]] | gone[pairs[:, 1]])]
    kept_vertices, kept_faces, kept_normals = _without_parts(vertices, faces, normals, labels, specks)
    assert kept_normals is not None
    return kept_vertices, kept_faces, kept_normals, len(specks), remaining


def _mend_crossings(
    vertices: FloatArray,
    faces: IntArray,
    normals: FloatArray,
    near: IntArray | None,
    stuck: IntArray,
    pairs: IntArray | None,
    budget: list[int],
    pair_work: int,
) -> tuple[FloatArray, IntArray, FloatArray, int, IntArray, IntArray]:
    """One round of remove_crossings: the pairs found near folds (and near the
    vertices ``near``, when given, only there), mended in order. Returns the mesh,
    the pairs mended, the vertices whose triangles changed, and ``stuck`` with the
    corners of the pairs given up on added (vertices numbered as in the mesh
    returned). ``pairs``, when given, are the pairs to mend, already found;
    ``budget`` holds the work left, and what this round does is taken off it;
    ``pair_work`` is the most one pair's mending may take."""
    if len(faces) == 0:
        return vertices, faces, normals, 0, stuck, stuck
    if pairs is None:
        region = _fold_region(vertices, faces, normals, FOLD_RINGS, near)
        pairs = crossing_pairs(vertices, faces, region) if len(region) else np.zeros((0, 2), dtype=np.int64)
    if len(pairs) == 0:
        return vertices, faces, normals, 0, stuck[:0], stuck
    longest = CROSSING_EDGE * float(np.median(np.linalg.norm(vertices[faces[:, 1]] - vertices[faces[:, 0]], axis=1)))
    # The work stays within a few rings of the pairs (the triangles compared, the
    # collapses' fans and their neighbours), so only that part of the mesh is edited.
    marked = np.zeros(len(vertices), dtype=bool)
    marked[faces[pairs.ravel()].ravel()] = True
    for _ in range(WORK_RINGS):
        marked[faces[marked[faces].any(axis=1)].ravel()] = True
    work = np.flatnonzero(marked[faces].any(axis=1))
    surface = _Surface(vertices, faces[work], normals)
    surface.pair_work = pair_work
    mended = 0
    changed: set[int] = set()
    given_up: set[int] = {int(v) for v in stuck}
    # Two walls lying on one another, facing opposite ways (a field that is zero
    # across a face inside a solid): flips and collapses cannot part them.
    normal = [np.cross(vertices[faces[pairs[:, k], 1]] - vertices[faces[pairs[:, k], 0]],
                       vertices[faces[pairs[:, k], 2]] - vertices[faces[pairs[:, k], 0]]) for k in range(2)]
    walls = np.einsum("ij,ij->i", *normal) < -0.99 * np.linalg.norm(normal[0], axis=1) * np.linalg.norm(normal[1], axis=1)
    given_up.update(faces[pairs[walls]].ravel().tolist())
    local_pairs = np.searchsorted(work, pairs)
    # How many of the pairs found each triangle is in: a tangle shows before any count.
    surface.found = np.bincount(local_pairs.ravel(), minlength=len(work))
    known = set(given_up)
    for t, u in local_pairs[~walls].tolist():
        if not (surface.alive[t] and surface.alive[u]) or not surface.cross(t, u):
            continue
        if {int(w) for k in (t, u) for w in surface.faces[k]} <= known:
            continue  # given up on in an earlier round: the longer search takes it up
        if surface.work > budget[0]:
            given_up.update(int(w) for k in (t, u) for w in surface.faces[k])
            continue
        if surface.uncross(t, u, longest, changed):
            mended += 1
        else:
            given_up.update(int(w) for k in (t, u) for w in surface.faces[k])
    budget[0] -= surface.work
    kept, used, renumber = _written_back(faces, work, surface)

    def renumbered(chosen: set[int]) -> IntArray:
        picked = np.asarray(sorted(chosen), dtype=np.int64)
        return renumber[picked[used[picked]]]

    return vertices[used], renumber[kept], normals[used], mended, renumbered(changed), renumbered(given_up)


#: Rounds of judging triangles by the field at their centroids and mending the
#: ones facing against it: a mend put off for a neighbour's is planned again.
CENTROID_ROUNDS = 2
#: Vertex rings around the suspects' corners that the mending may read or change.
CENTROID_RINGS = 3
#: Edges from a triangle's corners to other vertices tried for a collapse.
SPOKES = 6
#: The tiers of changes tried (see _centroid_changes); the last one makes any
#: single change of the others that leaves no more triangles facing against,
#: then one of the first three on a triangle it left facing against.
TWO_STEPS = 4
TIERS = TWO_STEPS + 1
SECOND_TIERS = 3


def remove_centroid_folds(
    vertices: FloatArray,
    faces: IntArray,
    normals: FloatArray,
    suspects: IntArray,
    facing: Callable[[FloatArray, FloatArray], npt.NDArray[np.bool_]],
) -> tuple[FloatArray, IntArray, FloatArray, int, int]:
    """The mesh with triangles that face against the field at their centroids
    mended where one local change does it.

    Where a wedge ends in a ridge thinner than a cell (two surfaces meeting at a
    sharp angle), cells along the ridge can carry their vertices on one face or
    the other rather than on the ridge, and the triangles joining the two faces
    cap the wedge: their centroids lie inside it, where the field's gradient
    points out through one face, and the cap faces along the ridge, against it.
    ``suspects`` are the triangles worth judging (those far off one of their
    corners' normals); ``facing(points, directions)`` asks the field whether it
    grows along each direction at each point, all points in one batch.

    The suspects facing against are mended in triangle order by the first change
    whose new triangles all face the way the field grows at their centroids and
    face their corners' ``normals``, with no more crossing pairs among the
    triangles around: an edge of the triangle flipped, else one of its edges
    collapsed, shortest first (one end taking the other's place, so no vertex
    leaves the level set; never one that would pinch the surface). A round
    plans the flips of every triangle facing against, judges their new
    triangles in one batch and makes the first that passes, then does the same
    with the collapses of the shortest edges, then of the others, then of the
    edges from the corners, then with changes of two steps (one that leaves no
    more facing against, then a flip or collapse of a triangle it left facing
    against), for the triangles still facing against.

    Returns vertices, faces, normals (unused vertices dropped, the rest in
    order), the number of triangles mended and the number left facing against.
    """
    if len(suspects) == 0 or len(faces) == 0:
        return vertices, faces, normals, 0, 0

    def judged(corner_rows: IntArray) -> npt.NDArray[np.bool_]:
        a, b, c = (vertices[corner_rows[:, k]] for k in range(3))
        own = cross_rows(b - a, c - a)
        length = np.sqrt(np.einsum("ij,ij->i", own, own))
        length[~(length > 0.0)] = 1.0
        return facing((a + b + c) / 3.0, own / length[:, None])

    verdicts = judged(faces[suspects])
    against = suspects[~verdicts]
    if len(against) == 0:
        return vertices, faces, normals, 0, 0
    # What the field said of each triangle judged, by its corners; the others
    # are taken to face the right way.
    known: dict[tuple[int, int, int], bool] = {
        (int(p), int(q), int(r)): bool(ok) for (p, q, r), ok in zip(faces[suspects].tolist(), verdicts)
    }
    # Only the triangles within a few rings of the suspects are edited; those
    # that lie near them in space are read too, for the crossings a change
    # could make with the wedge's other face.
    marked = np.zeros(len(vertices), dtype=bool)
    marked[faces[against].ravel()] = True
    for _ in range(CENTROID_RINGS):
        marked[faces[marked[faces].any(axis=1)].ravel()] = True
    work = np.union1d(np.flatnonzero(marked[faces].any(axis=1)), _beside(vertices, faces, marked))
    surface = _Surface(vertices, faces[work], normals)
    outside = np.ones(len(faces), dtype=bool)
    outside[work] = False
    surface.frontier = set(np.intersect1d(faces[work].ravel(), faces[outside].ravel()).tolist())
    bad = [int(t) for t in np.searchsorted(work, against)]
    boxes = _Boxes(surface)
    mended = 0
    for _ in range(CENTROID_ROUNDS):
        done = 0
        # Flips first (most caps go that way, and a flip's two triangles cost
        # the field little), then the shortest edge collapsed either way, then
        # the other edges, then the edges around the corners, then two changes
        # in a row, each for the triangles still facing against.
        for tier in range(TIERS):
            # A flip writes its two triangles over the old ones' rows: a row stays
            # on the list only while it holds a triangle facing against.
            bad = [t for t in bad if surface.alive[t] and not known.get(_corners(surface, t), True)]
            if tier < TWO_STEPS:
                plans = {t: _centroid_plans(surface, t, tier) for t in bad}
            else:
                # The first steps' triangles that no earlier tier judged (those
                # whose change faced the corners' normals worse) are judged first.
                unjudged: set[tuple[int, int, int]] = set()
                for t in bad:
                    _centroid_two_step_plans(surface, t, known, unjudged)
                if unjudged:
                    ordered = sorted(unjudged)
                    known.update(zip(ordered, judged(np.asarray(ordered, dtype=np.int64)).tolist()))
                plans = {t: _centroid_two_step_plans(surface, t, known) for t in bad}
            wanted = sorted({tri for options in plans.values() for _, made, _ in options for tri in made} - set(known))
            if wanted:
                known.update(zip(wanted, judged(np.asarray(wanted, dtype=np.int64)).tolist()))
            left: list[int] = []
            for t in bad:
                if not surface.alive[t] or known.get(_corners(surface, t), True):
                    continue  # mended by a neighbour's change
                still = _centroid_mend(surface, t, plans[t], known, boxes)
                if still is None:
                    left.append(t)
                else:
                    done += 1
                    left += still
            bad = sorted(set(left))
        mended += done
        if done == 0 or not bad:
            break
    kept, used, renumber = _written_back(faces, work, surface)
    left_over = sum(bool(surface.alive[t]) and not known.get(_corners(surface, t), True) for t in set(bad))
    return vertices[used], renumber[kept], normals[used], mended, left_over


def _beside(vertices: FloatArray, faces: IntArray, marked: npt.NDArray[np.bool_]) -> IntArray:
    """The triangles with a corner in a box that holds, or touches a box that
    holds, a ``marked`` vertex, on a lattice of boxes as wide as the triangles
    around the marked vertices reach along any axis."""
    near = marked[faces].any(axis=1)
    corners = vertices[faces[near]]
    span = float(np.max(corners.max(axis=1) - corners.min(axis=1))) if len(corners) else 0.0
    if not span > 0.0:
        return np.zeros(0, dtype=np.int64)
    low = vertices.min(axis=0)
    boxes = np.floor((vertices - low) / span).astype(np.int64) + 1
    shape = boxes.max(axis=0) + 2
    flat = (boxes[:, 0] * shape[1] + boxes[:, 1]) * shape[2] + boxes[:, 2]
    held = np.unique(flat[marked])
    # The 27 boxes around each box that holds a marked vertex.
    steps = np.array([(dx * shape[1] + dy) * shape[2] + dz for dx in (-1, 0, 1) for dy in (-1, 0, 1) for dz in (-1, 0, 1)])
    near = np.unique((held[:, None] + steps[None, :]).ravel())
    close = np.isin(flat, near)
    return np.flatnonzero(close[faces].any(axis=1))


def _corners(surface: _Surface, t: int) -> tuple[int, int, int]:
    p, q, r = (int(w) for w in surface.faces[t])
    return p, q, r


def _written_back(faces: IntArray, work: IntArray, surface: _Surface) -> tuple[IntArray, npt.NDArray[np.bool_], IntArray]:
    """The mesh's live faces once ``surface``, made of its rows ``work``, is written
    back into it; which vertices they use; each vertex's number among those."""
    faces = faces.copy()
    faces[work] = surface.faces
    alive = np.ones(len(faces), dtype=bool)
    alive[work] = surface.alive
    kept = faces[alive]
    used = np.zeros(len(surface.vertices), dtype=bool)
    used[kept.ravel()] = True
    renumber = np.cumsum(used) - 1
    return kept, used, renumber


def _centroid_changes(surface: _Surface, t: int, tier: int) -> list[tuple[int, ...]]:
    """The changes tried on triangle ``t`` in order: its edges flipped, ``(0, k)``
    (tier 0); its shortest edge collapsed either way, ``(1, keep, drop)`` (tier 1);
    its other edges collapsed, the shorter first (tier 2); the ``SPOKES`` shortest
    edges from its corners to other vertices collapsed (tier 3)."""
    if tier == 0:
        return [(0, k) for k in range(3)]
    corners = [int(w) for w in surface.faces[t]]
    if tier == 3:
        spokes = sorted(
            (float(np.linalg.norm(surface.vertices[q] - surface.vertices[p])), p, q)
            for p in corners
            for q in sorted(surface.neighbours(p) - set(corners))
        )[:SPOKES]
        return [change for _, p, q in spokes for change in ((1, p, q), (1, q, p))]
    sides = sorted(
        (float(np.linalg.norm(surface.vertices[corners[(k + 1) % 3]] - surface.vertices[corners[k]])), k)
        for k in range(3)
    )
    changes: list[tuple[int, ...]] = []
    for _, k in sides[:1] if tier == 1 else sides[1:]:
        p, q = corners[k], corners[(k + 1) % 3]
        changes += [(1, p, q), (1, q, p)]
    return changes


def _centroid_apply(surface: _Surface, t: int, change: tuple[Any, ...]) -> bool:
    """Makes ``change`` (see _centroid_changes and _centroid_two_step_plans) if the
    surface stays a manifold; whether its triangles face well is judged by the
    caller, who also undoes a two-step change that fails half-way."""
    if change[0] == 2:
        _, first, row, corners, second = change
        if not _centroid_apply(surface, t, first):
            return False
        return bool(surface.alive[row]) and _corners(surface, row) == corners and _centroid_apply(surface, row, second)
    if change[0] == 0:
        return surface.flip(t, only=change[1], checked=False)
    return surface.collapse(change[1], change[2], checked=False)


def _centroid_made(
    surface: _Surface, saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]
) -> tuple[frozenset[tuple[int, int, int]], frozenset[tuple[int, int, int]]]:
    """The live triangles of snapshot ``saved`` that differ from what it holds, and
    the triangles it holds that they replaced."""
    triangles, before, was = saved
    now = surface.faces[triangles]
    differ = np.any(now != before, axis=1) | (surface.alive[triangles] != was)
    made = frozenset(tuple(int(w) for w in now[k]) for k in np.flatnonzero(differ & surface.alive[triangles]))
    gone = frozenset(tuple(int(w) for w in before[k]) for k in np.flatnonzero(differ & was))
    return made, gone  # type: ignore[return-value]


def _centroid_nearby(surface: _Surface, t: int) -> list[int]:
    return sorted({x for w in surface.faces[t] for x in surface.around(int(w))})


def _centroid_plans(
    surface: _Surface, t: int, tier: int
) -> list[tuple[tuple[int, ...], frozenset[tuple[int, int, int]], frozenset[tuple[int, int, int]]]]:
    """Each change of ``tier`` (see _centroid_changes) of triangle ``t`` that keeps
    the surface a manifold, with the triangles it makes and those it replaces
    (tried and undone)."""
    corners = {int(w) for w in surface.faces[t]}
    # A change reaches the triangles around its two ends: a spoke's far end
    # lies a ring out.
    saved = surface._snapshot(_centroid_nearby(surface, t) if tier < 3 else surface.local(corners))
    plans = []
    for change in _centroid_changes(surface, t, tier):
        if _centroid_apply(surface, t, change):
            made, gone = _centroid_made(surface, saved)
            if not _adds_faults(surface, made, gone):
                plans.append((change, made, gone))
            surface._restore(saved)
    return plans


def _adds_faults(
    surface: _Surface, made: frozenset[tuple[int, int, int]], gone: frozenset[tuple[int, int, int]]
) -> bool:
    """Whether more of ``made`` than of ``gone`` face against their corners'
    normals: such a change is never made, so its triangles need no judging."""

    def faults(triangles: frozenset[tuple[int, int, int]]) -> int:
        if not triangles:
            return 0
        return int(np.count_nonzero(_faults(surface.vertices, np.asarray(sorted(triangles), dtype=np.int64), surface.normals)))

    return faults(made) > faults(gone)


def _centroid_two_step_plans(
    surface: _Surface,
    t: int,
    known: dict[tuple[int, int, int], bool],
    unjudged: set[tuple[int, int, int]] | None = None,
) -> list[tuple[tuple[Any, ...], frozenset[tuple[int, int, int]], frozenset[tuple[int, int, int]]]]:
    """The changes of two steps for triangle ``t``: a change of any single tier
    whose triangles leave no more facing against than it replaces, then a flip
    or collapse (tiers 0 to 2) of a triangle it left facing against. Each with
    the triangles the pair makes and those it replaces, as
    ``(2, first, row, corners, second)`` with the second triangle's row and
    corners. Given ``unjudged``, only gathers there the first steps' triangles
    not yet judged."""

    def against(triangles: frozenset[tuple[int, int, int]]) -> int:
        return sum(not known.get(tri, True) for tri in triangles)

    # Both steps reach no further than the triangles around the vertices within
    # two rings of t's corners: the second step changes a triangle the first
    # made, whose corners lie within one ring of them.
    saved = surface._snapshot(surface.local({int(w) for w in surface.faces[t]}))
    plans = []
    for tier in range(TWO_STEPS):
        for first in _centroid_changes(surface, t, tier):
            if _centroid_apply(surface, t, first):
                made, gone = _centroid_made(surface, saved)
                if unjudged is not None:
                    unjudged.update(made - known.keys())
                elif made <= known.keys() and 0 < against(gone) and against(made) <= against(gone):
                    halfway = surface._snapshot(saved[0])
                    rows = [
                        r
                        for r in saved[0]
                        if surface.alive[r] and _corners(surface, r) in made and not known.get(_corners(surface, r), True)
                    ]
                    for row in rows:
                        corners = _corners(surface, row)
                        for second in (change for tier2 in range(SECOND_TIERS) for change in _centroid_changes(surface, row, tier2)):
                            if _centroid_apply(surface, row, second):
                                both, replaced = _centroid_made(surface, saved)
                                if not _adds_faults(surface, both, replaced):
                                    plans.append(((2, first, row, corners, second), both, replaced))
                                surface._restore(halfway)
            surface._restore(saved)
    return plans


class _Boxes:
    """The bounding boxes of a surface's triangles, kept up to date as changes are
    made, and found by where they lie along x: sorted by their lowest x as it was
    at the start, which a change moves by no more than the longest extent seen."""

    def __init__(self, surface: _Surface) -> None:
        self.surface = surface
        corners = surface.vertices[surface.faces]
        self.low, self.high = corners.min(axis=1), corners.max(axis=1)
        self.order = np.argsort(self.low[:, 0], kind="stable")
        self.start = self.low[self.order, 0]
        self.reach = float(np.max(self.high - self.low)) if len(corners) else 0.0

    def meeting(self, low: FloatArray, high: FloatArray) -> IntArray:
        """The live triangles whose boxes meet the box from ``low`` to ``high``."""
        first = np.searchsorted(self.start, low[0] - 2.0 * self.reach, side="left")
        last = np.searchsorted(self.start, high[0] + self.reach, side="right")
        rows = self.order[first:last]
        meets = np.all(self.low[rows] <= high, axis=1) & np.all(self.high[rows] >= low, axis=1)
        rows = rows[meets]
        return np.sort(rows[self.surface.alive[rows]])

    def update(self, rows: list[int]) -> None:
        corners = self.surface.vertices[self.surface.faces[rows]]
        self.low[rows], self.high[rows] = corners.min(axis=1), corners.max(axis=1)
        if len(rows):
            self.reach = max(self.reach, float(np.max(self.high[rows] - self.low[rows])))


def _centroid_harmless(
    surface: _Surface, saved: tuple[list[int], npt.NDArray[np.int64], npt.NDArray[np.bool_]]
) -> bool:
    """Whether the triangles changed since snapshot ``saved`` cross no more of its
    triangles, and face against their corners' normals no more often, than the
    ones they replaced did."""
    _, before_faces, before_alive = saved
    changed, now_faces, now_alive, faults = surface.difference(saved)
    if faults > 0:
        return False
    crossed = len(surface._crossings_with(now_faces, now_alive, changed))
    return crossed <= len(surface._crossings_with(before_faces, before_alive, changed))


def _centroid_around(surface: _Surface, t: int, boxes: _Boxes) -> list[int]:
    """The live triangles within two rings of ``t``'s corners, and those whose
    bounding boxes meet the box around them: the triangles a change of ``t``
    could come to cross."""
    local = surface.local({int(w) for w in surface.faces[t]})
    corners = surface.vertices[surface.faces[local]].reshape(-1, 3)
    return sorted(set(local) | {int(k) for k in boxes.meeting(corners.min(axis=0), corners.max(axis=0))})


def _centroid_mend(
    surface: _Surface,
    t: int,
    plans: list[tuple[tuple[Any, ...], frozenset[tuple[int, int, int]], frozenset[tuple[int, int, int]]]],
    known: dict[tuple[int, int, int], bool],
    boxes: _Boxes,
) -> list[int] | None:
    """Makes the first planned change of ``t`` that leaves fewer triangles facing
    against the field than it replaces, preferring one that leaves none, if it
    still makes what was planned and adds no crossing pair and no triangle
    facing against its corners' normals around. Returns the triangles it left
    facing against (None when no change was made)."""

    def against(triangles: frozenset[tuple[int, int, int]]) -> int:
        return sum(not known.get(tri, True) for tri in triangles)

    ranked = sorted(
        (plan for plan in plans if against(plan[1]) < against(plan[2])), key=lambda plan: against(plan[1]) > 0
    )
    for change, made, gone in ranked:
        saved = surface._snapshot(_centroid_around(surface, t, boxes))
        if _centroid_apply(surface, t, change):
            if _centroid_made(surface, saved) == (made, gone) and _centroid_harmless(surface, saved):
                triangles = saved[0]
                boxes.update(triangles)
                return [t for t in triangles if surface.alive[t] and not known.get(_corners(surface, t), True)]
        surface._restore(saved)
    return None


def remove_empty_shells(
    vertices: FloatArray, faces: IntArray, normals: FloatArray | None, labels: IntArray, cell: float
) -> tuple[FloatArray, IntArray, FloatArray | None, int]:
    """The mesh without closed parts that enclose no volume.

    Where a distance field is exactly at the level on a face inside the solid
    (two bodies that touch), the lattice points on that face make flat shells
    around it, both sides on the same face. A closed part whose volume is
    below 1 % of its area times the finest cell edge ``cell`` is such a shell
    (a cube of one cell has 17 %, a plate one cell thick 50 %) and is dropped.
    ``labels`` gives each triangle's part. Returns vertices, faces, normals
    (unused vertices dropped, the rest in order) and the number of parts dropped.
    """
    if len(faces) == 0:
        return vertices, faces, normals, 0
    parts = int(labels.max()) + 1
    if parts == 1:
        return vertices, faces, normals, 0
    # The part with most triangles is taken to hold volume; the others are
    # measured (usually few triangles).
    sizes = np.bincount(labels, minlength=parts)
    others = np.flatnonzero(labels != int(np.argmax(sizes)))
    own = labels[others]
    a, b, c = vertices[faces[others, 0]], vertices[faces[others, 1]], vertices[faces[others, 2]]
    # Volumes about each part's own centre keep rounding at the part's scale.
    members = sizes.astype(np.float64)
    members[members == 0] = 1.0
    centres = np.stack([np.bincount(own, a[:, k], parts) for k in range(3)], axis=1) / members[:, None]
    centre = centres[own]
    volume = np.einsum("ij,ij->i", a - centre, np.cross(b - centre, c - centre)) / 6.0
    area = np.linalg.norm(np.cross(b - a, c - a), axis=1) / 2.0
    volumes = np.abs(np.bincount(own, volume, parts))
    areas = np.bincount(own, area, parts)
    measured = np.zeros(parts, dtype=bool)
    measured[own] = True
    flat = np.flatnonzero(measured & (volumes <= 0.01 * areas * cell + 1e-12 * cell**3))
    if len(flat) == 0:
        return vertices, faces, normals, 0
    # Only closed parts count: an open sheet encloses nothing either.
    empty = np.setdiff1d(flat, _open_parts(faces, labels, flat))
    if len(empty) == 0:
        return vertices, faces, normals, 0
    return (*_without_parts(vertices, faces, normals, labels, empty), len(empty))


#: Islands whose bounding box reaches further than this many finest cells are
#: never dropped as flawed.
ISLAND_CELLS = 4.0


def remove_flawed_islands(
    vertices: FloatArray, faces: IntArray, normals: FloatArray, labels: IntArray, cell: float
) -> tuple[FloatArray, IntArray, FloatArray, int]:
    """The mesh without small closed parts that hold a triangle turned over.

    Where a wedge of the solid is thinner than a cell, the lattice sees its
    tip as specks apart from the body, and the vertices of such a speck, on
    both faces of the wedge, can close it only with triangles facing
    inwards. A closed part other than the largest whose bounding box fits in
    ``ISLAND_CELLS`` finest cells ``cell`` and that holds a triangle facing
    against its corners' normals is such a speck and is dropped.
    Returns vertices, faces, normals (unused vertices dropped, the rest in
    order) and the number of parts dropped.
    """
    if len(faces) == 0:
        return vertices, faces, normals, 0
    parts = int(labels.max()) + 1
    if parts == 1:
        return vertices, faces, normals, 0
    faulty = _faults(vertices, faces, normals)
    largest = int(np.argmax(np.bincount(labels, minlength=parts)))
    suspects = np.unique(labels[faulty & (labels != largest)])
    if len(suspects) == 0:
        return vertices, faces, normals, 0
    flawed = _closed_specks(vertices, faces, labels, suspects, cell)
    if len(flawed) == 0:
        return vertices, faces, normals, 0
    kept_vertices, kept_faces, kept_normals = _without_parts(vertices, faces, normals, labels, flawed)
    assert kept_normals is not None
    return kept_vertices, kept_faces, kept_normals, len(flawed)


def _closed_specks(vertices: FloatArray, faces: IntArray, labels: IntArray, suspects: IntArray, cell: float) -> IntArray:
    """Those of the parts ``suspects`` that are closed and whose bounding box fits
    in ``ISLAND_CELLS`` finest cells ``cell``."""
    parts = int(labels.max()) + 1
    chosen = np.isin(labels, suspects)
    corners = faces[chosen].reshape(-1)
    own = np.repeat(labels[chosen], 3)
    low = np.full((parts, 3), np.inf)
    high = np.full((parts, 3), -np.inf)
    np.minimum.at(low, own, vertices[corners])
    np.maximum.at(high, own, vertices[corners])
    small = suspects[np.all(high[suspects] - low[suspects] <= ISLAND_CELLS * cell, axis=1)]
    return np.setdiff1d(small, _open_parts(faces, labels, small))


def speck_vertices(vertices: FloatArray, faces: IntArray, labels: IntArray, cell: float) -> IntArray:
    """The vertices of the closed parts, other than the largest, whose bounding box
    fits in ``ISLAND_CELLS`` finest cells ``cell``: those remove_flawed_islands
    judges by their normals (``labels`` gives each triangle's part)."""
    if len(faces) == 0:
        return np.zeros(0, dtype=np.int64)
    sizes = np.bincount(labels)
    others = np.setdiff1d(np.unique(labels), [int(np.argmax(sizes))])
    specks = _closed_specks(vertices, faces, labels, others, cell) if len(others) else others
    return np.unique(faces[np.isin(labels, specks)])


def _open_parts(faces: IntArray, labels: IntArray, parts: IntArray) -> IntArray:
    """Those of ``parts`` that have an edge not shared by exactly two of their triangles."""
    chosen = np.isin(labels, parts)
    picked = faces[chosen]
    edges = np.sort(np.stack([picked[:, [0, 1]], picked[:, [1, 2]], picked[:, [2, 0]]], axis=1).reshape(-1, 2), axis=1)
    _, inverse, counts = np.unique(edges, axis=0, return_inverse=True, return_counts=True)
    open_faces = (counts[inverse.reshape(-1)] != 2).reshape(-1, 3).any(axis=1)
    return np.unique(labels[chosen][open_faces])


def _without_parts(
    vertices: FloatArray, faces: IntArray, normals: FloatArray | None, labels: IntArray, parts: IntArray
) -> tuple[FloatArray, IntArray, FloatArray | None]:
    kept = faces[~np.isin(labels, parts)]
    used = np.unique(kept)
    renumber = np.full(len(vertices), -1, dtype=np.int64)
    renumber[used] = np.arange(len(used), dtype=np.int64)
    return vertices[used], renumber[kept], None if normals is None else normals[used]
