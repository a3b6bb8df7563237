"""``voxtrel.mesh``: the package's own way into the native engine.

Unlike :func:`voxtrel.extract_mesh` (the fixed native function), this door
keeps every part of the surface by default, accepts the field results users
actually return (float32, lists, (N, 1) values, tensors), computes vertex
normals, reports statistics and progress, and can be cancelled.
"""

from __future__ import annotations

import inspect
import math
import operator
import os
import warnings
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import _engine
from ._adapter import AdaptedField as _AdaptedField
from ._adapter import field_name as _field_name
from ._adapter import fixed_batch_sizes
from .check import MeshCheck, check_mesh
from .export import save_mesh, to_trimesh
from .repair import remove_empty_shells, remove_flawed_islands, remove_flawed_slivers

if TYPE_CHECKING:
    import trimesh

__all__ = ["Cancelled", "InternalFailure", "Mesh", "mesh"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
#: progress(stage, calls, points, seconds) -> None/True to go on, False to cancel;
#: or progress(stage, calls, points, seconds, stage_points, stage_expected)
ProgressCallback = (
    Callable[[str, int, int, float], "bool | None"]
    | Callable[[str, int, int, float, int, "int | None"], "bool | None"]
)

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
    (node counts and evaluations), ``vertices``, ``triangles`` (and ``extracted``, the
    counts before turned-over slivers and empty shells were removed, with
    ``collapsed_slivers``, ``flipped_edges``, ``flawed_islands`` and
    ``empty_shells``); and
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

    def save(self, path: str | os.PathLike[str], file_type: str | None = None, *, coordinates: str = "float64") -> str:
        """Write ``.ply`` (binary; float64 vertices, or float32 with ``coordinates="float32"``),
        ``.obj`` or ``.stl`` (binary); returns the format."""
        return save_mesh(path, self.vertices, self.faces, file_type, coordinates=coordinates)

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


def _integer(value: Any, name: str, kind: str) -> int:
    """An int from anything with __index__ but a bool; TypeError says ``name must be kind``."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {kind}, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {kind}, got {type(value).__name__}") from None


def _depth(value: Any, name: str) -> int:
    depth = _integer(value, name, "an integer")
    if depth < 0:
        raise ValueError(f"{name} must not be negative, got {depth}")
    if depth > MAX_DEPTH:
        raise ValueError(
            f"{name} ({depth}) must be at most {MAX_DEPTH}: corner coordinates are 32-bit lattice indices"
        )
    return depth


def _number(value: Any, name: str, kind: str) -> float:
    """A float from anything float() takes but a bool; TypeError says ``name must be kind``."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be {kind}, got bool")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be {kind}, got {type(value).__name__}") from None


def _finite(value: Any, name: str) -> float:
    number = _number(value, name, "a number")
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


def _max_batch(value: Any) -> int | None:
    if value is None:
        return None
    size = _integer(value, "max_batch", "a positive integer or None")
    if size < 1:
        raise ValueError(f"max_batch must be at least 1, got {size}")
    return size


# --- progress ----------------------------------------------------------------------


def _takes_stage_totals(progress: Callable[..., Any]) -> bool:
    """Whether the callback names six positional parameters (the extended form)."""
    try:
        parameters = inspect.signature(progress).parameters.values()
    except (TypeError, ValueError):
        return False
    positional = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return sum(p.kind in positional for p in parameters) >= 6


