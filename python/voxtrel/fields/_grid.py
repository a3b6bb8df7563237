"""Sampled volumes as fields: interpolation of a 3-D array (:func:`grid`).

Axis order follows scikit-image's ``marching_cubes(volume, level, spacing)``:
array index ``(i, j, k)`` is the point
``origin + (i * spacing[0], j * spacing[1], k * spacing[2])``, so axis 0 of the
array is x, axis 1 is y and axis 2 is z.
"""

from __future__ import annotations

import math
import mmap
import os
from collections.abc import Sequence
from typing import Any, SupportsFloat

import numpy as np
import numpy.typing as npt

from .. import _engine
from ._shapes import Field, FieldResult, FloatArray, Vec3Like

__all__ = ["GridField", "INSIDES", "INTERPOLATIONS", "RANGE_BLOCK", "grid"]

#: Interpolations :class:`GridField` offers.
INTERPOLATIONS = ("linear", "cubic")
#: Where a volume's object lies relative to the level: "above" (bright objects
#: in scans) or "below" (sampled signed distances).
INSIDES = ("above", "below")
#: Edge, in voxels, of the blocks over which :meth:`GridField.value_ranges` bounds the values.
RANGE_BLOCK = 4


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
        source = values if _is_chunked(values) else None
        array: Any = source if source is not None else np.asanyarray(values)
        if source is None and (isinstance(array, np.ma.MaskedArray) or not isinstance(array, np.ndarray)):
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
        # A zarr or dask array is not read here: each process reads the bricks
        # its points need (see _BlockCache), so a task meshing one tile of a
        # volume larger than its memory reads that tile and its halo only.
        self._source: Any = source
        self._cache: _BlockCache | None = None
        if source is None:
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
        """The samples, as given (booleans are read as 0 and 1; a zarr or dask array as itself)."""
        samples: npt.NDArray[Any] = self._array
        return samples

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

    def __getstate__(self) -> dict[str, Any]:
        # A memory map travels as its file name and layout and is mapped again
        # where it is unpickled (pickling the array itself would copy the whole
        # volume into every message); a chunked source travels as itself (zarr
        # and dask arrays pickle as references to their store), without the
        # blocks this process has read. The Lipschitz summary goes along, so a
        # worker does not read the whole volume again to find it.
        state = self.__dict__.copy()
        state["_cache"] = None
        if self._source is not None:
            state["_array"] = None
        else:
            where = _memmap_location(self._array)
            if where is not None:
                state["_array"] = _MappedArray(*where)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        if isinstance(state.get("_array"), _MappedArray):
            state["_array"] = state["_array"].open()
        if state.get("_source") is not None:
            state["_array"] = state["_source"]
        self.__dict__.update(state)

    def _summary(self) -> Any:
        if self._lipschitz is False:
            self._lipschitz = self._measure()
        return self._lipschitz

    def _measure(self) -> Any:
        cubic = self.interpolation == "cubic"
        if self._source is not None:
            # The ranges of a chunked volume would be a table of a quarter of
            # its size on every worker: only the Lipschitz bound is kept.
            extremes = _extremes_and_slopes(self._source)
            if extremes is None:
                return None
            low, high, slopes = extremes
            lows, highs = np.full((1, 1, 1), low), np.full((1, 1, 1), high)
        else:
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
        if self._source is not None:
            return bound, None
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
        if self._source is not None:
            if self._cache is None:
                self._cache = _BlockCache(self._source)
            self._cache.sample(points, self.origin, self.spacing, self.interpolation == "cubic", values, gradients)
        else:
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

    def release_blocks(self) -> None:
        """Forget the blocks of a chunked source read so far (nothing for an array in memory)."""
        if self._cache is not None:
            self._cache.close()
            self._cache = None

    def __repr__(self) -> str:
        outside = "" if self.outside is None else f", outside={self.outside}"
        inside = "" if self.inside == "above" else f", inside={self.inside!r}"
        return (
            f"grid(<{self._array.dtype} array of shape {self.shape}>, spacing={self.spacing}, "
            f"origin={self.origin}, interpolation={self.interpolation!r}{outside}{inside})"
        )


def _is_chunked(values: Any) -> bool:
    """Whether ``values`` is a zarr or dask array, read a block at a time."""
    module = type(values).__module__ or ""
    return module.split(".")[0] in ("zarr", "dask") and hasattr(values, "shape") and hasattr(values, "dtype")


