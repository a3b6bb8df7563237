"""Sampled volumes as fields: interpolation of a 3-D array, and loading one from a file.

:func:`voxtrel.fields.grid` is the public way to make a :class:`GridField`;
:func:`load_volume` reads ``.npy`` files (memory-mapped) and NIfTI files
(``.nii``, ``.nii.gz``, when nibabel is installed).

Axis order follows scikit-image's ``marching_cubes(volume, level, spacing)``:
array index ``(i, j, k)`` is the point
``origin + (i * spacing[0], j * spacing[1], k * spacing[2])``, so axis 0 of the
array is x, axis 1 is y and axis 2 is z.
"""

from __future__ import annotations

import importlib
import math
import os
from collections.abc import Sequence
from typing import Any, SupportsFloat

import numpy as np
import numpy.typing as npt

from . import _engine
from .fields import Field, FieldResult, FloatArray

__all__ = ["GridField", "INTERPOLATIONS", "load_volume", "VOLUME_SUFFIXES"]

#: Interpolations :class:`GridField` offers.
INTERPOLATIONS = ("linear", "cubic")
#: File name endings :func:`load_volume` reads.
VOLUME_SUFFIXES = (".npy", ".nii", ".nii.gz")

class GridField(Field):
    """A 3-D array of samples interpolated into a field; made by :func:`voxtrel.fields.grid`."""

    def __init__(
        self,
        values: npt.ArrayLike,
        spacing: SupportsFloat | Sequence[SupportsFloat] = 1.0,
        origin: Sequence[SupportsFloat] | npt.NDArray[Any] = (0.0, 0.0, 0.0),
        interpolation: str = "linear",
        outside: SupportsFloat | None = None,
    ) -> None:
        array = np.asanyarray(values)
        if isinstance(array, np.ma.MaskedArray) or not isinstance(array, np.ndarray):
            raise TypeError("values must be a plain NumPy array (masked arrays are not supported)")
        if array.dtype.kind not in "biuf":
            raise TypeError(
                f"values must hold booleans, integers or floats, got dtype {array.dtype}"
            )
        if array.ndim != 3:
            raise ValueError(f"values must be a 3-D array, got {array.ndim} dimension(s) of shape {array.shape}")
        if min(array.shape) < 2:
            raise ValueError(f"values needs at least 2 samples along every axis, got shape {array.shape}")
        if interpolation not in INTERPOLATIONS:
            raise ValueError(
                f"interpolation must be one of {', '.join(map(repr, INTERPOLATIONS))}, got {interpolation!r}"
            )
        if np.ndim(spacing) == 0:  # type: ignore[arg-type]
            one: Any = spacing
            steps = _floats((one, one, one), "spacing")
        else:
            steps = _floats(spacing, "spacing")  # type: ignore[arg-type]
        if not all(s > 0.0 for s in steps):
            raise ValueError(f"spacing must be positive and finite, got {steps}")
        corner = _floats(origin, "origin")
        if outside is not None:
            outside = float(outside)
            if not math.isfinite(outside):
                raise ValueError(f"outside must be a finite number or None, got {outside}")
        # The samples are read where they lie, in their own dtype, whatever the
        # layout (C or Fortran order, views, memory maps): a uint16 scan is never
        # copied to float64. Only byte-swapped or unaligned data is copied once,
        # in its own dtype.
        if array.dtype == np.bool_:
            array = array.view(np.uint8)
        if not array.dtype.isnative:
            array = array.astype(array.dtype.newbyteorder("="))
        if not array.flags.aligned:
            array = array.copy()
        self._array = array
        self.shape: tuple[int, int, int] = (array.shape[0], array.shape[1], array.shape[2])
        self.spacing: tuple[float, float, float] = steps
        self.origin: tuple[float, float, float] = corner
        self.interpolation = interpolation
        self.outside: float | None = outside

    @property
    def values(self) -> npt.NDArray[Any]:
        """The samples, as given (booleans are read as 0 and 1)."""
        return self._array

    @property
    def bounds(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]:
        """``(bbox_min, bbox_max)`` of the region to mesh for the whole volume.

        Without ``outside`` these are the first and last sample positions. With
        ``outside``, the box grows by one spacing, the width of the blend into the
        outside value, so surfaces cut by the array's edge close inside it.
        """
        reach = 0 if self.outside is None else 1
        low = tuple(o - reach * s for o, s in zip(self.origin, self.spacing))
        high = tuple(o + (n - 1 + reach) * s for o, n, s in zip(self.origin, self.shape, self.spacing))
        return (low[0], low[1], low[2]), (high[0], high[1], high[2])

    def voxel_depth(self) -> int:
        """The smallest ``max_depth`` whose finest cells, over :attr:`bounds`, are no larger than a voxel."""
        low, high = self.bounds
        extent = max(b - a for a, b in zip(low, high))
        return max(0, math.ceil(math.log2(extent / min(self.spacing)) - 1e-9))

    def evaluate(self, points: FloatArray) -> FieldResult:
        points = np.ascontiguousarray(points, dtype=np.float64)
        count = len(points)
        values = np.empty(count, dtype=np.float64)
        gradients = np.empty((count, 3), dtype=np.float64)
        # Natively, on the worker pool: one pass over the points, the samples
        # of each gathered and weighted where it is.
        _engine.sample_grid(self._array, points, self.origin, self.spacing, self.interpolation == "cubic",
                            values, gradients)
        if self.outside is not None:
            u = (points - np.asarray(self.origin)) / np.asarray(self.spacing)
            self._blend_outside(u, values, gradients)
        return values, gradients

    def _blend_outside(self, u: FloatArray, values: FloatArray, gradients: FloatArray) -> None:
        """Blend the clamped values into ``outside`` over one spacing beyond the box.

        The weight kept is a product over the axes of 1 - smoothstep(distance
        beyond the face, in spacings), so value and blend are continuous with
        continuous slopes at the faces. (Padding the array with the outside
        value instead would make the cubic ring near the edge.)
        """
        assert self.outside is not None
        rows = np.flatnonzero(((u < 0.0) | (u > np.asarray(self.shape) - 1)).any(axis=1))
        if len(rows) == 0:
            return
        u = u[rows]
        keep = np.ones((len(u), 3))
        dkeep = np.zeros((len(u), 3))
        for axis in range(3):
            ua = u[:, axis]
            below = np.clip(-ua, 0.0, 1.0)
            above = np.clip(ua - (self.shape[axis] - 1), 0.0, 1.0)
            d = below + above  # at most one of them is nonzero
            direction = np.sign(above - below)
            keep[:, axis] = 1.0 - d * d * (3.0 - 2.0 * d)
            dkeep[:, axis] = -6.0 * d * (1.0 - d) * direction / self.spacing[axis]
        kept = keep.prod(axis=1)
        offset = values[rows] - self.outside
        for axis in range(3):
            others = keep[:, (axis + 1) % 3] * keep[:, (axis + 2) % 3]
            gradients[rows, axis] = kept * gradients[rows, axis] + offset * dkeep[:, axis] * others
        values[rows] = self.outside + kept * offset

    def __repr__(self) -> str:
        outside = "" if self.outside is None else f", outside={self.outside}"
        return (
            f"grid(<{self._array.dtype} array of shape {self.shape}>, spacing={self.spacing}, "
            f"origin={self.origin}, interpolation={self.interpolation!r}{outside})"
        )


