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

__all__ = ["GridField", "INSIDES", "INTERPOLATIONS", "load_volume", "VOLUME_SUFFIXES"]

#: Interpolations :class:`GridField` offers.
INTERPOLATIONS = ("linear", "cubic")
#: Where a volume's object lies relative to the level: "above" (bright objects
#: in scans) or "below" (sampled signed distances).
INSIDES = ("above", "below")
#: Edge, in voxels, of the blocks over which :meth:`GridField.value_ranges` bounds the values.
RANGE_BLOCK = 4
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
        inside: str = "above",
    ) -> None:
        if inside not in INSIDES:
            raise ValueError(f"inside must be 'above' or 'below', got {inside!r}")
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
        self.inside: str = inside
        self._lipschitz: float | None | bool = False  # False: not computed yet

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

    @property
    def lipschitz(self) -> float | None:  # type: ignore[override]
        """A bound on how fast the interpolated field changes per unit of length.

        Computed from the data on first use (one pass over the array, a slab at
        a time): the largest difference between neighbouring samples along
        each axis, divided by the spacing, bounds the slope along that axis for
        the linear interpolant; the cubic one can exceed it by at most 3.125
        times; the blend into ``outside`` adds its own slope. None when the
        data holds NaN or infinities.
        """
        summary = self._summary()
        return None if summary is None else summary[0]

    def value_ranges(self) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], tuple[float, float, float],
                                    tuple[float, float, float], float, float] | None:
        """Bounds of the field's values by region: ``(lows, highs, origin, block, beyond_low, beyond_high)``.

        The array's box is cut into blocks of ``RANGE_BLOCK`` voxels a side from
        ``origin``, of world size ``block``; over block (x, y, z) the field's
        values lie within ``[lows[z, y, x], highs[z, y, x]]`` (the samples of the
        block, one around it for the cubic interpolant, whose overshoot is
        allowed for), and everywhere within ``[beyond_low, beyond_high]``.
        :func:`voxtrel.mesh` refines a cell only where these ranges and the
        Lipschitz bound cannot rule the surface out, so a noisy scan costs
        points near its surfaces only. None when a sample is not finite.
        """
        summary = self._summary()
        return None if summary is None else summary[1]

    def _summary(self) -> Any:
        if self._lipschitz is False:
            self._lipschitz = self._measure()
        return self._lipschitz

    def _measure(self) -> Any:
        cubic = self.interpolation == "cubic"
        found = _block_ranges(self._array, RANGE_BLOCK, 1 if cubic else 0)
        if found is None:
            return None
        lows, highs, slopes = found
        low, high = float(lows.min()), float(highs.max())
        bound = math.sqrt(sum((d / s) ** 2 for d, s in zip(slopes, self.spacing)))
        if cubic:
            # The derivative of a Catmull-Rom segment is at most twice the largest
            # neighbouring difference, and its weights across the other two axes
            # sum to at most 1.25 in absolute value each; the same weights let a
            # value leave its samples' range by 1.25³ times their half spread.
            bound *= 2.0 * 1.25 * 1.25
            middle, half = (lows + highs) / 2.0, (highs - lows) / 2.0
            lows, highs = middle - 1.953125 * half, middle + 1.953125 * half
        beyond_low, beyond_high = float(lows.min()), float(highs.max())
        if self.outside is not None:
            # Beyond the array the value is outside + w * (v - outside) with a
            # smoothstep weight w whose slope is at most 1.5 per spacing.
            reach = max(abs(high - self.outside), abs(low - self.outside))
            bound += reach * 1.5 * math.sqrt(sum(1.0 / (s * s) for s in self.spacing))
            beyond_low, beyond_high = min(beyond_low, self.outside), max(beyond_high, self.outside)
        # A relative hair covers the rounding of the sums above.
        bound = max(bound * (1.0 + 1e-6), 1e-300)
        block = (RANGE_BLOCK * self.spacing[0], RANGE_BLOCK * self.spacing[1], RANGE_BLOCK * self.spacing[2])
        ranges = (
            np.ascontiguousarray(lows.transpose(2, 1, 0)),
            np.ascontiguousarray(highs.transpose(2, 1, 0)),
            self.origin,
            block,
            beyond_low,
            beyond_high,
        )
        return bound, ranges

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
        inside = "" if self.inside == "above" else f", inside={self.inside!r}"
        return (
            f"grid(<{self._array.dtype} array of shape {self.shape}>, spacing={self.spacing}, "
            f"origin={self.origin}, interpolation={self.interpolation!r}{outside}{inside})"
        )