class _MappedArray:
    """Where a memory-mapped array lies in its file, to map it again elsewhere."""

    def __init__(self, filename: str, offset: int, dtype: np.dtype[Any], shape: tuple[int, ...],
                 strides: tuple[int, ...]) -> None:
        self.filename, self.offset, self.dtype, self.shape, self.strides = filename, offset, dtype, shape, strides

    def open(self) -> npt.NDArray[Any]:
        whole = np.memmap(self.filename, dtype=np.uint8, mode="r")
        return np.ndarray(self.shape, self.dtype, buffer=whole, offset=self.offset, strides=self.strides)


def _memmap_location(array: npt.NDArray[Any]) -> tuple[str, int, np.dtype[Any], tuple[int, ...],
                                                        tuple[int, ...]] | None:
    """File, byte offset of the first element, dtype, shape and strides of an
    array that is (a view of) a read-only np.memmap; None for any other array."""
    root: Any = array
    while isinstance(root, np.ndarray) and not (isinstance(root, np.memmap) and isinstance(root.base, mmap.mmap)):
        root = root.base
    if not isinstance(root, np.memmap) or root.filename is None or root.mode not in ("r", "c"):
        return None
    start = array.__array_interface__["data"][0] - root.__array_interface__["data"][0] + root.offset
    return os.fspath(root.filename), int(start), array.dtype, array.shape, array.strides


#: Edge, in samples, of the bricks a chunked source is read and kept in.
BRICK = 16
#: Bricks are read a group of READ_GROUP³ at a time (one slice of the source,
#: one decoded zarr chunk of the usual 64³), only the bricks needed kept.
READ_GROUP = 4


def _axis_taps(u: FloatArray, size: int, spacing: float, cubic: bool) -> tuple[Any, Any, Any]:
    """Per point, the sample indices along one axis and the weights of the value
    and of the slope (per unit of length): the interpolation's own arithmetic,
    operation for operation, so the results are bit for bit those of the
    native sampler (src/volume/grid.cpp)."""
    last = float(size - 1)
    inside = (u >= 0.0) & (u <= last)
    ua = np.clip(u, 0.0, last)
    base = np.minimum(np.floor(ua), float(size - 2))
    t = ua - base
    b = base.astype(np.int64)
    if not cubic:
        weight = np.stack([1.0 - t, t], axis=1)
        slope = np.stack([np.full_like(t, -1.0), np.full_like(t, 1.0)], axis=1)
        index = np.stack([b, b + 1], axis=1)
    else:
        t2 = t * t
        t3 = t2 * t
        weight = np.stack([0.5 * (-t3 + 2.0 * t2 - t), 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0),
                           0.5 * (-3.0 * t3 + 4.0 * t2 + t), 0.5 * (t3 - t2)], axis=1)
        slope = np.stack([0.5 * (-3.0 * t2 + 4.0 * t - 1.0), 0.5 * (9.0 * t2 - 10.0 * t),
                          0.5 * (-9.0 * t2 + 8.0 * t + 1.0), 0.5 * (3.0 * t2 - 2.0 * t)], axis=1)
        # A ghost sample beyond a face is 2 f[near] - f[far]: its weight moves
        # onto the two samples it is made of.
        for rows, ghost, near, far in ((b == 0, 0, 1, 2), (b == size - 2, 3, 2, 1)):
            for table in (weight, slope):
                moved = table[rows, ghost]
                table[rows, near] += 2.0 * moved
                table[rows, far] -= moved
                table[rows, ghost] = 0.0
        index = np.clip(b[:, None] + np.arange(-1, 3), 0, size - 1)
    slope = np.where(inside[:, None], slope / spacing, 0.0)
    return index, weight, slope


