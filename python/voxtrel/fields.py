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

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, SupportsFloat

import numpy as np
import numpy.typing as npt

__all__ = [
    "Field",
    "FieldResult",
    "FloatArray",
    "as_field",
    "box",
    "capsule",
    "difference",
    "grid",
    "gyroid",
    "intersection",
    "negate",
    "plane",
    "rounded_box",
    "scale",
    "smooth_union",
    "sphere",
    "torus",
    "translate",
    "union",
]

FloatArray = npt.NDArray[np.float64]
#: What a field returns: values (N,) and gradients (N, 3), or None for the gradients.
FieldResult = tuple[FloatArray, FloatArray | None]
Vec3 = tuple[float, float, float]
Vec3Like = Sequence[SupportsFloat] | npt.NDArray[Any]

# Below this length a direction is undefined (a point exactly on a sphere's
# centre, a torus's axis); the gradient there is reported as zero.
_TINY = 1e-300


def _vec3(value: Vec3Like, name: str) -> Vec3:
    items = [float(v) for v in value]
    if len(items) != 3:
        raise ValueError(f"{name} must have 3 components, got {len(items)}")
    if not all(math.isfinite(v) for v in items):
        raise ValueError(f"{name} must be finite, got {tuple(items)}")
    return (items[0], items[1], items[2])


def _positive(value: SupportsFloat, name: str) -> float:
    result = float(value)
    if not (result > 0.0 and math.isfinite(result)):
        raise ValueError(f"{name} must be a positive finite number, got {result}")
    return result


def _as_points(points: npt.ArrayLike) -> FloatArray:
    array = np.asarray(points, dtype=np.float64)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"points must have shape (N, 3), got {array.shape}")
    return array


def _norm(vectors: FloatArray) -> FloatArray:
    lengths: FloatArray = np.sqrt(np.einsum("ij,ij->i", vectors, vectors))
    return lengths


def _unit_rows(vectors: FloatArray, lengths: FloatArray) -> FloatArray:
    safe = np.where(lengths > _TINY, lengths, 1.0)
    unit: FloatArray = np.where((lengths > _TINY)[:, None], vectors / safe[:, None], 0.0)
    return unit


class Field:
    """Base class of the fields in this module.

    Subclasses implement :meth:`evaluate`; calling the field checks the points,
    evaluates them and returns arrays in the layout the mesher expects.

    ``lipschitz`` is a bound L with ``|f(p) - f(q)| <= L * |p - q|`` everywhere, or
    None when the field cannot promise one. :func:`voxtrel.mesh` uses it to refine
    every cell the surface may pass through, so thin parts are never missed.
    Exact distances have 1.0; union, intersection, difference and smooth union
    take the largest bound of their inputs, translation, scaling and negation
    keep it, and a combination with any input without a bound has none.
    """

    lipschitz: float | None = None

    def __call__(self, points: npt.ArrayLike) -> FieldResult:
        values, gradients = self.evaluate(_as_points(points))
        values = np.ascontiguousarray(values, dtype=np.float64)
        if gradients is not None:
            gradients = np.ascontiguousarray(gradients, dtype=np.float64)
        return values, gradients

    def evaluate(self, points: FloatArray) -> FieldResult:
        """Values (N,) and gradients (N, 3) or None at points of shape (N, 3)."""
        raise NotImplementedError

    def translate(self, offset: Vec3Like) -> Field:
        """This field moved by ``offset``."""
        return translate(self, offset)

    def scale(self, factor: SupportsFloat) -> Field:
        """This field scaled uniformly by ``factor`` about the origin."""
        return scale(self, factor)

    def __or__(self, other: FieldLike) -> Field:
        return union(self, other)

    def __ror__(self, other: FieldLike) -> Field:
        return union(other, self)

    def __and__(self, other: FieldLike) -> Field:
        return intersection(self, other)

    def __rand__(self, other: FieldLike) -> Field:
        return intersection(other, self)

    def __sub__(self, other: FieldLike) -> Field:
        return difference(self, other)

    def __rsub__(self, other: FieldLike) -> Field:
        return difference(other, self)

    def __neg__(self) -> Field:
        return negate(self)


#: Anything that follows the batch contract: points (N, 3) -> (values, gradients or None).
FieldLike = Callable[[FloatArray], Any]


