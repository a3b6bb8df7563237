"""Shared pieces of the reliability tests: example budgets, small fields, and
the known-good call that shows the module is still usable after a failure.

VOXTREL_FUZZ_EXAMPLES sets the number of generated examples per property
(default 100); costly properties take a fixed fraction of it. Without the
variable the runs are derandomized so that CI sees the same cases every time.
"""

import os

import numpy as np
from hypothesis import HealthCheck, settings

import _voxtrel
import sample_fields

_BASE = int(os.environ.get("VOXTREL_FUZZ_EXAMPLES", "0") or 0)
BASE_EXAMPLES = _BASE if _BASE > 0 else 100


def fuzz_settings(weight=1.0):
    """Hypothesis settings for one property: weight scales the budget."""
    return settings(
        max_examples=max(1, int(BASE_EXAMPLES * weight)),
        deadline=None,
        derandomize=_BASE <= 0,
        database=None,
        suppress_health_check=list(HealthCheck),
    )


class Sentinel(Exception):
    """Raised by fields that must not be reached, or that stop a call on purpose."""


def sphere(center=(0.0, 0.0, 0.0), radius=0.5, gradients=True):
    """The shared test sphere (sample_fields.sphere) as the reliability tests call
    it: centre first, radius 0.5 unless given."""
    return sample_fields.sphere(radius, center, gradients)


KNOWN_GOOD_SHAPES = None


def assert_module_usable():
    """A small extraction with a fixed result: the module works after whatever came before."""
    global KNOWN_GOOD_SHAPES
    vertices, faces = _voxtrel.extract_mesh(sphere(), (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), 2, 3)
    shapes = (vertices.shape, faces.shape)
    if KNOWN_GOOD_SHAPES is None:
        KNOWN_GOOD_SHAPES = shapes
    assert shapes == KNOWN_GOOD_SHAPES
    assert vertices.shape[0] > 0 and faces.shape[0] > 0
    assert faces.min() >= 0 and faces.max() < vertices.shape[0]


def outcome(fn, *args, **kwargs):
    """('ok', result) or ('raise', exception) of one call; BaseException included."""
    try:
        return ("ok", fn(*args, **kwargs))
    except BaseException as exc:  # noqa: BLE001 - every exception is a result here
        return ("raise", exc)


def check_mesh_arrays(vertices, faces):
    """The documented form of extract_mesh's result."""
    assert isinstance(vertices, np.ndarray) and isinstance(faces, np.ndarray)
    assert vertices.dtype == np.float64 and faces.dtype == np.int64
    assert vertices.ndim == 2 and vertices.shape[1] == 3
    assert faces.ndim == 2 and faces.shape[1] == 3
    assert vertices.flags.c_contiguous and faces.flags.c_contiguous
    assert vertices.flags.writeable and faces.flags.writeable
    if faces.size:
        assert faces.min() >= 0 and faces.max() < vertices.shape[0]
