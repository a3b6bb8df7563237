"""``voxtrel.mesh``: the package's own way into the native engine.

Unlike :func:`voxtrel.extract_mesh` (the fixed native function), this door
keeps every part of the surface by default, accepts the field results users
actually return (float32, lists, (N, 1) values, tensors), computes vertex
normals, reports statistics and progress, and can be cancelled.
"""

from __future__ import annotations

import math
import operator
import os
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import _engine
from .check import MeshCheck, check_mesh
from .export import save_mesh, to_trimesh
from .repair import remove_flawed_slivers

if TYPE_CHECKING:
    import trimesh

__all__ = ["Cancelled", "InternalFailure", "Mesh", "mesh"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
#: progress(stage, calls, points, seconds) -> None/True to go on, False to cancel
ProgressCallback = Callable[[str, int, int, float], "bool | None"]

#: The class through which a broken internal invariant ends a call; like
#: SystemExit it derives from BaseException. Both native modules raise it.
InternalFailure: type[BaseException] = _engine.InternalFailure

#: Corner coordinates are 32-bit lattice indices.
MAX_DEPTH = 31

#: The most points one call of the field gets in economical evaluation: larger
#: batches go in chunks, so that the field's own temporaries stay bounded.
#: Exact evaluation keeps the pipeline's batches whole.
ECONOMICAL_BATCH_LIMIT = 1 << 21


class Cancelled(Exception):
    """The progress callback asked to stop; the call ended and freed its memory."""


class Mesh:
    """A triangle mesh made by :func:`mesh`.

    ``vertices`` (V, 3) float64 and ``faces`` (F, 3) int64; seen from outside each
    triangle runs counter-clockwise. ``normals`` holds the unit field gradient at
    each vertex (or None when not asked for); ``stats`` what the call cost:
    ``calls``, ``points``, ``field_seconds``, ``seconds``; per stage
    ``stage_seconds``, ``stage_points`` and ``stage_peak_memory_bytes``; ``octree``
    (node counts and evaluations), ``vertices``, ``triangles``; and
    ``peak_memory_bytes``, the call's own peak resident memory. That one is
    measured by resetting the process's peak counter when the call starts
    (Linux, ``/proc/self/clear_refs``), so the process's ``VmHWM`` and
    ``ru_maxrss`` count from the last call on; it is None where that cannot be done.
    """

    __slots__ = ("vertices", "faces", "normals", "stats")

    def __init__(
        self,
        vertices: FloatArray,
        faces: IntArray,
        normals: FloatArray | None = None,
        stats: Mapping[str, Any] | None = None,
    ) -> None:
        self.vertices = vertices
        self.faces = faces
        self.normals = normals
        self.stats: Mapping[str, Any] = stats if stats is not None else {}

    def __repr__(self) -> str:
        return f"<voxtrel.Mesh {len(self.vertices)} vertices, {len(self.faces)} triangles>"

    def __iter__(self) -> Any:
        # Unpacks like extract_mesh's result: vertices, faces = voxtrel.mesh(...)
        return iter((self.vertices, self.faces))

    def save(self, path: str | os.PathLike[str], file_type: str | None = None) -> str:
        """Write ``.ply`` (binary), ``.obj`` or ``.stl`` (binary); returns the format."""
        return save_mesh(path, self.vertices, self.faces, file_type)

    def to_trimesh(self) -> trimesh.Trimesh:
        """A ``trimesh.Trimesh`` with the same vertices, faces (and normals)."""
        result = to_trimesh(self.vertices, self.faces)
        if self.normals is not None:
            setattr(result, "vertex_normals", self.normals)  # a property with a setter
        return result

    @property
    def is_watertight(self) -> bool:
        """Closed, manifold and consistently oriented (see :func:`voxtrel.check_mesh`)."""
        return check_mesh(self.vertices, self.faces).is_watertight

    def check(self) -> MeshCheck:
        """The report of :func:`voxtrel.check_mesh` for this mesh (with its normals,
        when it has them, so that triangles facing against the field are counted)."""
        return check_mesh(self.vertices, self.faces, self.normals)

    def parts(self) -> list[Mesh]:
        """One :class:`Mesh` per connected piece (triangles sharing vertices), largest first.

        Vertices are renumbered per piece in their old order; normals follow them.
        Statistics stay with the whole mesh.
        """
        if len(self.faces) == 0:
            return []
        labels = _engine.connected_parts(np.ascontiguousarray(self.faces, dtype=np.int64), len(self.vertices))
        order = np.argsort(labels, kind="stable")
        bounds = np.searchsorted(labels[order], np.arange(int(labels.max()) + 2))
        pieces: list[Mesh] = []
        for k in range(len(bounds) - 1):
            faces = self.faces[order[bounds[k] : bounds[k + 1]]]
            used, inverse = np.unique(faces, return_inverse=True)
            pieces.append(
                Mesh(
                    self.vertices[used],
                    inverse.reshape(faces.shape).astype(np.int64),
                    None if self.normals is None else self.normals[used],
                    self.stats,
                )
            )
        return pieces


# --- arguments ---------------------------------------------------------------------


def _triple(value: Any, name: str) -> tuple[float, float, float]:
    try:
        items = [float(v) for v in value]
    except TypeError:
        raise TypeError(f"{name} must be three numbers, got {type(value).__name__}") from None
    except ValueError as error:
        raise ValueError(f"{name} must be three numbers: {error}") from None
    if len(items) != 3:
        raise ValueError(f"{name} must be three numbers, got {len(items)}")
    if not all(math.isfinite(v) for v in items):
        raise ValueError(f"{name} must be finite, got {tuple(items)}")
    return items[0], items[1], items[2]


def _depth(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        depth = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if depth < 0:
        raise ValueError(f"{name} must not be negative, got {depth}")
    if depth > MAX_DEPTH:
        raise ValueError(
            f"{name} ({depth}) must be at most {MAX_DEPTH}: corner coordinates are 32-bit lattice indices"
        )
    return depth


def _finite(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a number, got bool")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, got {type(value).__name__}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}")
    return number


def _flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {type(value).__name__}")
    return bool(value)


def _choice(value: Any, name: str, choices: Sequence[str]) -> str:
    if not isinstance(value, str) or value not in choices:
        allowed = " or ".join(repr(c) for c in choices)
        raise ValueError(f"{name} must be {allowed}, got {value!r}")
    return value


# --- field results -----------------------------------------------------------------


def _field_name(field: Any) -> str:
    name = getattr(field, "__qualname__", None) or getattr(field, "__name__", None)
    return str(name) if name else type(field).__name__


def _describe(obj: Any) -> str:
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


def _to_host_array(obj: Any) -> np.ndarray[Any, Any]:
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


class _AdaptedField:
    """The user's field as the engine needs it: one call per batch, results
    converted to (contiguous float64 (N,), float64 (N, 3) or None)."""

    __slots__ = ("field", "name", "flip")

    def __init__(self, field: Callable[..., Any], flip: bool = False) -> None:
        self.field = field
        self.name = _field_name(field)
        # A field whose inside lies above the level is meshed as its negation
        # at the negated level, so that triangles and normals face out of it.
        self.flip = flip

    def __call__(self, points: FloatArray) -> tuple[FloatArray, FloatArray | None]:
        values, gradients = self._converted(points)
        if self.flip:
            values = np.negative(values)
            gradients = None if gradients is None else np.negative(gradients)
        return values, gradients

    def _converted(self, points: FloatArray) -> tuple[FloatArray, FloatArray | None]:
        n = points.shape[0]
        result = self.field(points)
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
                return values, gradients
        elif isinstance(result, (tuple, list)) and len(result) == 2:
            values, gradients = result
        else:
            # A bare array of values: gradients are estimated by the engine.
            values, gradients = result, None
        return self._values(values, n), self._gradients(gradients, n)

    def _problem(self, n: int, what: str, obj: Any, need: str) -> str:
        return f"field {self.name} returned {what} {_describe(obj)} for a batch of {n} points; {need}"

    def _convert(self, obj: Any, n: int, what: str, need: str) -> np.ndarray[Any, Any]:
        try:
            array = _to_host_array(obj)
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


def _progress_reporter(progress: ProgressCallback) -> Callable[[str, int, int, float], None]:
    def report(stage: str, calls: int, points: int, seconds: float) -> None:
        if progress(stage, calls, points, seconds) is False:
            raise Cancelled(f"cancelled by the progress callback during {stage} after {calls} field calls")

    return report


def _lipschitz(value: Any, field: Any) -> float | None:
    """The bound given, else the field's own ``lipschitz`` attribute, else None."""
    source = "lipschitz"
    if value is None:
        value = getattr(field, "lipschitz", None)
        source = f"the lipschitz attribute of field {_field_name(field)}"
        if value is None or callable(value):
            return None
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{source} must be a number or None, got bool")
    try:
        bound = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{source} must be a number or None, got {type(value).__name__}") from None
    if not (bound > 0.0 and math.isfinite(bound)):
        raise ValueError(f"{source} must be a positive finite number or None, got {bound}")
    return bound


def _inside(field: Any) -> str:
    """Where the field's inside lies: "below" the level (distance fields), or
    "above" it (scans made by :func:`voxtrel.fields.grid`, whose objects are bright)."""
    inside = getattr(field, "inside", "below")
    return inside if inside in ("above", "below") else "below"


def _warn_unbounded(stats: Mapping[str, Any], faces: IntArray, min_depth: int, extent: float) -> None:
    """Without a Lipschitz bound, parts that no corner of the min_depth grid
    falls into can be missed; say so when the result suggests it."""
    step = extent / 2**min_depth
    remedies = (
        "pass lipschitz= (1.0 for a signed distance; a field's own lipschitz attribute is used when it has one) "
        f"to refine every cell the surface may cross, or raise min_depth (its grid step is {step:.6g})"
    )
    if len(faces) == 0:
        message = "no surface found: no corner of the min_depth grid or of the cells refined from it changed sign. "
        if stats.get("initial_grid_crossed") is False:
            message += "Parts thinner than the min_depth grid's cells can be missed; "
        warnings.warn(message + remedies, RuntimeWarning, stacklevel=3)
    elif stats.get("initial_grid_crossed") is False:
        warnings.warn(
            "no cell of the min_depth grid changed sign, so the surface found came from the refinement tests "
            "alone, and parts thinner than the grid's cells may be missing; " + remedies,
            RuntimeWarning,
            stacklevel=3,
        )


# --- the door ----------------------------------------------------------------------


def mesh(
    field: Callable[..., Any],
    bbox_min: Sequence[SupportsFloat] | npt.ArrayLike,
    bbox_max: Sequence[SupportsFloat] | npt.ArrayLike,
    *,
    min_depth: SupportsIndex = 3,
    max_depth: SupportsIndex = 7,
    angle_threshold_deg: SupportsFloat = 30.0,
    iso_value: SupportsFloat = 0.0,
    adaptive: bool = False,
    keep: Literal["all", "largest"] = "all",
    normals: bool = True,
    evaluation: Literal["economical", "exact"] = "economical",
    manifold: bool = True,
    progress: ProgressCallback | None = None,
    lipschitz: SupportsFloat | None = None,
    tolerance: SupportsFloat | None = None,
) -> Mesh:
    """Mesh the level set ``iso_value`` of ``field`` inside the cube around the box.

    ``field(points)`` gets a float64 (N, 3) array and returns ``(values, gradients)``:
    N values (any real dtype; shape (N,) or (N, 1); a NumPy array, a list or a tensor)
    and gradients of shape (N, 3) or None (then estimated by central differences).
    A point is inside when its value is at or below ``iso_value`` (unless the field
    says otherwise, see ``inside`` below), so that where two bodies of a distance
    field touch, the face they share (where the value is exactly zero) stays
    inside. (With the options that give :func:`voxtrel.extract_mesh`'s arrays,
    below, a value exactly at the level is outside, as there.)

    The octree covers the cube centred on the box whose edge is the box's largest
    extent; cells at ``max_depth`` have edge extent / 2**max_depth. ``adaptive``
    keeps coarse cells where the surface is flat. ``keep="all"`` returns every
    connected piece, ``"largest"`` only the one with most triangles. ``normals``
    adds unit field gradients at the vertices: one more batch of V points (seven
    times V when the field returns no gradients).

    ``evaluation="economical"`` asks the field for as few points as it can: each
    sign-changing edge is searched once by a root finder that stops when converged,
    vertices are projected until they stop moving, and normals come from points
    already evaluated. ``"exact"`` sends the field the fixed batches of
    :func:`voxtrel.extract_mesh` (octree, 8 bisection steps and a normal batch per
    crossing of every cell, 3 projection steps).

    ``progress(stage, calls, points, seconds)`` is called on this thread after
    every batch of the field; returning False cancels the call, which raises
    :class:`Cancelled` (an exception raised by ``progress`` ends the call the same way).

    ``manifold`` (the default) gives every loop of the surface around a cell its
    own vertex, so that a surface closing inside the box comes out a closed
    2-manifold: each edge in two triangles, each vertex with one fan of them.
    ``manifold=False`` keeps one vertex per group of inside corners of a cell,
    where thin parts may touch along an edge or at a vertex.

    ``lipschitz`` is a bound L on how fast the field changes: ``|f(p) - f(q)| <=
    L * |p - q|`` for all p, q in the box (1 for an exact signed distance, and for
    the min/max CSG of such fields). When it is None, the field's own
    ``lipschitz`` attribute is used if it has one (the fields of
    :mod:`voxtrel.fields` carry theirs). With a bound, every cell that the level
    set may cross by that bound is split down to ``max_depth``: no part of the
    surface that passes through a cell of ``max_depth`` with a corner on each side
    of the level is missed, however thin, even when no corner of the ``min_depth``
    grid sees it (``adaptive=True`` still keeps flat Surface cells coarse). A
    bound that is too small voids this promise; a larger one only costs points.
    Without a bound the refinement judges from the corner values and gradients,
    and a warning says so when no cell of the ``min_depth`` grid changed sign.

    A field whose ``inside`` attribute is ``"above"`` (as :func:`voxtrel.fields.grid`
    makes for scans, whose objects are brighter than their surroundings) has its
    inside where the values lie at or above ``iso_value``: the mesh is oriented, and its
    normals point, out of that region.

    ``tolerance`` (with ``adaptive=True`` and the manifold faces) is the largest
    distance, in the field's units, by which simplification may move the surface:
    the surface is meshed at ``max_depth`` and then simplified bottom up in fixed
    blocks of up to 64**3 finest cells, merging vertices while the patch they
    remove is a disk, no triangle turns over and the new triangles stay within
    ``tolerance`` of the crossing planes. The output stays a closed 2-manifold
    with the same parts and Euler characteristic, every vertex is one of the
    finest mesh's (on the level set), and no field points are added. Where the
    finest mesh is itself further off than ``tolerance`` (across a sharp
    crease), triangles keep that error but never grow it. ``None`` keeps the
    octree's own refinement rule.

    With ``keep="largest", normals=False, evaluation="exact", manifold=False`` the
    arrays and the batches sent to the field are those of :func:`voxtrel.extract_mesh`.
    """
    if not callable(field):
        raise TypeError(f"field must be callable, got {type(field).__name__}")
    low = _triple(bbox_min, "bbox_min")
    high = _triple(bbox_max, "bbox_max")
    if all(h < lo for h, lo in zip(high, low)):
        raise ValueError(f"bbox_max {high} lies below bbox_min {low} on every axis")
    d_min = _depth(min_depth, "min_depth")
    d_max = _depth(max_depth, "max_depth")
    if d_min > d_max:
        raise ValueError(f"min_depth ({d_min}) must not be greater than max_depth ({d_max})")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    options = {
        "bbox_min": low,
        "bbox_max": high,
        "min_depth": d_min,
        "max_depth": d_max,
        "angle_threshold_deg": _finite(angle_threshold_deg, "angle_threshold_deg"),
        "iso_value": _finite(iso_value, "iso_value"),
        "adaptive": _flag(adaptive, "adaptive"),
        "keep_largest": _choice(keep, "keep", ("all", "largest")) == "largest",
        "normals": _flag(normals, "normals"),
        "economical": _choice(evaluation, "evaluation", ("economical", "exact")) == "economical",
        "manifold": _flag(manifold, "manifold"),
        "progress": None if progress is None else _progress_reporter(progress),
    }
    options["tolerance"] = -1.0
    if tolerance is not None:
        distance = _finite(tolerance, "tolerance")
        if distance < 0:
            raise ValueError(f"tolerance must not be negative, got {distance}")
        if not options["adaptive"]:
            raise ValueError("tolerance needs adaptive=True")
        if not options["manifold"]:
            raise ValueError("tolerance needs manifold=True: merges keep the surface a 2-manifold")
        options["tolerance"] = distance
    options["batch_limit"] = ECONOMICAL_BATCH_LIMIT if options["economical"] else 0
    # Quads are split so that no triangle turns over where the other diagonal
    # avoids it, except with the options that promise extract_mesh's arrays.
    options["orient_quads"] = not (
        options["keep_largest"] and not options["normals"] and not options["economical"] and not options["manifold"]
    )
    options["vertices_in_cells"] = options["orient_quads"]
    bound = _lipschitz(lipschitz, field)
    options["lipschitz"] = 0.0 if bound is None else bound
    # A field that bounds its values by region (a sampled volume) lets the
    # octree refine only where those bounds cannot rule the surface out.
    regional = getattr(field, "value_ranges", None)
    ranges: Any = regional() if bound is not None and callable(regional) else None
    flip = _inside(field) == "above"
    if flip:
        options["iso_value"] = -_finite(iso_value, "iso_value")
        if ranges is not None:
            lows, highs, origin, block, beyond_low, beyond_high = ranges
            ranges = (-highs, -lows, origin, block, -beyond_high, -beyond_low)
    options["value_ranges"] = ranges
    if options["orient_quads"]:
        # A value exactly at the level counts as inside: where two bodies
        # touch, a distance field is zero on the face they share and below
        # zero on both sides, and lattice points on that face would otherwise
        # make slivers of outside within the solid. The level moves by one
        # unit in the last place.
        options["iso_value"] = float(np.nextafter(_finite(options["iso_value"], "iso_value"), math.inf))
    vertices, faces, vertex_normals, stats = _engine.mesh(_AdaptedField(field, flip), options)
    if vertex_normals is not None and options["manifold"]:
        # Slivers turned over or flattened at creases are collapsed away.
        vertices, faces, vertex_normals, collapsed = remove_flawed_slivers(vertices, faces, vertex_normals)
        stats["collapsed_slivers"] = collapsed
        stats["vertices"], stats["triangles"] = len(vertices), len(faces)
    if bound is None:
        extent = max(h - lo for h, lo in zip(high, low))
        _warn_unbounded(stats, faces, d_min, extent)
    return Mesh(vertices, faces, vertex_normals, stats)
