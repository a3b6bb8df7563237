"""voxtrel: triangle meshes of implicit fields, by Dual Contouring on an octree.

A field is any callable that takes a float64 array of shape (N, 3) and returns
``(values, gradients)``: a C-contiguous float64 array of N values and either a
float64 array of shape (N, 3) or ``None`` (the mesher then estimates gradients by
central differences). A point is inside when its value is below ``iso_value``.
The mesher always evaluates whole batches, so a NumPy (or PyTorch, JAX ...)
field pays the Python call cost a few dozen times per mesh, not once per point.

Meshing::

    import voxtrel
    from voxtrel import fields

    vertices, faces = voxtrel.extract_mesh(fields.torus(1.0, 0.3), (-1.5,) * 3, (1.5,) * 3)
    voxtrel.save_mesh("torus.ply", vertices, faces)

The native functions, re-exported unchanged from the ``_voxtrel`` extension:

``extract_mesh(eval_fn, bbox_min, bbox_max, min_depth=3, max_depth=7, angle_threshold_deg=30.0, iso_value=0.0, adaptive=False)``
    Mesh the level set ``iso_value`` inside the cube around the box (its edge is
    the box's largest extent). Returns ``(vertices, faces)``: float64 (V, 3) and
    int64 (F, 3); each triangle runs counter-clockwise seen from outside. Only the
    largest connected part of the surface is returned. ``adaptive=True``
    balances the octree and meshes coarse cells away from detail, which gives
    fewer triangles but can leave small gaps where cell sizes change.
``build_octree_uniform(eval_fn, bbox_min, bbox_max, depth, iso_value=0.0)``
``build_octree_adaptive(eval_fn, bbox_min, bbox_max, min_depth, max_depth, iso_value=0.0)``
    Build the octree only and return ``(surface_leaves, interior_nodes,
    empty_leaves, full_leaves, max_surface_depth, evaluations)``.
``test_batch_eval(eval_fn, points)``
    Call the field once through the native bridge; returns ``(values as a list,
    whether gradients were returned, number of values)``.
``test_fd_gradients(eval_fn, points, step=1e-5)``
    The central-difference gradients the mesher would use, one [gx, gy, gz] list
    per point.

Python helpers:

- :mod:`voxtrel.fields`: ready shapes with analytic gradients and CSG operations;
  ``fields.grid(array, spacing=...)`` makes a field of a sampled volume.
- :func:`mesh_tiled`: the same mesh, a tile of the lattice per task on a Dask
  cluster (``pip install 'voxtrel[distributed]'``), optionally streamed to a PLY file.
- :func:`chunked`: evaluate a field in bounded chunks (for memory-hungry fields).
- :func:`save_mesh`, :func:`to_trimesh`: write PLY/OBJ/STL, convert to trimesh.
- The ``voxtrel`` command (also ``python -m voxtrel``): mesh from the shell.
"""

from _voxtrel import (
    build_octree_adaptive,
    build_octree_uniform,
    extract_mesh,
    test_batch_eval,
    test_fd_gradients,
)

try:
    from ._version import __version__  # type: ignore[import-not-found, unused-ignore]  # written by the build
except ImportError:  # a source tree on sys.path, not built
    from importlib.metadata import PackageNotFoundError, version as _dist_version

    try:
        __version__ = _dist_version("voxtrel")
    except PackageNotFoundError:
        __version__ = "unknown"

from . import fields
from .chunking import chunked
from .export import save_mesh, to_trimesh
from .check import MeshCheck, check_mesh
from .meshing import Cancelled, InternalFailure, Mesh, mesh
from .tiled import mesh_tiled

__all__ = [
    "__version__",
    "Cancelled",
    "InternalFailure",
    "Mesh",
    "mesh",
    "mesh_tiled",
    "build_octree_adaptive",
    "build_octree_uniform",
    "chunked",
    "extract_mesh",
    "fields",
    "save_mesh",
    "test_batch_eval",
    "test_fd_gradients",
    "to_trimesh",
    "MeshCheck",
    "check_mesh",
]