class _BlockCache:
    """The samples of a chunked source that this process's points have needed,
    in bricks of BRICK³ (a point far from the others costs one brick), and the
    interpolation over them."""

    def __init__(self, source: Any) -> None:
        self.source = source
        self.shape = tuple(int(n) for n in source.shape)
        self.counts = tuple(-(-n // BRICK) for n in self.shape)
        self.bricks: dict[int, npt.NDArray[Any]] = {}
        self._packed: tuple[npt.NDArray[np.int64], npt.NDArray[Any]] | None = None

    def _brick_ids(self, ix: Any, iy: Any, iz: Any) -> Any:
        return ((ix // BRICK) * self.counts[1] + iy // BRICK) * self.counts[2] + iz // BRICK

    def _load(self, wanted: npt.NDArray[np.int64]) -> None:
        missing = np.setdiff1d(wanted, np.fromiter(self.bricks, dtype=np.int64, count=len(self.bricks)))
        if len(missing) == 0:
            return
        cy, cz = self.counts[1], self.counts[2]
        coords = np.stack([missing // (cy * cz), missing // cz % cy, missing % cz], axis=1)
        groups = coords // READ_GROUP
        order = np.lexsort(groups.T[::-1])
        coords, groups, missing = coords[order], groups[order], missing[order]
        starts = np.flatnonzero(np.concatenate([[True], np.any(groups[1:] != groups[:-1], axis=1)]))
        for first, end in zip(starts, np.append(starts[1:], len(missing))):
            low = coords[first:end].min(axis=0)
            high = coords[first:end].max(axis=0) + 1
            window = tuple(slice(int(a) * BRICK, min(n, int(b) * BRICK)) for a, b, n in zip(low, high, self.shape))
            part = self.source[window]
            if hasattr(part, "compute"):  # a dask array: computed here, not on the cluster
                part = part.compute(scheduler="synchronous")
            part = np.asarray(part)
            for brick, at in zip(missing[first:end], coords[first:end]):
                block = np.zeros((BRICK, BRICK, BRICK), dtype=part.dtype)
                lo = (at - low) * BRICK
                piece = part[lo[0] : lo[0] + BRICK, lo[1] : lo[1] + BRICK, lo[2] : lo[2] + BRICK]
                block[: piece.shape[0], : piece.shape[1], : piece.shape[2]] = piece
                self.bricks[int(brick)] = block
        self._packed = None

    def sample(self, points: FloatArray, origin: Sequence[float], spacing: Sequence[float], cubic: bool,
               values: FloatArray, gradients: FloatArray) -> None:
        values[:] = np.nan
        gradients[:] = np.nan
        good = np.flatnonzero(~np.isnan((points - np.asarray(origin)) / np.asarray(spacing)).any(axis=1))
        if len(good) == 0:
            return
        p = points[good]
        taps = [_axis_taps((p[:, a] - origin[a]) / spacing[a], self.shape[a], spacing[a], cubic) for a in range(3)]
        (ix, wx, dx), (iy, wy, dy), (iz, wz, dz) = taps
        k = ix.shape[1]
        # Every brick any tap falls in, read before any is used.
        wanted = np.unique(self._brick_ids(ix[:, :, None, None], iy[:, None, :, None], iz[:, None, None, :]))
        self._load(wanted)
        if self._packed is None:
            # The bricks side by side, by id, for gathering with one index each.
            ids = np.array(sorted(self.bricks), dtype=np.int64)
            self._packed = ids, np.stack([self.bricks[int(i)] for i in ids]).reshape(-1)
        ids, store = self._packed
        n = len(p)
        value, gx, gy, gz = np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n)
        for a in range(k):
            along_yz, slope_y, slope_z = np.zeros(n), np.zeros(n), np.zeros(n)
            for b in range(k):
                along_z, row_slope_z = np.zeros(n), np.zeros(n)
                for c in range(k):
                    x, y, z = ix[:, a], iy[:, b], iz[:, c]
                    slot = np.searchsorted(ids, self._brick_ids(x, y, z))
                    local = ((x % BRICK) * BRICK + y % BRICK) * BRICK + z % BRICK
                    sample = store[slot * BRICK**3 + local].astype(np.float64)
                    along_z += sample * wz[:, c]
                    row_slope_z += sample * dz[:, c]
                along_yz += along_z * wy[:, b]
                slope_y += along_z * dy[:, b]
                slope_z += row_slope_z * wy[:, b]
            value += along_yz * wx[:, a]
            gx += along_yz * dx[:, a]
            gy += slope_y * wx[:, a]
            gz += slope_z * wx[:, a]
        values[good] = value
        gradients[good] = np.stack([gx, gy, gz], axis=1)

    def close(self) -> None:
        self.bricks, self._packed = {}, None


def _extremes_and_slopes(source: Any) -> tuple[float, float, list[float]] | None:
    """The smallest and largest sample and the largest |difference| of
    neighbouring samples along each axis, read a slab at a time; None when a
    sample is not finite."""
    n = source.shape
    wide = np.int64 if np.dtype(source.dtype).kind in "biu" else np.float64
    low, high, slopes = math.inf, -math.inf, [0.0, 0.0, 0.0]
    thickness = BRICK * READ_GROUP
    for first in range(0, n[0] - 1, thickness):
        part = source[first : min(n[0], first + thickness + 1)]
        if hasattr(part, "compute"):
            part = part.compute(scheduler="synchronous")
        slab = np.asarray(part, dtype=wide)
        if wide is np.float64 and not np.isfinite(slab).all():
            return None
        low, high = min(low, float(slab.min())), max(high, float(slab.max()))
        for axis in range(3):
            if slab.shape[axis] > 1:
                slopes[axis] = max(slopes[axis], float(np.abs(np.diff(slab, axis=axis)).max()))
    return low, high, slopes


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


def grid(
    values: npt.ArrayLike,
    *,
    spacing: SupportsFloat | Sequence[SupportsFloat] = 1.0,
    origin: Vec3Like = (0.0, 0.0, 0.0),
    interpolation: str = "linear",
    outside: SupportsFloat | None = None,
    inside: str = "above",
) -> GridField:
    """A sampled volume (CT or MRI scan, simulation output, TSDF) as a field.

    Axis order is scikit-image's (``marching_cubes(volume, level, spacing=...)``):
    the sample ``values[i, j, k]`` sits at
    ``origin + (i * spacing[0], j * spacing[1], k * spacing[2])``, so array axis 0 is
    x, axis 1 is y, axis 2 is z. ``spacing`` is one number or three, positive;
    ``values`` has at least 2 samples on every axis and holds booleans, integers
    or floats. It is not copied: samples are gathered in the array's own dtype
    (uint16, float32 ...) and converted to float64 afterwards.

    ``values`` may also be a zarr array or a dask array (a volume larger than
    memory): it is read in bricks of 16³ samples where the points asked about
    need them (and interpolated, in NumPy, with the native sampler's very
    arithmetic), so a task of :func:`voxtrel.mesh_tiled` reads its tile and
    the halo around it only (:meth:`GridField.release_blocks` forgets what was
    read). Such a grid keeps only its Lipschitz bound, found in one pass over
    the volume, and not the per-block value ranges (a table of a quarter of the
    volume's size), so it refines by the bound alone. A grid pickles small: a
    memory-mapped array as its file name and layout, a zarr or dask array as a
    reference to its store, each with the bound once it has been found.

    ``interpolation="linear"`` (trilinear) reproduces linear data exactly;
    ``"cubic"`` is separable Catmull-Rom, which passes through the samples,
    reproduces quadratic data exactly and has continuous gradients, so the
    mesher's sharp-feature test does not fire on the faces of the voxel cells.
    Gradients are the exact derivatives of the interpolant, in world units.

    Points outside the array: with ``outside=None`` the value is that of the
    nearest point of the array's box (clamped to the edge), with zero gradient
    along the clamped axes; a surface that closes inside the array then closes
    in the mesh. With ``outside=v`` that edge value blends smoothly into ``v``
    over one spacing beyond the box (and is ``v`` further out), so a surface cut
    by the array's edge is closed within one spacing of it when ``v`` lies on the
    outer side of the level. NaN points give NaN (outside, for the mesher).

    ``field.bounds`` is ``(bbox_min, bbox_max)`` for meshing the whole volume
    (grown by one spacing when ``outside`` is set) and ``field.voxel_depth()`` the
    ``max_depth`` whose finest cells match the voxels::

        scan = fields.grid(ct, spacing=(0.8, 0.8, 2.0))
        vertices, faces = voxtrel.extract_mesh(scan, *scan.bounds, 4, scan.voxel_depth(), iso_value=300)

    ``inside="above"`` (the default, as in scikit-image) says the object is where
    the values lie above the level, as for a bright object in a scan:
    :func:`voxtrel.mesh` and the command line then orient triangles and normals
    out of the bright region, and its signed volume is positive.
    ``inside="below"`` is for sampled signed distances, whose inside is negative.
    The field itself returns the samples' interpolated values either way (the
    fixed :func:`voxtrel.extract_mesh` treats every field as inside below, so
    mesh ``-scan`` at ``-level`` there). ``field.lipschitz`` is a bound computed
    from the data (see :attr:`GridField.lipschitz`), which :func:`voxtrel.mesh`
    uses to refine every cell the surface may cross.
    """
    return GridField(values, spacing, origin, interpolation, outside, inside)