def _bound_of(field: Any) -> float | None:
    """A field's Lipschitz bound when it states a usable one, else None."""
    bound = getattr(field, "lipschitz", None)
    if isinstance(bound, (bool, np.bool_)) or not isinstance(bound, (int, float, np.integer, np.floating)):
        return None
    value = float(bound)
    return value if value > 0.0 and math.isfinite(value) else None


def _largest_bound(fields: Sequence[Any]) -> float | None:
    bounds = [_bound_of(f) for f in fields]
    if any(b is None for b in bounds):
        return None
    return max(b for b in bounds if b is not None)


def _evaluate_child(field: FieldLike, points: FloatArray) -> FieldResult:
    result = field(points)
    values = np.asarray(result[0], dtype=np.float64)
    gradients = result[1]
    if gradients is None:
        return values, None
    return values, np.asarray(gradients, dtype=np.float64)[:, :3]


class _Wrapped(Field):
    def __init__(self, function: FieldLike) -> None:
        self.function = function
        self.lipschitz = _bound_of(function)

    def evaluate(self, points: FloatArray) -> FieldResult:
        return _evaluate_child(self.function, points)

    def __repr__(self) -> str:
        return f"as_field({self.function!r})"


def as_field(function: FieldLike) -> Field:
    """Lift any batch-contract callable into a :class:`Field` (to use the operators)."""
    if isinstance(function, Field):
        return function
    if not callable(function):
        raise TypeError(f"a field must be callable, got {type(function).__name__}")
    return _Wrapped(function)


# --- primitives -------------------------------------------------------------------


class _Sphere(Field):
    lipschitz = 1.0  # an exact Euclidean distance

    def __init__(self, radius: float, center: Vec3) -> None:
        self.radius, self.center = radius, center

    def evaluate(self, points: FloatArray) -> FieldResult:
        d = points - np.asarray(self.center)
        length = _norm(d)
        return length - self.radius, _unit_rows(d, length)

    def __repr__(self) -> str:
        return f"sphere(radius={self.radius}, center={self.center})"


def sphere(radius: SupportsFloat = 1.0, center: Vec3Like = (0.0, 0.0, 0.0)) -> Field:
    """Exact distance to a sphere."""
    return _Sphere(_positive(radius, "radius"), _vec3(center, "center"))


def _box_distance(points: FloatArray, half: FloatArray) -> FieldResult:
    """Exact distance to the box [-half, half] and its gradient."""
    sign = np.where(points >= 0.0, 1.0, -1.0)
    q = np.abs(points) - half
    outside_q = np.maximum(q, 0.0)
    outside = _norm(outside_q)
    largest = np.argmax(q, axis=1)
    inside = np.minimum(np.take_along_axis(q, largest[:, None], axis=1)[:, 0], 0.0)
    values = outside + inside
    # Outside, the nearest point lies on a face, edge or corner and the gradient is
    # the unit vector from it; inside, it is the normal of the nearest face.
    outside_gradient = _unit_rows(outside_q, outside)
    inside_gradient = np.zeros_like(points)
    np.put_along_axis(inside_gradient, largest[:, None], 1.0, axis=1)
    gradients = sign * np.where((outside > 0.0)[:, None], outside_gradient, inside_gradient)
    return values, gradients


class _Box(Field):
    lipschitz = 1.0  # an exact Euclidean distance

    def __init__(self, half_size: Vec3, center: Vec3, radius: float) -> None:
        self.half_size, self.center, self.radius = half_size, center, radius

    def evaluate(self, points: FloatArray) -> FieldResult:
        core = np.asarray(self.half_size) - self.radius
        values, gradients = _box_distance(points - np.asarray(self.center), core)
        return values - self.radius, gradients

    def __repr__(self) -> str:
        if self.radius == 0.0:
            return f"box(half_size={self.half_size}, center={self.center})"
        return f"rounded_box(half_size={self.half_size}, radius={self.radius}, center={self.center})"


def box(half_size: Vec3Like = (1.0, 1.0, 1.0), center: Vec3Like = (0.0, 0.0, 0.0)) -> Field:
    """Exact distance to an axis-aligned box with the given half extents."""
    half = _vec3(half_size, "half_size")
    if min(half) <= 0.0:
        raise ValueError(f"half_size must be positive, got {half}")
    return _Box(half, _vec3(center, "center"), 0.0)