def _windows(values: npt.NDArray[Any], block: int, reach: int, counts: tuple[int, int], largest: bool) -> Any:
    """Per block of ``block`` x ``block`` entries of a 2-D array, the largest (or
    smallest) entry from ``reach`` before the block to ``block + reach`` after its
    start (its samples, the one after, and ``reach`` more around)."""
    pick = np.maximum if largest else np.minimum
    grown = values
    for axis in range(2):
        size = grown.shape[axis]
        result = grown.copy()
        for shift in range(-reach, reach + 2):
            if shift == 0 or abs(shift) >= size:
                continue
            target = [slice(None)] * 2
            source = [slice(None)] * 2
            if shift > 0:
                target[axis], source[axis] = slice(0, size - shift), slice(shift, size)
            else:
                target[axis], source[axis] = slice(-shift, size), slice(0, size + shift)
            pick(result[tuple(target)], grown[tuple(source)], out=result[tuple(target)])
        grown = result
    fill = -np.inf if largest else np.inf
    padded = np.full((counts[0] * block, counts[1] * block), fill)
    rows, columns = min(grown.shape[0], counts[0] * block), min(grown.shape[1], counts[1] * block)
    padded[:rows, :columns] = grown[:rows, :columns]
    blocks = padded.reshape(counts[0], block, counts[1], block)
    return blocks.max(axis=(1, 3)) if largest else blocks.min(axis=(1, 3))


def _block_ranges(
    array: npt.NDArray[Any], block: int, reach: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], list[float]] | None:
    """Per block of ``block`` voxels a side (in array axis order), the smallest
    and largest sample of the block's samples and ``reach`` more around them;
    and the largest |difference| of neighbouring samples along each axis.
    None when a sample is not finite. Reads the array a slab of blocks at a
    time along axis 0, integers widened so that no difference wraps."""
    wide = np.int64 if array.dtype.kind in "biu" else np.float64
    n = array.shape
    counts = [max(1, -(-(size - 1) // block)) for size in n]
    lows = np.empty(counts, dtype=np.float64)
    highs = np.empty(counts, dtype=np.float64)
    slopes = [0.0, 0.0, 0.0]
    for b in range(counts[0]):
        first = max(0, b * block - reach)
        slab = np.asarray(array[first : min(n[0], (b + 1) * block + 1 + reach)], dtype=wide)
        if wide is np.float64 and not np.isfinite(slab).all():
            return None
        lows[b] = _windows(slab.min(axis=0).astype(np.float64), block, reach, (counts[1], counts[2]), False)
        highs[b] = _windows(slab.max(axis=0).astype(np.float64), block, reach, (counts[1], counts[2]), True)
        for axis in range(3):
            if slab.shape[axis] > 1:
                slopes[axis] = max(slopes[axis], float(np.abs(np.diff(slab, axis=axis)).max()))
    return lows, highs, slopes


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
    inside: str = "above",
) -> GridField:
    """A :class:`GridField` of the volume in ``path``.

    ``.npy``: the array is memory-mapped, not read whole; spacing 1, origin 0.
    ``.nii`` / ``.nii.gz`` (needs nibabel): the data in its stored dtype (scaled to
    float when the header has a scale factor), the spacing from the header's voxel
    sizes, origin 0; the affine's rotation and offset are not applied, so the
    mesh is in millimetres along the array's own axes. Trailing axes of length 1
    are dropped; other 4-D data is refused. ``inside`` as for :func:`voxtrel.fields.grid`.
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
    return GridField(data, spacing=spacing, interpolation=interpolation, outside=outside, inside=inside)
