"""Writing meshes to files: binary PLY natively (float64 vertices by default),
STL through trimesh, OBJ laid out by NumPy.

trimesh is a maintained, widely used mesh library whose only hard dependency is
NumPy; it writes binary PLY and binary STL, reads them back, and offers the
mesh checks (watertightness, volume) that users reach for next.

OBJ is text, and trimesh formats it number by number in Python (about 14 s for
the 4 million triangles of a sphere at max_depth 10). Here the text is laid out
by whole-array NumPy operations instead, in fixed-width columns (OBJ allows any
run of spaces between numbers), with 8 decimals as trimesh writes them.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import trimesh

__all__ = ["FORMATS", "mesh_arrays", "mesh_format", "ply_face_rows", "ply_header", "save_mesh", "to_trimesh"]

#: File extensions understood by :func:`save_mesh`, with what is written.
FORMATS = {
    "ply": "binary PLY",
    "obj": "Wavefront OBJ",
    "stl": "binary STL",
}


def _trimesh() -> Any:
    try:
        import trimesh
    except ImportError as error:
        raise ImportError(
            "writing and converting meshes needs the trimesh package (pip install trimesh)"
        ) from error
    return trimesh


def mesh_arrays(
    vertices: npt.ArrayLike, faces: npt.ArrayLike
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """The mesh as C-contiguous float64 (V, 3) and int64 (F, 3) arrays (no copy
    where they already are), or ValueError naming what is wrong with them."""
    v = np.ascontiguousarray(vertices, dtype=np.float64)
    f = np.ascontiguousarray(faces, dtype=np.int64)
    if v.ndim != 2 or v.shape[1] != 3:
        raise ValueError(f"vertices must have shape (V, 3), got {v.shape}")
    if f.ndim != 2 or f.shape[1] != 3:
        raise ValueError(f"faces must have shape (F, 3), got {f.shape}")
    if f.size and (f.min() < 0 or f.max() >= len(v)):
        raise ValueError(f"faces refer to vertices outside 0..{len(v) - 1}")
    return v, f


def to_trimesh(vertices: npt.ArrayLike, faces: npt.ArrayLike) -> trimesh.Trimesh:
    """A ``trimesh.Trimesh`` of the mesh, vertices and faces kept exactly as given.

    No merging or reordering is done (``process=False``), so face ``j`` and vertex
    ``i`` are the same as in the arrays returned by :func:`voxtrel.extract_mesh`.
    """
    v, f = mesh_arrays(vertices, faces)
    mesh: trimesh.Trimesh = _trimesh().Trimesh(vertices=v, faces=f, process=False)
    return mesh


def mesh_format(path: str | os.PathLike[str]) -> str:
    """The format key of ``path`` taken from its extension; ValueError when unknown."""
    extension = os.path.splitext(os.fspath(path))[1].lower().lstrip(".")
    if extension not in FORMATS:
        known = ", ".join("." + name for name in FORMATS)
        shown = "." + extension if extension else "no extension"
        raise ValueError(f"cannot write '{os.fspath(path)}': {shown} is not one of {known}")
    return extension


# Coordinates up to this size are written in fixed point with 8 decimals; a
# mesh with larger ones (or NaN) is written by trimesh.
_OBJ_FIXED_LIMIT = 1e9


def _write_obj(path: str | os.PathLike[str], vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64]) -> None:
    """The OBJ lines formatted natively (fixed point, 8 decimals; 1-based indices)."""
    from . import _engine

    lines = _engine.format_obj(np.ascontiguousarray(vertices, dtype=np.float64),
                               np.ascontiguousarray(faces, dtype=np.int64))
    with open(path, "wb") as out:
        out.write(b"# written by voxtrel\n")
        out.write(lines)


def _write_ply(path: str | os.PathLike[str], vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64],
               coordinates: str) -> None:
    """Binary little-endian PLY with ``coordinates`` ("float64": PLY's double, or
    "float32": float) vertices and int32 triangle indices. (trimesh writes float32
    only, which moves vertices that are exact to rounding by up to 6e-8 of their size.)"""
    kind = PLY_COORDINATES[coordinates]
    with open(path, "wb") as out:
        out.write(ply_header(len(vertices), len(faces), coordinates))
        out.write(np.ascontiguousarray(vertices, dtype=kind).tobytes())
        out.write(ply_face_rows(faces).tobytes())


#: NumPy type of the vertex coordinates a PLY file is written with.
PLY_COORDINATES = {"float64": "<f8", "float32": "<f4"}


def ply_header(vertex_count: int, face_count: int, coordinates: str = "float64") -> bytes:
    """The header of a binary PLY file of :func:`save_mesh`'s layout (also written
    a tile at a time by :func:`voxtrel.mesh_tiled`)."""
    name = "double" if coordinates == "float64" else "float"
    return (
        "ply\nformat binary_little_endian 1.0\ncomment written by voxtrel\n"
        f"element vertex {vertex_count}\n"
        f"property {name} x\nproperty {name} y\nproperty {name} z\n"
        f"element face {face_count}\nproperty list uchar int vertex_indices\nend_header\n"
    ).encode("ascii")


def ply_face_rows(faces: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
    """Triangles as PLY face records: a uchar 3 and three int32 indices."""
    rows = np.empty(len(faces), dtype=[("count", "u1"), ("index", "<i4", (3,))])
    rows["count"] = 3
    rows["index"] = faces
    return rows


def save_mesh(
    path: str | os.PathLike[str],
    vertices: npt.ArrayLike,
    faces: npt.ArrayLike,
    file_type: str | None = None,
    *,
    coordinates: str = "float64",
) -> str:
    """Write the mesh to ``path`` and return the format written.

    The format comes from ``file_type`` when given, else from the extension of
    ``path``: ``.ply`` (binary PLY), ``.obj`` or ``.stl`` (binary STL). PLY
    vertices are written as ``coordinates``: "float64" (the default: exactly
    the mesh's vertices) or "float32" (smaller files; STL is always float32).
    """
    if coordinates not in ("float64", "float32"):
        raise ValueError(f"coordinates must be 'float64' or 'float32', got {coordinates!r}")
    kind = mesh_format("x." + file_type) if file_type is not None else mesh_format(path)
    mesh = to_trimesh(vertices, faces)  # validates the arrays
    if kind == "ply":
        if len(mesh.faces) and int(np.max(mesh.faces)) > np.iinfo(np.int32).max:
            raise ValueError("a PLY file holds vertex indices of at most 2**31 - 1")
        _write_ply(path, np.asarray(mesh.vertices), np.asarray(mesh.faces), coordinates)
        return kind
    coordinates_size = np.abs(mesh.vertices)
    if kind == "obj" and bool(np.all(coordinates_size < _OBJ_FIXED_LIMIT)):  # False for NaN
        _write_obj(path, np.asarray(mesh.vertices), np.asarray(mesh.faces))
    else:
        mesh.export(os.fspath(path), file_type=kind)
    return kind
