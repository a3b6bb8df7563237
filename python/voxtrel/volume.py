"""Volumes from files: :func:`load_volume` reads ``.npy`` files (memory-mapped)
and NIfTI files (``.nii``, ``.nii.gz``, when nibabel is installed) into a
:class:`GridField` (made by :func:`voxtrel.fields.grid`).
"""

from __future__ import annotations

import importlib
import os
from typing import Any, SupportsFloat

import numpy as np

from .fields._grid import INSIDES, INTERPOLATIONS, GridField

__all__ = ["GridField", "INSIDES", "INTERPOLATIONS", "load_volume", "VOLUME_SUFFIXES"]

#: File name endings :func:`load_volume` reads.
VOLUME_SUFFIXES = (".npy", ".nii", ".nii.gz")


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
