"""Evaluating a field in bounded chunks."""

from __future__ import annotations

import operator
from collections.abc import Callable
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

from ._adapter import AdaptedField

__all__ = ["chunked"]

FloatArray = npt.NDArray[np.float64]


class _Chunked:
    """The callable returned by :func:`chunked`."""

    def __init__(self, eval_fn: Callable[[FloatArray], Any], max_points: int) -> None:
        self.eval_fn = eval_fn
        self.max_points = max_points
        # The same conversion as voxtrel.mesh's door, so that a field that
        # works there works here, and one refused there is refused here.
        self._adapter = AdaptedField(eval_fn)

    def value_rounding(self) -> float:
        """How far the values returned so far may be off by their type's rounding
        (read by voxtrel.mesh, which sees only the float64 values joined here)."""
        return self._adapter.value_rounding()

    def __repr__(self) -> str:
        return f"chunked({self.eval_fn!r}, max_points={self.max_points})"

    def __call__(self, points: FloatArray) -> tuple[FloatArray, FloatArray | None]:
        total = len(points)
        values: list[FloatArray] = []
        gradients: list[FloatArray] = []
        # At least one call, so an empty batch still reaches the field as usual.
        starts = range(0, total, self.max_points) if total else range(1)
        for number, start in enumerate(starts):
            # A block of whole rows of a C-contiguous array is C-contiguous itself.
            block = points[start : start + self.max_points]
            result = self.eval_fn(block)  # the field's own exceptions pass unchanged
            try:
                chunk_values, chunk_gradients = self._adapter.convert(result, len(block))
            except (TypeError, ValueError) as error:
                raise type(error)(f"chunk {number} of {len(block)} points: {error}") from error
            if number > 0 and (chunk_gradients is None) != (not gradients):
                raise ValueError(
                    f"chunk {number}: the field returned gradients for some chunks and "
                    "None for others; it must return them for every chunk or for none"
                )
            values.append(chunk_values)
            if chunk_gradients is not None:
                gradients.append(chunk_gradients)
        joined = values[0] if len(values) == 1 else np.concatenate(values)
        if not gradients:
            return joined, None
        return joined, gradients[0] if len(gradients) == 1 else np.concatenate(gradients)


def chunked(
    eval_fn: Callable[[FloatArray], Any], max_points: SupportsIndex
) -> Callable[[FloatArray], tuple[FloatArray, FloatArray | None]]:
    """Wrap a field so that no single call sees more than ``max_points`` points.

    The mesher hands a whole stage's points to the field at once (hundreds of
    thousands at high depths). A field whose cost grows with the batch, such as
    a neural network on a memory-limited device, can be wrapped here: each batch
    is split into consecutive blocks of at most ``max_points`` rows, the field is
    called once per block in order, and the values (and gradients) are joined in
    the original order.

    Each block may return what :func:`voxtrel.mesh` accepts from a field: a
    pair ``(values, gradients)`` or a bare array of values; values of any real
    dtype, shape (n,) or (n, 1), as a NumPy array, a list, a tensor or any
    DLPack object; gradients of shape (n, 3) or ``None``. Every block must give
    gradients, or every block ``None``. Anything else raises the error
    :func:`voxtrel.mesh` would, naming the block.
    """
    if not callable(eval_fn):
        raise TypeError(f"chunked() needs a callable field, got {type(eval_fn).__name__}")
    size = operator.index(max_points)
    if size < 1:
        raise ValueError(f"max_points must be at least 1, got {size}")
    return _Chunked(eval_fn, size)