def _floats(value: Sequence[SupportsFloat] | npt.NDArray[Any], name: str) -> tuple[float, float, float]:
    try:
        items = [float(v) for v in value]
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number or 3 numbers, got {value!r}") from None
    if len(items) != 3:
        raise ValueError(f"{name} must have 3 components, got {len(items)}")
    if not all(math.isfinite(v) for v in items):
        raise ValueError(f"{name} must be finite, got {tuple(items)}")
    return (items[0], items[1], items[2])


def load_volume(
    path: str | os.PathLike[str],
    *,
    interpolation: str = "linear",
    outside: SupportsFloat | None = None,
) -> GridField:
    """A :class:`GridField` of the volume in ``path``.

    ``.npy``: the array is memory-mapped, not read whole; spacing 1, origin 0.
    ``.nii`` / ``.nii.gz`` (needs nibabel): the data in its stored dtype (scaled to
    float when the header has a scale factor), the spacing from the header's voxel
    sizes, origin 0; the affine's rotation and offset are not applied, so the
    mesh is in millimetres along the array's own axes. Trailing axes of length 1
    are dropped; other 4-D data is refused.
    """
    name = os.fspath(path)
    lower = name.lower()
    if not os.path.isfile(name):
        raise FileNotFoundError(f"no such file: {name}")
    spacing: tuple[float, ...] = (1.0, 1.0, 1.0)
    if lower.endswith(".npy"):
        data = np.load(name, mmap_mode="r", allow_pickle=False)
    elif lower.endswith((".nii", ".nii.gz")):
        try:
            nibabel: Any = importlib.import_module("nibabel")  # optional: typed loosely
        except ImportError:
            raise ImportError(f"reading {name} needs nibabel (pip install nibabel)") from None
        image: Any = nibabel.load(name)
        data = np.asanyarray(image.dataobj)
        while data.ndim > 3 and data.shape[-1] == 1:
            data = data[..., 0]
        spacing = tuple(float(z) for z in image.header.get_zooms()[:3])
    else:
        raise ValueError(f"{name}: a volume must be a {', '.join(VOLUME_SUFFIXES)} file")
    return GridField(data, spacing=spacing, interpolation=interpolation, outside=outside)
