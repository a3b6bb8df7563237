"""Faces that cross other faces: MeshLab's flags beside voxtrel's own checker.

MeshLab's self-intersection test (through pymeshlab) is a fast float filter:
it flags some coplanar neighbours that only lie side by side (seen on the
flat walls of a CSG part's holes), and it misses some pairs that do cross
(seen at the folds of a clipped gyroid). voxtrel.crossings tests every pair of
triangles whose bounding boxes meet, deciding in exact arithmetic wherever
rounding could, so neither can happen there. Pairs that share an edge are
left out by both; pairs that share one vertex are tested by both (they cross
when they also meet away from it: a fan folded over itself).

    from exact_crossings import crossing_faces
    flagged, crossing = crossing_faces(vertices, faces)
"""
from __future__ import annotations

import numpy as np

from voxtrel.crossings import crossing_pairs


def meshlab_flags(vertices: np.ndarray, faces: np.ndarray) -> np.ndarray:
    import pymeshlab

    meshes = pymeshlab.MeshSet()
    meshes.add_mesh(pymeshlab.Mesh(vertex_matrix=vertices, face_matrix=faces.astype(np.int32)))
    meshes.compute_selection_by_self_intersections_per_face()
    return np.flatnonzero(meshes.current_mesh().face_selection_array())


def crossing_faces(vertices: np.ndarray, faces: np.ndarray) -> tuple[int, int]:
    """(faces MeshLab flags, faces that cross another by voxtrel's exact checker)."""
    flagged = meshlab_flags(vertices, faces)
    crossing = np.unique(crossing_pairs(vertices, faces).ravel())
    return len(flagged), len(crossing)