def rounded_box(
    half_size: Vec3Like = (1.0, 1.0, 1.0),
    radius: SupportsFloat = 0.1,
    center: Vec3Like = (0.0, 0.0, 0.0),
) -> Field:
    """Exact distance to a box whose edges and corners are rounded with ``radius``.

    The outer extent stays ``half_size``; ``radius`` may not exceed the smallest
    half extent.
    """
    half = _vec3(half_size, "half_size")
    r = _positive(radius, "radius")
    if r > min(half):
        raise ValueError(f"radius {r} exceeds the smallest half extent {min(half)}")
    return _Box(half, _vec3(center, "center"), r)


class _Torus(Field):
    lipschitz = 1.0  # an exact Euclidean distance

    def __init__(self, major: float, minor: float, center: Vec3) -> None:
        self.major, self.minor, self.center = major, minor, center

    def evaluate(self, points: FloatArray) -> FieldResult:
        d = points - np.asarray(self.center)
        rho = np.hypot(d[:, 0], d[:, 1])
        # (radial offset from the core circle, height): the 2-D vector to the core.
        tube = np.stack([rho - self.major, d[:, 2]], axis=1)
        length = _norm(tube)
        unit = _unit_rows(tube, length)
        radial = _unit_rows(np.stack([d[:, 0], d[:, 1]], axis=1), rho)
        gradients = np.stack(
            [unit[:, 0] * radial[:, 0], unit[:, 0] * radial[:, 1], unit[:, 1]], axis=1
        )
        return length - self.minor, gradients

    def __repr__(self) -> str:
        return f"torus(major_radius={self.major}, minor_radius={self.minor}, center={self.center})"


def torus(
    major_radius: SupportsFloat = 1.0,
    minor_radius: SupportsFloat = 0.25,
    center: Vec3Like = (0.0, 0.0, 0.0),
) -> Field:
    """Exact distance to a torus around the z axis through ``center``."""
    return _Torus(
        _positive(major_radius, "major_radius"),
        _positive(minor_radius, "minor_radius"),
        _vec3(center, "center"),
    )


class _Capsule(Field):
    lipschitz = 1.0  # an exact Euclidean distance

    def __init__(self, start: Vec3, end: Vec3, radius: float) -> None:
        self.start, self.end, self.radius = start, end, radius

    def evaluate(self, points: FloatArray) -> FieldResult:
        a = np.asarray(self.start)
        axis = np.asarray(self.end) - a
        length_sq = float(axis @ axis)
        rel = points - a
        if length_sq > 0.0:
            t = np.clip(rel @ axis / length_sq, 0.0, 1.0)
        else:
            t = np.zeros(len(points))
        # The gradient of the distance to a convex set is the unit vector from the
        # nearest point of the set, here the nearest point of the segment.
        d = rel - t[:, None] * axis
        length = _norm(d)
        return length - self.radius, _unit_rows(d, length)

    def __repr__(self) -> str:
        return f"capsule(start={self.start}, end={self.end}, radius={self.radius})"


def capsule(
    start: Vec3Like = (0.0, 0.0, -0.5),
    end: Vec3Like = (0.0, 0.0, 0.5),
    radius: SupportsFloat = 0.25,
) -> Field:
    """Exact distance to the set of points within ``radius`` of the segment start-end."""
    return _Capsule(_vec3(start, "start"), _vec3(end, "end"), _positive(radius, "radius"))


class _Plane(Field):
    lipschitz = 1.0  # an exact Euclidean distance

    def __init__(self, normal: Vec3, offset: float) -> None:
        self.normal, self.offset = normal, offset

    def evaluate(self, points: FloatArray) -> FieldResult:
        n = np.asarray(self.normal)
        return points @ n - self.offset, np.broadcast_to(n, points.shape)

    def __repr__(self) -> str:
        return f"plane(normal={self.normal}, offset={self.offset})"


def plane(normal: Vec3Like = (0.0, 0.0, 1.0), offset: SupportsFloat = 0.0) -> Field:
    """Signed distance to the plane ``dot(n, p) = offset`` (n the unit normal).

    The half space the normal points away from is inside.
    """
    n = np.asarray(_vec3(normal, "normal"))
    length = float(np.sqrt(n @ n))
    if length == 0.0:
        raise ValueError("normal must not be the zero vector")
    unit = n / length
    return _Plane((float(unit[0]), float(unit[1]), float(unit[2])), float(offset))


