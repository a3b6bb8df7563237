"""The preview picture: drawn without NumPy warnings, whatever the triangles."""

import math
import warnings

import numpy as np
import pytest

import voxtrel
from voxtrel import fields

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from voxtrel.preview import render_preview  # noqa: E402


def noisy_volume():
    # Noise meshed at the voxel depth: many small, folded pieces, some of
    # them seen exactly edge-on.
    volume = fields.grid(np.random.default_rng(1).normal(size=(24, 24, 24)))
    low, high = volume.bounds
    mesh = voxtrel.mesh(volume, low, high, max_depth=volume.voxel_depth())
    return mesh.vertices, mesh.faces


def edge_on_triangle():
    # One triangle in a plane through the camera's direction (elevation 25,
    # azimuth -60 degrees), beside one that faces the camera.
    e, a = math.radians(25.0), math.radians(-60.0)
    eye = np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])
    vertices = np.array([[0.0, 0.0, 0.0], eye, [0.0, 0.0, 1.0] - eye * eye[2], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    return vertices, np.array([[0, 1, 2], [0, 3, 4]])


@pytest.mark.parametrize("make", [noisy_volume, edge_on_triangle])
def test_preview_draws_without_warnings(tmp_path, make):
    vertices, faces = make()
    path = tmp_path / "preview.png"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        render_preview(path, vertices, faces, size=120)
    picture = np.asarray(Image.open(path))
    assert picture.shape == (120, 120, 3)
    # Something was drawn: not every pixel is the white background.
    assert (picture < 250).any()