def _progress_reporter(progress: Callable[..., Any]) -> Callable[[str, int, int, float, int, int | None], None]:
    extended = _takes_stage_totals(progress)

    def report(stage: str, calls: int, points: int, seconds: float, stage_points: int, expected: int | None) -> None:
        if extended:
            answer = progress(stage, calls, points, seconds, stage_points, expected)
        else:
            answer = progress(stage, calls, points, seconds)
        if answer is False:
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
    bound = _number(value, source, "a number or None")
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
    max_batch: SupportsIndex | None = None,
    batch_sizes: Literal["any", "fixed"] = "any",
    tolerance: SupportsFloat | None = None,
) -> Mesh:
    """Mesh the level set ``iso_value`` of ``field`` inside the cube around the box.

    ``field(points)`` gets a float64 (N, 3) array and returns ``(values, gradients)``:
    N values (any real dtype; shape (N,) or (N, 1); a NumPy array, a list or a tensor)
    and gradients of shape (N, 3) or None; a bare array of values means None.
    Without gradients, economical evaluation reads the field's slope from values
    it has already asked for (corner differences in the octree, the root search
    along each edge, a secant search along each vertex's line) and takes finite
    differences only where a sharp feature needs them and for ``normals``;
    exact evaluation takes central differences at every point that needs a
    gradient. A point is inside when its value is below ``iso_value``.
    The precision of the type the field returns (float32 or float64) sets how
    closely economical evaluation brings the vertices to the level set: within a
    few units in the last place at the size of the field's values.
    A point is inside when its value is below ``iso_value`` (unless the field says
    otherwise, see ``inside`` below).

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
    A callback that names six positional parameters,
    ``progress(stage, calls, points, seconds, stage_points, stage_expected)``, also
    gets the points the stage has sent so far and the least it will send where
    that is known (economical crossings: one point per sign-changing edge;
    economical projection: one per vertex), else None, for a percentage bar.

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
    inside where the values lie above ``iso_value``: the mesh is oriented, and its
    normals point, out of that region.

    ``max_batch`` is the most points one call of the field gets. Economical
    evaluation cuts its batches at 2**21 points unless told otherwise; exact
    evaluation hands over each of its batches whole (millions of points at high
    depths) unless ``max_batch`` is given, when each goes in consecutive pieces
    (the same points in the same order, so the same mesh from a field that gives
    each point the same value whatever batch it comes in). A field's temporaries
    grow with its batch: a network's activations take (width x layers x bytes)
    per point, several kilobytes, and more with autodiff gradients, so a smaller
    ``max_batch`` bounds the memory of the call, at the cost of more calls and the
    per-call overhead of each (kernel launches, transfers); for a network on a GPU,
    the largest batch that fits its memory is the fastest.

    ``batch_sizes="fixed"`` gives the field only a few batch shapes: powers of two
    from 1024 below ``max_batch`` (2**21 when not given), and ``max_batch`` itself.
    A batch is padded up to the next of them by repeating its last point; the
    padding's results are dropped and not counted in ``stats``. A compiled
    network (``jax.jit``, ``torch.compile``) then compiles once per shape instead
    of once per batch. ``"any"`` (the default) sends every batch as it is.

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
    limit = _max_batch(max_batch)
    fixed = _choice(batch_sizes, "batch_sizes", ("any", "fixed")) == "fixed"
    if limit is None and (options["economical"] or fixed):
        limit = ECONOMICAL_BATCH_LIMIT
    options["batch_limit"] = 0 if limit is None else limit
    # Quads are split so that no triangle turns over where the other diagonal
    # avoids it, except with the options that promise extract_mesh's arrays.
    options["orient_quads"] = not (
        options["keep_largest"] and not options["normals"] and not options["economical"] and not options["manifold"]
    )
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
    adapted = _AdaptedField(field, fixed_batch_sizes(limit) if fixed and limit is not None else None, flip)
    options["value_rounding"] = adapted.value_rounding
    vertices, faces, vertex_normals, stats = _engine.mesh(adapted, options)
    if adapted.nan_points:
        warnings.warn(
            f"field {adapted.name} returned NaN for {adapted.nan_points:,} of the points asked; "
            "they count as outside the surface",
            RuntimeWarning,
            stacklevel=2,
        )
    # What extraction made, before slivers and empty shells are removed.
    stats["extracted"] = {"vertices": len(vertices), "triangles": len(faces)}
    if vertex_normals is not None and options["manifold"]:
        # Slivers turned over or flattened at creases are collapsed away.
        vertices, faces, vertex_normals, collapsed, flipped = remove_flawed_slivers(vertices, faces, vertex_normals)
        stats["collapsed_slivers"], stats["flipped_edges"] = collapsed, flipped
    if options["orient_quads"] and options["manifold"] and not options["keep_largest"] and len(faces):
        labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
        cell = max(h - lo for h, lo in zip(high, low)) / 2**d_max
        stats["flawed_islands"] = 0
        if vertex_normals is not None:
            vertices, faces, vertex_normals, islands = remove_flawed_islands(
                vertices, faces, vertex_normals, labels, cell
            )
            stats["flawed_islands"] = islands
            if islands:
                labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
        vertices, faces, vertex_normals, dropped = remove_empty_shells(vertices, faces, vertex_normals, labels, cell)
        stats["empty_shells"] = dropped
    stats["vertices"], stats["triangles"] = len(vertices), len(faces)
    if bound is None:
        extent = max(h - lo for h, lo in zip(high, low))
        _warn_unbounded(stats, faces, d_min, extent)
    return Mesh(vertices, faces, vertex_normals, stats)
