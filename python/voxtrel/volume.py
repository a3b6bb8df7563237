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

import math
import os
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Sequence
from typing import Any, SupportsFloat

import numpy as np
import numpy.typing as npt

from .fields import Field, FieldResult, FloatArray

__all__ = ["GridField", "INTERPOLATIONS", "load_volume", "VOLUME_SUFFIXES"]

#: Interpolations :class:`GridField` offers.
INTERPOLATIONS = ("linear", "cubic")
#: File name endings :func:`load_volume` reads.
VOLUME_SUFFIXES = (".npy", ".nii", ".nii.gz")

# Points per chunk: bounds the temporaries (a cubic chunk gathers 64 samples a
# point: 64 x 32768 x 8 bytes = 16 MiB per temporary).
_CHUNK = {"linear": 1 << 17, "cubic": 1 << 15}


def _catmull_rom(t: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Weights (4, n) of the samples at offsets -1, 0, 1, 2 and their derivatives in t."""
    t2 = t * t
    t3 = t2 * t
    weights = np.empty((4, len(t)))
    weights[0] = 0.5 * (-t3 + 2.0 * t2 - t)
    weights[1] = 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0)
    weights[2] = 0.5 * (-3.0 * t3 + 4.0 * t2 + t)
    weights[3] = 0.5 * (t3 - t2)
    slopes = np.empty((4, len(t)))
    slopes[0] = 0.5 * (-3.0 * t2 + 4.0 * t - 1.0)
    slopes[1] = 0.5 * (9.0 * t2 - 10.0 * t)
    slopes[2] = 0.5 * (-9.0 * t2 + 8.0 * t + 1.0)
    slopes[3] = 0.5 * (3.0 * t2 - 2.0 * t)
    return weights, slopes


def _linear(t: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Weights (2, n) of the samples at offsets 0 and 1 and their derivatives in t."""
    weights = np.empty((2, len(t)))
    weights[0] = 1.0 - t
    weights[1] = t
    slopes = np.empty((2, len(t)))
    slopes[0] = -1.0
    slopes[1] = 1.0
    return weights, slopes


def _contract(samples: FloatArray, weights: FloatArray) -> FloatArray:
    """Sum over the second-to-last axis of ``samples`` (..., taps, n) weighted by rows (taps, n)."""
    total: FloatArray = samples[..., 0, :] * weights[0]
    for tap in range(1, len(weights)):
        total += samples[..., tap, :] * weights[tap]
    return total


def _workers() -> int:
    """Threads for one evaluation: the CPUs this process may run on, at most 8."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        cpus = os.cpu_count() or 1
    return max(1, min(cpus, 8))


def _fold(
    weights: FloatArray, slopes: FloatArray, rows: npt.NDArray[np.bool_], ghost: int, near: int, far: int
) -> None:
    """Move the weight of tap ``ghost`` onto taps ``near`` (x2) and ``far`` (x-1) in ``rows``."""
    if not rows.any():
        return
    for table in (weights, slopes):
        moved = np.where(rows, table[ghost], 0.0)
        table[near] += 2.0 * moved
        table[far] -= moved
        table[ghost] -= moved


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
        # Samples are gathered from a flat view in the array's own dtype and
        # converted after gathering, so a uint16 scan is never copied to float64.
        # C- and Fortran-ordered arrays (NIfTI data is usually Fortran-ordered)
        # are used in place; other layouts are copied once in their own dtype.
        if array.dtype == np.bool_:
            array = array.view(np.uint8)
        if not (array.flags.c_contiguous or array.flags.f_contiguous):
            array = np.ascontiguousarray(array)
        self._flat = array.reshape(-1, order="F" if not array.flags.c_contiguous else "C")
        self._strides = np.array([s // array.itemsize for s in array.strides], dtype=np.int64)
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
        count = len(points)
        values = np.empty(count, dtype=np.float64)
        gradients = np.empty((count, 3), dtype=np.float64)
        step = _CHUNK[self.interpolation]
        chunks = [(start, min(start + step, count)) for start in range(0, count, step)]

        def run(bounds: tuple[int, int]) -> None:
            start, stop = bounds
            self._evaluate_chunk(points[start:stop], values[start:stop], gradients[start:stop])

        workers = min(_workers(), len(chunks))
        if workers <= 1:
            for chunk in chunks:
                run(chunk)
        else:
            # NumPy releases the interpreter lock in gathers and arithmetic, so
            # chunks on a few threads run in parallel; each writes its own rows.
            with ThreadPoolExecutor(workers) as pool:
                for _ in pool.map(run, chunks):
                    pass
        return values, gradients

    def _evaluate_chunk(self, points: FloatArray, values: FloatArray, gradients: FloatArray) -> None:
        cubic = self.interpolation == "cubic"
        taps = 4 if cubic else 2
        first = -1 if cubic else 0
        n = len(points)
        # Continuous index coordinates; NaN points are evaluated at index 0 and
        # reported as NaN (outside, for the mesher) at the end.
        u = (points - np.asarray(self.origin)) / np.asarray(self.spacing)
        bad = np.isnan(u).any(axis=1)
        if bad.any():
            u[bad] = 0.0
        weights: list[FloatArray] = []
        slopes: list[FloatArray] = []
        indices: list[npt.NDArray[np.int64]] = []
        for axis in range(3):
            size = self.shape[axis]
            # Clamped to the edge: constant beyond it, so no slope there.
            ua = u[:, axis]
            inside = (ua >= 0.0) & (ua <= size - 1)
            ua = np.clip(ua, 0.0, size - 1)
            base = np.minimum(np.floor(ua), size - 2)
            t = ua - base
            w, dw = _catmull_rom(t) if cubic else _linear(t)
            if cubic:
                # Ghost samples beyond the edge extrapolate linearly
                # (f[-1] = 2 f[0] - f[1]), so linear data stays exact up to the
                # edge; their weights fold onto the two nearest samples.
                _fold(w, dw, base == 0, ghost=0, near=1, far=2)
                _fold(w, dw, base == size - 2, ghost=3, near=2, far=1)
            dw *= inside
            index = base.astype(np.int64) + np.arange(first, first + taps)[:, None]
            np.clip(index, 0, size - 1, out=index)
            weights.append(w)
            slopes.append(dw / self.spacing[axis])
            indices.append(index * self._strides[axis])
        ix, iy, iz = indices
        # Tap-major layout (x tap, y tap, z tap, point): every step below works
        # on whole contiguous rows.
        flat = ix[:, None, None, :] + (iy[:, None, :] + iz[None, :, :])[None]
        samples = self._flat.take(flat).astype(np.float64, copy=False)
        wx, wy, wz = weights
        dx, dy, dz = slopes
        # Contract z, then y, then x, keeping what each derivative needs.
        along_z = _contract(samples, wz)  # (x, y, n)
        slope_z = _contract(samples, dz)
        along_yz = _contract(along_z, wy)  # (x, n)
        slope_y = _contract(along_z, dy)
        slope_z = _contract(slope_z, wy)
        values[:] = _contract(along_yz, wx)
        gradients[:, 0] = _contract(along_yz, dx)
        gradients[:, 1] = _contract(slope_y, wx)
        gradients[:, 2] = _contract(slope_z, wx)
        if self.outside is not None:
            self._blend_outside(u, values, gradients)
        if bad.any():
            values[bad] = np.nan
            gradients[bad] = np.nan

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
            import nibabel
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
