"""Checks of a triangle mesh's topology: open and overused edges, pinched
vertices, orientation, Euler characteristic and connected parts.

The counting runs natively (bucketing the edges by vertex, a union-find per
vertex fan and one over the vertices), so a mesh of millions of triangles takes
a fraction of a second.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from . import _engine
from .export import mesh_arrays

__all__ = ["MeshCheck", "check_mesh"]



@dataclass(frozen=True)
class MeshCheck:
    """What :func:`check_mesh` found. Counts only; no mesh data is kept."""

    #: Vertices used by at least one triangle.
    vertices: int
    #: Distinct undirected edges.
    edges: int
    triangles: int
    #: Edges used by exactly one triangle.
    boundary_edges: int
    #: Edges used by three or more triangles.
    non_manifold_edges: int
    #: Vertices whose triangles form more than one fan (two surfaces touching at a
    #: point), or that lie on a non-manifold edge.
    non_manifold_vertices: int
    #: Edges used twice in the same direction: neighbouring triangles with
    #: opposite orientations. Edges used by more than two triangles are not counted.
    inconsistent_edges: int
    #: Triangles with two equal corner indices or a zero-area (collinear) shape.
    degenerate_triangles: int
    #: Parts connected through shared vertices.
    parts: int
    #: Triangles that face against the normals given to :func:`check_mesh` (the
    #: field's gradients at their corners): wound the wrong way round for where
    #: the surface faces. None when no normals were given.
    facing_against: int | None = None

    @property
    def euler_characteristic(self) -> int:
        """V - E + F over the vertices that the triangles use (2 for a sphere, 0 for a torus)."""
        return self.vertices - self.edges + self.triangles

    @property
    def is_manifold(self) -> bool:
        """Every edge used by one or two triangles, every vertex a single fan (boundaries allowed)."""
        return self.non_manifold_edges == 0 and self.non_manifold_vertices == 0

    @property
    def is_oriented(self) -> bool:
        """Neighbouring triangles all run the same way round."""
        return self.inconsistent_edges == 0

    @property
    def is_watertight(self) -> bool:
        """Closed (no boundary), manifold and consistently oriented, and not empty."""
        return (
            self.triangles > 0 and self.boundary_edges == 0 and self.is_manifold and self.is_oriented
        )

    def problems(self) -> list[str]:
        """One short phrase per fault found, e.g. '12 open edges'; empty for a closed,
        manifold, oriented mesh without zero-area or inverted triangles. (Zero-area
        and inverted triangles do not make a mesh less watertight.)"""
        found = []
        if self.triangles == 0:
            found.append("empty mesh")
        for count, what in (
            (self.boundary_edges, "open edges"),
            (self.non_manifold_edges, "edges shared by more than two triangles"),
            (self.non_manifold_vertices, "non-manifold vertices"),
            (self.inconsistent_edges, "edges between triangles of opposite orientation"),
            (self.degenerate_triangles, "zero-area triangles"),
            (self.facing_against or 0, "triangles facing against the field"),
        ):
            if count:
                found.append(f"{count:,} {what}")
        return found


def check_mesh(
    vertices: npt.ArrayLike, faces: npt.ArrayLike, normals: npt.ArrayLike | None = None
) -> MeshCheck:
    """Count the topological faults of the triangle mesh ``(vertices, faces)``.

    ``vertices`` is (V, 3) and ``faces`` (F, 3) indices into it. Unused vertices
    are ignored. With ``normals`` (V, 3), the outward directions at the vertices
    (such as the field's gradients that :func:`voxtrel.mesh` returns), triangles
    whose own normal points against the sum of their corners' normals are
    counted as facing against them. See :class:`MeshCheck` for what is reported.
    """
    v, f = mesh_arrays(vertices, faces)
    found = _engine.check_mesh(v, f)
    if normals is not None:
        n = np.asarray(normals, dtype=np.float64)
        if n.shape != v.shape:
            raise ValueError(f"normals must have the shape of vertices {v.shape}, got {n.shape}")
        found["facing_against"] = _facing_against(v, f, n)
    return MeshCheck(**found)


def _facing_against(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
                    normals: npt.NDArray[np.float64]) -> int:
    count = 0
    for start in range(0, len(faces), 1 << 20):
        block = faces[start : start + (1 << 20)]
        a, b, c = vertices[block[:, 0]], vertices[block[:, 1]], vertices[block[:, 2]]
        own = np.cross(b - a, c - a)
        expected = normals[block[:, 0]] + normals[block[:, 1]] + normals[block[:, 2]]
        count += int(np.count_nonzero(np.einsum("ij,ij->i", own, expected) < 0.0))
    return count
