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
        """One short phrase per fault found, e.g. '12 open edges'; empty when watertight."""
        found = []
        if self.triangles == 0:
            found.append("empty mesh")
        for count, what in (
            (self.boundary_edges, "open edges"),
            (self.non_manifold_edges, "edges shared by more than two triangles"),
            (self.non_manifold_vertices, "non-manifold vertices"),
            (self.inconsistent_edges, "edges between triangles of opposite orientation"),
        ):
            if count:
                found.append(f"{count:,} {what}")
        return found


def check_mesh(vertices: npt.ArrayLike, faces: npt.ArrayLike) -> MeshCheck:
    """Count the topological faults of the triangle mesh ``(vertices, faces)``.

    ``vertices`` is (V, 3) and ``faces`` (F, 3) indices into it. Unused vertices
    are ignored. See :class:`MeshCheck` for what is reported.
    """
    v, f = mesh_arrays(vertices, faces)
    return MeshCheck(**_engine.check_mesh(v, f))