class _Gyroid(Field):
    # Each gradient component is a dot product of two unit-bounded pairs, e.g.
    # (cos x, -sin x) . (cos y, sin z), so its square is at most cos² y + sin² z;
    # the three squares add up to at most 3.
    lipschitz = math.sqrt(3.0)

    def __init__(self, period: float, offset: float) -> None:
        self.period, self.offset = period, offset

    def evaluate(self, points: FloatArray) -> FieldResult:
        k = 2.0 * math.pi / self.period
        s, c = np.sin(k * points), np.cos(k * points)
        sx, sy, sz = s[:, 0], s[:, 1], s[:, 2]
        cx, cy, cz = c[:, 0], c[:, 1], c[:, 2]
        # Divided by k, the gradient's length stays near 1 at the surface, so the
        # gyroid combines with distance fields without one dominating the other.
        values = (sx * cy + sy * cz + sz * cx - self.offset) / k
        gradients = np.stack([cx * cy - sz * sx, cy * cz - sx * sy, cz * cx - sy * sz], axis=1)
        return values, gradients

    def __repr__(self) -> str:
        return f"gyroid(period={self.period}, offset={self.offset})"


def gyroid(period: SupportsFloat = 1.0, offset: SupportsFloat = 0.0) -> Field:
    """The gyroid surface ``sin x cos y + sin y cos z + sin z cos x = offset``.

    Coordinates are multiplied by k = 2 pi / ``period`` before the sines, and the
    value is divided by k, so near the surface it behaves like a distance. It fills
    all space; intersect it with a bounded shape to get a finite part.
    ``offset`` between -1.4 and 1.4 shifts the surface towards one of the two
    interleaved channels.
    """
    return _Gyroid(_positive(period, "period"), float(offset))


# --- combinators ------------------------------------------------------------------


def _check_fields(fields: Sequence[FieldLike], name: str) -> tuple[FieldLike, ...]:
    for f in fields:
        if not callable(f):
            raise TypeError(f"{name}() takes fields (callables), got {type(f).__name__}")
    return tuple(fields)


class _Extremum(Field):
    def __init__(self, fields: tuple[FieldLike, ...], largest: bool) -> None:
        self.fields, self.largest = fields, largest
        self.lipschitz = _largest_bound(fields)

    def evaluate(self, points: FloatArray) -> FieldResult:
        results = [_evaluate_child(f, points) for f in self.fields]
        values = np.stack([r[0] for r in results])
        pick = np.argmax(values, axis=0) if self.largest else np.argmin(values, axis=0)
        chosen = np.take_along_axis(values, pick[None, :], axis=0)[0]
        child_gradients = [r[1] for r in results]
        if any(g is None for g in child_gradients):
            return chosen, None
        stacked = np.stack([g for g in child_gradients if g is not None])
        return chosen, stacked[pick, np.arange(len(points))]

    def __repr__(self) -> str:
        name = "intersection" if self.largest else "union"
        return f"{name}({', '.join(map(repr, self.fields))})"


def union(*fields: FieldLike) -> Field:
    """Points inside any of the fields: the minimum of their values."""
    if not fields:
        raise ValueError("union() needs at least one field")
    return _Extremum(_check_fields(fields, "union"), largest=False)


def intersection(*fields: FieldLike) -> Field:
    """Points inside all of the fields: the maximum of their values."""
    if not fields:
        raise ValueError("intersection() needs at least one field")
    return _Extremum(_check_fields(fields, "intersection"), largest=True)


def difference(base: FieldLike, *removed: FieldLike) -> Field:
    """Points inside ``base`` and outside every field of ``removed``."""
    _check_fields((base, *removed), "difference")
    return _Extremum((base, *(negate(f) for f in removed)), largest=True)


