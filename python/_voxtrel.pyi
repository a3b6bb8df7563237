# Type stubs for the native extension module _voxtrel.
#
# Every parameter is positional-or-keyword. The field may be any callable taking a
# float64 (N, 3) array; it must return an object whose items 0 and 1 are a 1-D
# contiguous float64 array of values and either None or a 2-D float64 array of
# gradients (a tuple is the normal form).

from collections.abc import Callable, Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = [
    "extract_mesh",
    "build_octree_uniform",
    "build_octree_adaptive",
    "test_batch_eval",
    "test_fd_gradients",
]

_Float: TypeAlias = SupportsFloat | SupportsIndex
_Triple: TypeAlias = Sequence[_Float] | npt.NDArray[Any]
_Points: TypeAlias = Sequence[_Triple] | npt.NDArray[Any]
_Flag: TypeAlias = bool | np.bool_
_FieldResult: TypeAlias = (
    tuple[npt.NDArray[np.float64], npt.NDArray[np.float64] | None]
    | Sequence[npt.NDArray[np.float64] | None]
)
_Field: TypeAlias = Callable[[npt.NDArray[np.float64]], _FieldResult]
# surface_leaves, interior_nodes, empty_leaves, full_leaves, max_surface_depth, evaluations
_Stats: TypeAlias = tuple[int, int, int, int, int, int]

def extract_mesh(
    eval_fn: _Field,
    bbox_min: _Triple,
    bbox_max: _Triple,
    min_depth: SupportsIndex = 3,
    max_depth: SupportsIndex = 7,
    angle_threshold_deg: _Float = 30.0,
    iso_value: _Float = 0.0,
    adaptive: _Flag = False,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
    """Isosurface extraction entry point.

    Builds an adaptive octree, runs Dual Contouring, and returns a triangle mesh."""

def build_octree_uniform(
    eval_fn: _Field,
    bbox_min: _Triple,
    bbox_max: _Triple,
    depth: SupportsIndex,
    iso_value: _Float = 0.0,
) -> _Stats:
    """Build a uniform octree and return statistics."""

def build_octree_adaptive(
    eval_fn: _Field,
    bbox_min: _Triple,
    bbox_max: _Triple,
    min_depth: SupportsIndex,
    max_depth: SupportsIndex,
    iso_value: _Float = 0.0,
) -> _Stats:
    """Build an adaptive octree and return statistics."""

def test_batch_eval(eval_fn: _Field, points: _Points) -> tuple[list[float], bool, int]:
    """Test function to verify the batch evaluation bridge works."""

def test_fd_gradients(
    eval_fn: _Field, points: _Points, step: _Float = 1e-5
) -> list[list[float]]:
    """Test function for finite-difference gradient estimation."""
