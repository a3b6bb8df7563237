"""The one adapter between users' fields and the native engine.

Both :func:`voxtrel.mesh` and :func:`voxtrel.chunked` turn what a field returns
(float32, lists, (N, 1) values, tensors, DLPack-only objects, a bare array of
values) into the engine's form through :class:`AdaptedField`, so they accept and
refuse the same results with the same messages.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

#: The smallest padded batch of ``batch_sizes="fixed"``: batches are padded to
#: a power of two from here up to the largest batch, so a field sees at most
#: a dozen or so shapes.
SMALLEST_FIXED_BATCH = 1024


def field_name(field: Any) -> str:
    name = getattr(field, "__qualname__", None) or getattr(field, "__name__", None)
    return str(name) if name else type(field).__name__


def describe(obj: Any) -> str:
    dtype = getattr(obj, "dtype", None)
    shape = getattr(obj, "shape", None)
    text = type(obj).__module__ + "." + type(obj).__qualname__
    if type(obj).__module__ == "builtins":
        text = type(obj).__qualname__
    if dtype is not None:
        text += f" of dtype {dtype}"
    if shape is not None:
        text += f" and shape {tuple(shape)}"
    elif isinstance(obj, (list, tuple)):
        text += f" of length {len(obj)}"
    return text


def to_host_array(obj: Any) -> np.ndarray[Any, Any]:
    """An ndarray view or copy of a NumPy-like object (tensors go to host memory)."""
    if isinstance(obj, np.ndarray):
        return obj
    detach = getattr(obj, "detach", None)  # torch: leave the autograd graph, go to the CPU
    if callable(detach):
        obj = detach()
        cpu = getattr(obj, "cpu", None)
        if callable(cpu):
            obj = cpu()
    get = getattr(obj, "get", None)  # cupy: copy to the host
    if callable(get) and hasattr(obj, "__cuda_array_interface__"):
        obj = get()
    if hasattr(obj, "__dlpack__") and not hasattr(obj, "__array__"):
        return np.from_dlpack(obj)
    return np.asarray(obj)


def fixed_batch_sizes(largest: int) -> tuple[int, ...]:
    """The batch sizes of ``batch_sizes="fixed"``: powers of two from
    SMALLEST_FIXED_BATCH below ``largest``, and ``largest`` itself."""
    sizes = []
    size = SMALLEST_FIXED_BATCH
    while size < largest:
        sizes.append(size)
        size *= 2
    sizes.append(largest)
    return tuple(sizes)


def _rounding(array: np.ndarray[Any, Any]) -> float:
    """How far values of this array's type may be off by rounding alone, at
    the size of its largest finite value: the unit roundoff times that size
    for floats, half a unit for integers and booleans (whose values move in
    whole steps)."""
    if array.dtype.kind != "f":
        return 0.5
    if array.size == 0:
        return 0.0
    # Two passes without temporaries; NaN is skipped, an infinity looked past.
    largest = max(abs(float(np.fmax.reduce(array))), abs(float(np.fmin.reduce(array))))
    if math.isnan(largest):
        return 0.0
    if math.isinf(largest):
        finite = array[np.isfinite(array)]
        largest = float(np.abs(finite).max()) if finite.size else 0.0
    return float(np.finfo(array.dtype).eps) * 0.5 * largest


class AdaptedField:
    """The user's field as the engine needs it: one call per batch, results
    converted to (contiguous float64 (N,), float64 (N, 3) or None).

    With ``sizes`` (ascending), every batch is padded to the first size that
    holds it by repeating its last point; the padding's results are dropped.
    ``value_rounding()`` tells the engine how far the values returned so far
    may be off by the rounding of their type.
    """

    __slots__ = ("field", "name", "sizes", "flip", "rounding", "rounding_points", "nan_points")

    def __init__(self, field: Callable[..., Any], sizes: tuple[int, ...] | None = None, flip: bool = False) -> None:
        self.field = field
        self.name = field_name(field)
        self.sizes = sizes
        # A field whose inside lies above the level is meshed as its negation
        # at the negated level, so that triangles and normals face out of it.
        self.flip = flip
        self.rounding = 0.0
        # How many more points' values count towards the rounding (None: all).
        self.rounding_points: int | None = None
        # Points whose value came back NaN (they count as outside).
        self.nan_points = 0

    def _note_rounding(self, array: np.ndarray[Any, Any]) -> None:
        if self.rounding_points is not None:
            array = array[: self.rounding_points]
            self.rounding_points -= len(array)
        if len(array):
            self.rounding = max(self.rounding, _rounding(array))

    def value_rounding(self) -> float:
        # A field that converts results itself (voxtrel.chunked) hands on
        # float64 values; it tells what the values it was given were.
        inner = getattr(self.field, "value_rounding", None)
        return max(self.rounding, float(inner())) if callable(inner) else self.rounding

    def __call__(self, points: FloatArray) -> tuple[FloatArray, FloatArray | None]:
        n = points.shape[0]
        asked = n
        if self.sizes is not None and n > 0:
            asked = next((size for size in self.sizes if size >= n), n)
            if asked != n:
                padded = np.empty((asked, 3), dtype=np.float64)
                padded[:n] = points
                padded[n:] = points[n - 1]
                points = padded
        values, gradients = self.convert(self.field(points), asked)
        if asked != n:
            values = values[:n]
            gradients = None if gradients is None else gradients[:n]
        self.nan_points += int(np.count_nonzero(np.isnan(values)))
        if self.flip:
            values = np.negative(values)
            gradients = None if gradients is None else np.negative(gradients)
        return values, gradients

    def convert(self, result: Any, n: int) -> tuple[FloatArray, FloatArray | None]:
        """A field's result for a batch of n points in the engine's form."""
        if type(result) is tuple and len(result) == 2:
            values, gradients = result
            # Already in the native form: handed on as it is, no copy.
            if (
                type(values) is np.ndarray
                and values.dtype == np.float64
                and values.shape == (n,)
                and values.flags.c_contiguous
                and (
                    gradients is None
                    or (
                        type(gradients) is np.ndarray
                        and gradients.dtype == np.float64
                        and gradients.shape == (n, 3)
                    )
                )
            ):
                self._note_rounding(values)
                return values, gradients
        elif isinstance(result, (tuple, list)) and len(result) == 2:
            values, gradients = result
        else:
            # A bare array of values: gradients are estimated by the engine.
            values, gradients = result, None
        return self._values(values, n), self._gradients(gradients, n)

    def _problem(self, n: int, what: str, obj: Any, need: str) -> str:
        return f"field {self.name} returned {what} {describe(obj)} for a batch of {n} points; {need}"

    def _convert(self, obj: Any, n: int, what: str, need: str) -> np.ndarray[Any, Any]:
        try:
            array = to_host_array(obj)
        except Exception as error:
            raise TypeError(self._problem(n, what, obj, need) + f" ({error})") from error
        if array.dtype.kind not in "fiub":
            raise TypeError(self._problem(n, what, obj, need))
        return array

    def _values(self, obj: Any, n: int) -> FloatArray:
        need = f"values must be {n} real numbers, an array of shape ({n},) or ({n}, 1)"
        if obj is None or isinstance(obj, (int, float, complex, str, bytes)):
            raise TypeError(self._problem(n, "values as", obj, need))
        array = self._convert(obj, n, "values as", need)
        if array.shape == (n, 1):
            array = array[:, 0]
        if array.shape != (n,):
            raise ValueError(self._problem(n, "values as", obj, need))
        self._note_rounding(array)
        return np.ascontiguousarray(array, dtype=np.float64)

    def _gradients(self, obj: Any, n: int) -> FloatArray | None:
        if obj is None:
            return None
        need = f"gradients must be None or an array of shape ({n}, 3)"
        if isinstance(obj, (int, float, complex, str, bytes)):
            raise TypeError(self._problem(n, "gradients as", obj, need))
        array = self._convert(obj, n, "gradients as", need)
        if array.shape != (n, 3):
            raise ValueError(self._problem(n, "gradients as", obj, need))
        return np.asarray(array, dtype=np.float64)
