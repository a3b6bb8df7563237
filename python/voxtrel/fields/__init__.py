"""Ready-made fields and the operations that combine them.

Every field here follows the batch contract of :func:`voxtrel.extract_mesh`: it is
called with a float64 array of shape (N, 3) and returns ``(values, gradients)``,
a C-contiguous float64 array of shape (N,) and a float64 array of shape (N, 3).
Values are negative inside the shape and positive outside. The primitives return
exact analytic gradients, so the mesher never has to fall back to finite
differences for them.

Shapes are built by calling the factory functions and combined with the
functions below or with operators::

    from voxtrel import fields as vf

    part = vf.rounded_box((1.0, 0.6, 0.4), 0.1) - vf.sphere(0.5, center=(1, 0, 0))
    part = part | vf.torus(0.8, 0.15).translate((0, 0, 0.6))

``a | b`` is :func:`union`, ``a & b`` :func:`intersection`, ``a - b``
:func:`difference` and ``-a`` :func:`negate`. Combinators accept any callable that
follows the batch contract, not only the fields of this module; when one of their
inputs returns ``None`` for the gradients, the combination does too, and the
mesher estimates them by finite differences.

The distance primitives (sphere, box, rounded box, torus, capsule, plane) return
true Euclidean distances. Union, intersection and difference keep exact distances
outside the shape and are lower bounds elsewhere, as usual for min/max CSG; the
gyroid is a periodic implicit function, not a distance.
"""

from . import _shapes
from ._grid import GridField, grid
from ._shapes import *  # noqa: F403 - the shapes and combinators, as _shapes.__all__ lists them
from ._shapes import FieldLike

__all__ = [*_shapes.__all__, "FieldLike", "GridField", "grid"]