class _SmoothUnion(Field):
    def __init__(self, a: FieldLike, b: FieldLike, radius: float) -> None:
        self.a, self.b, self.radius = a, b, radius
        # Its gradient is a convex combination of the inputs' gradients.
        self.lipschitz = _largest_bound((a, b))

    def evaluate(self, points: FloatArray) -> FieldResult:
        va, ga = _evaluate_child(self.a, points)
        vb, gb = _evaluate_child(self.b, points)
        k = self.radius
        # Polynomial smooth minimum: h is the weight of a, 1 inside the blend where
        # a is much smaller, 0 where b is; the term k*h*(1-h) fills the crease.
        h = np.clip(0.5 + 0.5 * (vb - va) / k, 0.0, 1.0)
        values = h * va + (1.0 - h) * vb - k * h * (1.0 - h)
        if ga is None or gb is None:
            return values, None
        # Differentiating gives h*ga + (1-h)*gb + (va - vb - k*(1-2h)) * dh; inside
        # the blend va - vb equals k*(1-2h) and outside it dh is zero, so the last
        # term always vanishes.
        return values, h[:, None] * ga + (1.0 - h)[:, None] * gb

    def __repr__(self) -> str:
        return f"smooth_union({self.a!r}, {self.b!r}, radius={self.radius})"


def smooth_union(a: FieldLike, b: FieldLike, radius: SupportsFloat) -> Field:
    """Union of two fields with a fillet of roughly ``radius`` where they meet.

    Equal to the plain union wherever the two values differ by ``radius`` or more.
    """
    _check_fields((a, b), "smooth_union")
    return _SmoothUnion(a, b, _positive(radius, "radius"))


class _Translate(Field):
    def __init__(self, field: FieldLike, offset: Vec3) -> None:
        self.field, self.offset = field, offset
        self.lipschitz = _bound_of(field)

    def evaluate(self, points: FloatArray) -> FieldResult:
        return _evaluate_child(self.field, points - np.asarray(self.offset))

    def __repr__(self) -> str:
        return f"translate({self.field!r}, {self.offset})"


def translate(field: FieldLike, offset: Vec3Like) -> Field:
    """``field`` moved by ``offset``."""
    _check_fields((field,), "translate")
    return _Translate(field, _vec3(offset, "offset"))


class _Scale(Field):
    def __init__(self, field: FieldLike, factor: float) -> None:
        self.field, self.factor = field, factor
        self.lipschitz = _bound_of(field)  # values and lengths scale alike

    def evaluate(self, points: FloatArray) -> FieldResult:
        # f(p / s) * s keeps distances exact; the chain rule's 1/s cancels the s.
        values, gradients = _evaluate_child(self.field, points / self.factor)
        return values * self.factor, gradients

    def __repr__(self) -> str:
        return f"scale({self.field!r}, {self.factor})"


def scale(field: FieldLike, factor: SupportsFloat) -> Field:
    """``field`` scaled uniformly by ``factor`` (> 0) about the origin."""
    _check_fields((field,), "scale")
    return _Scale(field, _positive(factor, "factor"))


class _Negate(Field):
    def __init__(self, field: FieldLike) -> None:
        self.field = field
        self.lipschitz = _bound_of(field)

    def evaluate(self, points: FloatArray) -> FieldResult:
        values, gradients = _evaluate_child(self.field, points)
        return -values, None if gradients is None else -gradients

    def __repr__(self) -> str:
        return f"negate({self.field!r})"


def negate(field: FieldLike) -> Field:
    """Inside and outside swapped: the complement of ``field``."""
    _check_fields((field,), "negate")
    return _Negate(field)


def grid(
    values: npt.ArrayLike,
    *,
    spacing: SupportsFloat | Sequence[SupportsFloat] = 1.0,
    origin: Vec3Like = (0.0, 0.0, 0.0),
    interpolation: str = "linear",
    outside: SupportsFloat | None = None,
    inside: str = "above",
) -> Field:
    """A sampled volume (CT or MRI scan, simulation output, TSDF) as a field.

    Axis order is scikit-image's (``marching_cubes(volume, level, spacing=...)``):
    the sample ``values[i, j, k]`` sits at
    ``origin + (i * spacing[0], j * spacing[1], k * spacing[2])``, so array axis 0 is
    x, axis 1 is y, axis 2 is z. ``spacing`` is one number or three, positive;
    ``values`` has at least 2 samples on every axis and holds booleans, integers
    or floats. It is not copied: samples are gathered in the array's own dtype
    (uint16, float32 ...) and converted to float64 afterwards.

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
    from .volume import GridField

    return GridField(values, spacing, origin, interpolation, outside, inside)
