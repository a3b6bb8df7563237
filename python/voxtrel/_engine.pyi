# Type stubs for the native engine behind voxtrel.mesh.

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

class InternalFailure(BaseException): ...

def mesh(
    field: Callable[[npt.NDArray[np.float64]], Any], options: dict[str, Any], /
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.int64],
    npt.NDArray[np.float64] | None,
    dict[str, Any],
]: ...
def connected_parts(faces: npt.NDArray[np.int64], vertex_count: int, /) -> npt.NDArray[np.int64]: ...
def corner_normal_sums(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64], /) -> npt.NDArray[np.float64]: ...
def triangle_flags(
    vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64], normals: npt.NDArray[np.float64], /
) -> npt.NDArray[np.uint8]: ...
def check_mesh(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64], /) -> dict[str, int]: ...
def sample_grid(
    volume: npt.NDArray[Any],
    points: npt.NDArray[np.float64],
    origin: tuple[float, float, float],
    spacing: tuple[float, float, float],
    cubic: bool,
    values: npt.NDArray[np.float64],
    gradients: npt.NDArray[np.float64],
    /,
) -> None: ...
def format_obj(vertices: npt.NDArray[np.float64], faces: npt.NDArray[np.int64], /) -> bytes: ...
