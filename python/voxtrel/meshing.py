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
import time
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
from .repair import (
    remove_centroid_folds,
    remove_crossings,
    remove_empty_shells,
    remove_flawed_islands,
    remove_flawed_slivers,
    speck_vertices,
)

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
    ``collapsed_slivers``, ``flipped_edges``, ``flawed_islands``,
    ``empty_shells``, and ``mended_crossings``, ``crossings_left`` and
    ``crossing_specks``, the pairs of triangles through one another at folds
    mended and left, and the specks stuck through the surface dropped;
    ``mended_facing`` and ``facing_left``, the triangles capping thin wedges
    found facing against the field at their centroids, mended and left); and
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


def _warn_unbounded(
    stats: Mapping[str, Any], faces: IntArray, min_depth: int, extent: float, stacklevel: int = 3
) -> None:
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
        warnings.warn(message + remedies, RuntimeWarning, stacklevel=stacklevel)
    elif stats.get("initial_grid_crossed") is False:
        warnings.warn(
            "no cell of the min_depth grid changed sign, so the surface found came from the refinement tests "
            "alone, and parts thinner than the grid's cells may be missing; " + remedies,
            RuntimeWarning,
            stacklevel=stacklevel,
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
    """Mesh the level set ``iso_value`` of ``field`` inside the box.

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
    few units in the last place at the size of the largest value of the first batch
    (the initial grid over the box).
    A point is inside when its value is below ``iso_value`` (unless the field says
    otherwise, see ``inside`` below).

    Cells at ``max_depth`` are cubes of edge (the box's largest extent) / 2**max_depth,
    laid from ``bbox_min`` over the box itself: ceil(extent / edge) of them along each
    axis, so a flat box costs what its volume needs, and the surface ends at the box's
    faces (an open rim there where it leaves the box). Where an extent is not a whole
    number of cells, the last layer of cells reaches past ``bbox_max`` by less than one
    cell, and vertices there may lie that far beyond it. A cubic box is covered by the
    very octree of :func:`voxtrel.extract_mesh`. ``adaptive``
    keeps coarse cells where the surface is flat. ``keep="all"`` returns every
    connected piece, ``"largest"`` only the one with most triangles. ``normals``
    adds unit field gradients at the vertices: one more batch of V points (seven
    times V when the field returns no gradients).

    ``evaluation="economical"`` asks the field for as few points as it can: a
    sign-changing edge takes its crossing from its corner values (and the field's
    gradients there, when it gives them) where they can be trusted, and is otherwise
    searched once by a root finder that stops when converged,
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
    that is known (economical crossings: one point per edge searched;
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
    blocks of up to 64**3 finest cells, then by joining neighbouring clusters
    wherever they lie, merging vertices while the patch they remove is a disk,
    no triangle turns over or meets another and the new triangles stay within
    ``tolerance`` of the crossing planes. Parts spanning fewer than 8 finest
    cells, and the surface within two cells of them, are left as they are. The output stays a closed 2-manifold
    with the same parts and Euler characteristic, every vertex is one of the
    finest mesh's (on the level set), and no field points are added. Where the
    finest mesh is itself further off than ``tolerance`` (across a sharp
    crease), triangles keep that error but never grow it. ``None`` keeps the
    octree's own refinement rule.

    With ``keep="largest", normals=False, evaluation="exact", manifold=False`` the
    arrays and the batches sent to the field are those of :func:`voxtrel.extract_mesh`.
    """
    options, adapted = _request(
        field, bbox_min, bbox_max, min_depth=min_depth, max_depth=max_depth,
        angle_threshold_deg=angle_threshold_deg, iso_value=iso_value, adaptive=adaptive, keep=keep,
        normals=normals, evaluation=evaluation, manifold=manifold, progress=progress, lipschitz=lipschitz,
        max_batch=max_batch, batch_sizes=batch_sizes, tolerance=tolerance,
    )
    vertices, faces, vertex_normals, stats = _engine.mesh(adapted, options)
    _warn_nan(adapted)
    return _finish(vertices, faces, vertex_normals, stats, options, field=adapted)


def _request(
    field: Callable[..., Any],
    bbox_min: Any,
    bbox_max: Any,
    *,
    min_depth: SupportsIndex = 3,
    max_depth: SupportsIndex = 7,
    angle_threshold_deg: SupportsFloat = 30.0,
    iso_value: SupportsFloat = 0.0,
    adaptive: bool = False,
    keep: str = "all",
    normals: bool = True,
    evaluation: str = "economical",
    manifold: bool = True,
    progress: ProgressCallback | None = None,
    lipschitz: SupportsFloat | None = None,
    max_batch: SupportsIndex | None = None,
    batch_sizes: str = "any",
    tolerance: SupportsFloat | None = None,
) -> tuple[dict[str, Any], _AdaptedField]:
    """The engine's options record and the adapted field for :func:`mesh`'s arguments
    (the defaults are :func:`mesh`'s)."""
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
    # The lattice lies over the box itself (a cubic box keeps extract_mesh's).
    options["lattice_over_box"] = True
    options["region"] = None
    # The rounding of the values is read from the initial grid, the first points
    # asked, which every tile of the lattice can know beforehand (_tile_facts).
    adapted.rounding_points = _initial_grid_size(options)
    return options, adapted


def _lattice_frame(options: Mapping[str, Any]) -> tuple[tuple[float, float, float], float]:
    """The lattice's origin and finest cell edge, as the engine lays them."""
    low, high = options["bbox_min"], options["bbox_max"]
    extents = [h - lo for h, lo in zip(high, low)]
    size = max(extents)
    if extents[0] == extents[1] == extents[2] or not all(e > 0 and math.isfinite(e) for e in extents):
        x, y, z = ((lo + h) * 0.5 - size * 0.5 for lo, h in zip(low, high))
    else:
        x, y, z = low
    return (x, y, z), size / float(2 ** options["max_depth"])


def _initial_grid_last(options: Mapping[str, Any]) -> list[int]:
    """The last index of the door's initial grid along each axis (its points run
    from 0 to it): the min_depth grid over the parents of the cells that the
    box's brick reaches."""
    d_min, d_max = options["min_depth"], options["max_depth"]
    brick = _lattice_brick(options["bbox_min"], options["bbox_max"], d_max)
    n = 2**d_min
    shift = d_max - d_min
    if d_min == 0 or all(b == 2**d_max for b in brick):
        return [n, n, n]
    return [min(n, ((b - 1) >> (shift + 1)) * 2 + 2) for b in brick]


def _initial_grid_size(options: Mapping[str, Any]) -> int:
    """How many points :func:`_initial_grid` has, without laying them out."""
    return math.prod(last + 1 for last in _initial_grid_last(options))


def _initial_grid(options: Mapping[str, Any]) -> FloatArray:
    """The points of the door's initial grid, in the order it asks them: the min_depth
    grid over the parents of the cells that the box's brick reaches, x fastest."""
    last = _initial_grid_last(options)
    shift = options["max_depth"] - options["min_depth"]
    origin, step = _lattice_frame(options)
    axes = [np.arange(last[a] + 1, dtype=np.float64) * float(2**shift) * step + origin[a] for a in range(3)]
    z, y, x = np.meshgrid(axes[2], axes[1], axes[0], indexing="ij")
    return np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)


def _tile_facts(field: Callable[..., Any], bbox_min: Any, bbox_max: Any, **mesh_options: Any) -> dict[str, Any]:
    """What every tile of ``voxtrel.mesh(field, bbox_min, bbox_max, **mesh_options)``
    is given (``_mesh_piece(..., **facts)``), read from one batch of that call's initial
    grid: ``value_rounding``, how far the values may be off by rounding as the whole
    call reads it (so that a tile's economical projection stops where the whole call's
    does), and ``field_gradients``, whether the field returns gradients (a tile then
    needs only one finest cell around it)."""
    options, adapted = _request(field, bbox_min, bbox_max, **mesh_options)
    _, gradients = adapted(_initial_grid(options))
    return {"value_rounding": adapted.value_rounding(), "field_gradients": gradients is not None}


def _warn_nan(adapted: _AdaptedField) -> None:
    if adapted.nan_points:
        warnings.warn(
            f"field {adapted.name} returned NaN for {adapted.nan_points:,} of the points asked; "
            "they count as outside the surface",
            RuntimeWarning,
            stacklevel=3,
        )


def _keep_largest(
    vertices: FloatArray, faces: IntArray, normals: FloatArray | None
) -> tuple[FloatArray, IntArray, FloatArray | None]:
    """The part with the most triangles, as the engine keeps it: among equal parts the
    one whose count reached the largest first; vertices renumbered in their old order.
    A mesh that is one part comes back as it is."""
    if len(faces) == 0:
        return vertices, faces, normals
    labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
    counts = np.bincount(labels)
    best = counts.max()
    if best == len(faces):
        return vertices, faces, normals
    # Where each part's count reaches its total: at its last triangle.
    last = np.zeros(len(counts), dtype=np.int64)
    last[labels] = np.arange(len(faces))
    candidates = np.flatnonzero(counts == best)
    winner = candidates[np.argmin(last[candidates])]
    kept = faces[labels == winner]
    used = np.zeros(len(vertices), dtype=bool)
    used[kept.ravel()] = True
    renumber = np.cumsum(used) - 1
    return (
        vertices[used],
        renumber[kept].astype(np.int64),
        None if normals is None else normals[used],
    )


def _mesh_normals(vertices: FloatArray, faces: IntArray) -> FloatArray:
    """Each vertex's unit normal from the mesh: its triangles' normals summed
    (weighted by area); zero for a vertex whose triangles cancel."""
    # The triangles' cross products (b - a) x (c - a) summed at their first
    # corners, then their second and third, natively in one pass each: the
    # same additions in the same order as three np.bincount sums per coordinate.
    summed = _engine.corner_normal_sums(
        np.ascontiguousarray(vertices, dtype=np.float64), np.ascontiguousarray(faces, dtype=np.int64)
    )
    length = np.linalg.norm(summed, axis=1)
    length[length == 0.0] = 1.0
    return summed / length[:, None]


def _ask_field(
    field: _AdaptedField, points: FloatArray, limit: int | None, stats: dict[str, Any], stage: str
) -> tuple[FloatArray, FloatArray | None]:
    """The field's values and gradients (None when it gives none) at ``points``, in
    batches of at most ``limit`` points; the points, calls and seconds go into
    ``stats``, the points under ``stage`` too."""
    started = time.perf_counter()
    step = max(1, len(points) if limit is None else limit)
    values, gradients = [], []
    for first in range(0, len(points), step):
        value, gradient = field(np.ascontiguousarray(points[first : first + step]))
        values.append(value)
        gradients.append(gradient)
        stats["calls"] = stats.get("calls", 0) + 1
    stats["points"] = stats.get("points", 0) + len(points)
    stats["field_seconds"] = stats.get("field_seconds", 0.0) + time.perf_counter() - started
    by_stage = stats.setdefault("stage_points", {})
    by_stage[stage] = by_stage.get(stage, 0) + len(points)
    if not values:
        return np.zeros(0), np.zeros((0, 3))
    if any(g is None for g in gradients):
        return np.concatenate(values), None
    return np.concatenate(values), np.concatenate(gradients)  # type: ignore[arg-type]


def _field_normals(
    field: _AdaptedField, points: FloatArray, cell: float, limit: int | None, stats: dict[str, Any]
) -> FloatArray:
    """The field's unit gradients at ``points``: as the field returns them, or by
    central differences a hundredth of a finest cell wide, in batches of at most
    ``limit`` points; the points and calls go into ``stats`` (stage "islands")."""
    _, gradients = _ask_field(field, points, limit, stats, "islands")
    if gradients is None:
        h = 0.01 * cell
        stencil = np.concatenate([points + h * axis for axis in np.eye(3)] + [points - h * axis for axis in np.eye(3)])
        values, _ = _ask_field(field, stencil, limit, stats, "islands")
        ahead, behind = values[: 3 * len(points)].reshape(3, -1), values[3 * len(points) :].reshape(3, -1)
        gradients = ((ahead - behind) / (2.0 * h)).T
    length = np.linalg.norm(gradients, axis=1)
    length[~(length > 0.0)] = 1.0
    return np.asarray(gradients / length[:, None], dtype=np.float64)


def _against_a_corner(vertices: FloatArray, faces: IntArray, normals: FloatArray) -> npt.NDArray[np.bool_]:
    """Whether each triangle faces against the (unit) normal at one of its corners,
    by more than a thousandth of its own length: a triangle beside a right-angled
    edge lies across the other face's normal, a hair either way."""
    a = vertices[faces[:, 0]]
    own = np.cross(vertices[faces[:, 1]] - a, vertices[faces[:, 2]] - a)
    least = np.min([np.einsum("ij,ij->i", own, normals[faces[:, k]]) for k in range(3)], axis=0)
    return np.asarray(least < -1e-3 * np.sqrt(np.einsum("ij,ij->i", own, own)))


def _field_facing(
    field: _AdaptedField, cell: float, limit: int | None, stats: dict[str, Any]
) -> Callable[[FloatArray, FloatArray], npt.NDArray[np.bool_]]:
    """``facing(points, directions)``: whether the field grows along each (unit)
    direction at each point, from its gradient, or, for a field that gives none,
    from its values 1e-4 finest cell either side (stage "facing"): the triangles
    judged have their centroids near creases, so the step is kept short of them."""

    def facing(points: FloatArray, directions: FloatArray) -> npt.NDArray[np.bool_]:
        if len(points) == 0:
            return np.zeros(0, dtype=bool)
        _, gradients = _ask_field(field, points, limit, stats, "facing")
        if gradients is not None:
            return np.asarray(np.einsum("ij,ij->i", gradients, directions) > 0.0)
        h = 1e-4 * cell
        values, _ = _ask_field(
            field, np.concatenate([points + h * directions, points - h * directions]), limit, stats, "facing"
        )
        return np.asarray(values[: len(points)] > values[len(points) :])

    return facing


def _finish(
    vertices: FloatArray,
    faces: IntArray,
    normals: FloatArray | None,
    stats: dict[str, Any],
    options: Mapping[str, Any],
    stacklevel: int = 4,
    field: _AdaptedField | None = None,
) -> Mesh:
    """What the door does to the extracted mesh: the largest part when ``keep="largest"``
    and the mesh came from tiles (``options["largest_pending"]``; the engine keeps it
    itself otherwise), turned-over slivers collapsed, empty shells removed, counts and
    the warning about an unbounded field. Every step reads the whole mesh, so a mesh
    stitched from tiles goes through it once, after stitching."""
    if options.get("largest_pending"):
        vertices, faces, normals = _keep_largest(vertices, faces, normals)
    # What extraction made, before slivers and empty shells are removed.
    stats["extracted"] = {"vertices": len(vertices), "triangles": len(faces)}
    # Without the field's normals the faults are judged against the mesh's own
    # (each vertex's triangles' summed normals), except at small closed parts.
    judged = normals
    low, high = options["bbox_min"], options["bbox_max"]
    cell = max(h - lo for h, lo in zip(high, low)) / 2 ** options["max_depth"]
    largest = options["keep_largest"] or options.get("largest_pending", False)
    islands_judged = options["orient_quads"] and options["manifold"] and not largest
    labelled: IntArray | None = None  # the faces ``labels`` gives the parts of
    # The mesh's own normals and the faces they were summed over, reused by the
    # crossing search below while no step changed the faces.
    own: tuple[IntArray, FloatArray] | None = None
    if normals is None and options["manifold"] and len(faces):
        judged = _mesh_normals(vertices, faces)
        own = (faces, judged)
        if field is not None and islands_judged:
            # A speck closed the wrong way looks sound by the mesh's own normals:
            # the field is asked for its normals at the vertices of the small
            # closed parts alone (a few points a speck), and they are judged and
            # mended as with the field's normals everywhere.
            labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
            labelled = faces
            on_specks = speck_vertices(vertices, faces, labels, cell)
            if len(on_specks):
                judged = judged.copy()
                judged[on_specks] = _field_normals(
                    field, vertices[on_specks], cell, options["batch_limit"] or None, stats
                )
    if judged is not None and options["manifold"]:
        # Slivers turned over or flattened at creases are collapsed away.
        # A simplified mesh's short edges are its finest mesh's.
        finest = {"median_edge": stats["finest_median_edge"]} if "finest_median_edge" in stats else {}
        vertices, faces, judged, collapsed, flipped = remove_flawed_slivers(vertices, faces, judged, **finest)
        stats["collapsed_slivers"], stats["flipped_edges"] = collapsed, flipped
        if normals is not None:
            normals = judged
    if islands_judged and len(faces):
        if labelled is not faces:  # the parts found above hold while no sliver was collapsed
            labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
        stats["flawed_islands"] = 0
        if normals is not None:
            vertices, faces, normals, islands = remove_flawed_islands(vertices, faces, normals, labels, cell)
            stats["flawed_islands"] = islands
        elif field is not None and judged is not None:
            vertices, faces, judged, islands = remove_flawed_islands(vertices, faces, judged, labels, cell)
            stats["flawed_islands"] = islands
        if stats["flawed_islands"]:
            labels = _engine.connected_parts(np.ascontiguousarray(faces, dtype=np.int64), len(vertices))
        vertices, faces, normals, dropped = remove_empty_shells(vertices, faces, normals, labels, cell)
        stats["empty_shells"] = dropped
    if judged is not None and options["manifold"]:
        if normals is not None:
            judged = normals
        elif own is not None and own[0] is faces:
            judged = own[1]
        else:
            judged = _mesh_normals(vertices, faces)
            own = (faces, judged)
    if judged is not None and options["manifold"]:
        # Triangles passing through one another where the surface folds at a crease
        # (after the specks are gone: they fold too, and are not worth mending).
        # A simplified mesh keeps its folds at the finest triangles' size: the
        # mending may do the work the finest mesh (about two triangles per
        # surface leaf) would be allowed.
        allowance: dict[str, int] = {}
        if options["tolerance"] >= 0.0:
            allowance["size"] = max(len(faces), 2 * int(stats.get("octree", {}).get("surface_leaves", 0)))
        vertices, faces, judged, mended, left, specks = remove_crossings(
            vertices, faces, judged, None if largest else cell, **allowance
        )
        if normals is not None:
            normals = judged
        stats["mended_crossings"], stats["crossings_left"] = mended, left
        stats["crossing_specks"] = specks
    if judged is not None and options["manifold"] and field is not None and len(faces):
        # Caps across the tips of wedges thinner than a cell face against the
        # field at their centroids: the triangles far off a corner's normal are
        # judged by the field there (a point or two each) and mended.
        if normals is None and not (own is not None and own[0] is faces):
            judged = _mesh_normals(vertices, faces)
        suspects = np.flatnonzero(_engine.triangle_flags(vertices, faces, judged) & 2)
        if normals is not None:
            # With the field's own normals at the corners, a cap faces against
            # one of them: the others need not be asked about.
            suspects = suspects[_against_a_corner(vertices, faces[suspects], normals)]
        facing = _field_facing(field, cell, options["batch_limit"] or None, stats)
        vertices, faces, judged, mended, left = remove_centroid_folds(vertices, faces, judged, suspects, facing)
        stats["mended_facing"], stats["facing_left"] = mended, left
        if normals is not None:
            normals = judged
    stats["vertices"], stats["triangles"] = len(vertices), len(faces)
    if options["lipschitz"] == 0.0:
        extent = max(h - lo for h, lo in zip(high, low))
        _warn_unbounded(stats, faces, options["min_depth"], extent, stacklevel)
    return Mesh(vertices, faces, normals, stats)


# --- tiles of the lattice ------------------------------------------------------------
#
# The lattice of a call (cells of edge largest extent / 2**max_depth from the box's
# corner, or the cube of extract_mesh for a cubic box) can be meshed a tile at a time:
# a box of finest cells, made of whole min_depth cells. A tile's octree is built over
# the tile and one finest cell around it; every decision of the construction (the
# initial grid's leaves, the refinement tests, the band brought to max_depth) reads a
# cell's own corners and its face neighbours, so within the tile and that layer the
# tree is the whole box's (see _mesh_piece for what it does not reach). A cell belongs
# to the tile that holds its lowest corner; it keeps its vertices and makes the faces of
# the three edges through that corner, whose other cells lie one finest cell lower:
# in the layer. Stitching the pieces by vertex key gives the whole mesh, in its order.


class Piece:
    """One tile's share of a mesh (:func:`_mesh_piece`).

    ``vertices`` (V, 3) float64, ``faces`` (F, 3) int64 into them, ``normals`` (V, 3)
    or None; ``keys`` (V, 3) uint64 name each vertex the same in every piece that has
    it (the depth-first rank of its finest cell, high and low words, and its number in
    the cell), ``owned`` (V,) bool marks the tile's own vertices (the others are
    neighbours' vertices that its faces use), ``face_keys`` (F, 3) uint64 place each
    triangle in the whole mesh's order; ``stats`` as :class:`Mesh`'s before the door's
    post-processing; ``region`` the tile."""

    __slots__ = ("vertices", "faces", "normals", "keys", "owned", "face_keys", "stats", "region")

    def __init__(
        self,
        vertices: FloatArray,
        faces: IntArray,
        normals: FloatArray | None,
        keys: npt.NDArray[np.uint64],
        owned: npt.NDArray[np.bool_],
        face_keys: npt.NDArray[np.uint64],
        stats: dict[str, Any],
        region: tuple[tuple[int, int, int], tuple[int, int, int]],
    ) -> None:
        self.vertices = vertices
        self.faces = faces
        self.normals = normals
        self.keys = keys
        self.owned = owned
        self.face_keys = face_keys
        self.stats = stats
        self.region = region

    def __repr__(self) -> str:
        return (
            f"<voxtrel Piece {self.region}: {int(self.owned.sum())} own of {len(self.vertices)} vertices, "
            f"{len(self.faces)} triangles>"
        )


def _lattice_brick(bbox_min: Any, bbox_max: Any, max_depth: SupportsIndex) -> tuple[int, int, int]:
    """Finest cells along each axis of the lattice laid over the box: ceil(extent / edge),
    2**max_depth on the longest axis and on every axis of a cubic box (the same
    arithmetic as the engine's)."""
    low = _triple(bbox_min, "bbox_min")
    high = _triple(bbox_max, "bbox_max")
    depth = _depth(max_depth, "max_depth")
    cells = 2**depth
    extents = [h - lo for h, lo in zip(high, low)]
    size = max(extents)
    if extents[0] == extents[1] == extents[2] or not all(e > 0 and math.isfinite(e) for e in extents):
        return cells, cells, cells
    scale = math.ldexp(1.0, depth)
    n = [min(max(math.ceil(e * scale / size), 1), cells) for e in extents]
    return n[0], n[1], n[2]


def _tile_regions(
    bbox_min: Any, bbox_max: Any, *, tile_depth: SupportsIndex, min_depth: SupportsIndex = 3,
    max_depth: SupportsIndex = 7,
) -> list[tuple[tuple[int, int, int], tuple[int, int, int]]]:
    """The tiles of the lattice that the box's brick reaches: the cells of depth
    ``tile_depth`` of the root cube, as regions of finest cells, z slowest."""
    t = _depth(tile_depth, "tile_depth")
    d_min = _depth(min_depth, "min_depth")
    d_max = _depth(max_depth, "max_depth")
    if t > d_min:
        raise ValueError(f"tile_depth ({t}) must not be greater than min_depth ({d_min}): "
                         "a tile is made of whole min_depth cells")
    if d_min > d_max:
        raise ValueError(f"min_depth ({d_min}) must not be greater than max_depth ({d_max})")
    brick = _lattice_brick(bbox_min, bbox_max, d_max)
    edge = 2 ** (d_max - t)
    counts = [-(-n // edge) for n in brick]
    return [
        ((x * edge, y * edge, z * edge), ((x + 1) * edge, (y + 1) * edge, (z + 1) * edge))
        for z in range(counts[2])
        for y in range(counts[1])
        for x in range(counts[0])
    ]


def _mesh_piece(
    field: Callable[..., Any],
    bbox_min: Any,
    bbox_max: Any,
    *,
    region: Sequence[Sequence[SupportsIndex]],
    value_rounding: float | None = None,
    field_gradients: bool | None = None,
    **mesh_options: Any,
) -> Piece:
    """Mesh one tile of the lattice that ``voxtrel.mesh(field, bbox_min, bbox_max,
    **mesh_options)`` lays: ``region = ((x0, y0, z0), (x1, y1, z1))`` in finest cells,
    whole min_depth cells. The field is asked only about the tile and a thin layer
    around it (one cell of each level across each face, and the min_depth grid of the
    parents it touches).

    The pieces of all tiles, stitched (:func:`_stitch`), give the vertices and faces of
    that call before its post-processing (:func:`_finish`), in the same order. Not
    tileable: ``adaptive=True`` (balancing reaches across the box) and ``tolerance``
    (simplification blocks span tiles) raise ValueError. The band that brings the
    surface to max_depth is followed within the tile and its layer: a piece of surface
    that the refinement tests miss everywhere and that the band reaches only from
    beyond the layer is not found (the refinement tests find it in every case tried).

    ``value_rounding`` and ``field_gradients`` are :func:`_tile_facts` of the same
    arguments, which a caller meshing many tiles works out once and hands to each;
    None works them out here (one batch of the initial grid over the whole box).
    """
    try:
        corners = tuple(tuple(operator.index(v) for v in corner) for corner in region)
    except TypeError:
        raise TypeError("region must be ((x0, y0, z0), (x1, y1, z1)) of integers") from None
    if len(corners) != 2 or any(len(c) != 3 for c in corners):
        raise ValueError("region must be ((x0, y0, z0), (x1, y1, z1)) of integers")
    options, adapted = _request(field, bbox_min, bbox_max, **mesh_options)
    if options["tolerance"] >= 0.0:
        raise ValueError("tolerance cannot be meshed by tiles: simplification blocks reach across tiles")
    if options["adaptive"]:
        raise ValueError("adaptive=True cannot be meshed by tiles: balancing the octree reaches across the box")
    options["region"] = corners
    if value_rounding is None or field_gradients is None:
        facts = _tile_facts(field, bbox_min, bbox_max, **mesh_options)
        value_rounding, field_gradients = facts["value_rounding"], facts["field_gradients"]
    rounding = float(value_rounding)
    options["value_rounding"] = lambda: rounding
    # Economical crossings of a field without gradients take an edge's normal from
    # one of its cells and test every cell of an edge: three cells below, two above.
    options["halo"] = (3, 2) if options["economical"] and not field_gradients else (1, 1)
    # The largest part is chosen from the stitched mesh.
    options["largest_pending"] = options["keep_largest"]
    options["keep_largest"] = False
    # A region adds a fifth item: (vertex keys, owned, face keys).
    result: Any = _engine.mesh(adapted, options)
    vertices, faces, normals, stats, (keys, owned, face_keys) = result
    _warn_nan(adapted)
    stats["region"] = corners
    low, high = corners
    return Piece(vertices, faces, normals, keys, owned, face_keys, stats, ((low[0], low[1], low[2]), (high[0], high[1], high[2])))


def _key_cells(keys: npt.NDArray[np.uint64], max_depth: int) -> IntArray:
    """The finest cell (x, y, z) of each vertex key (:class:`Piece`): its depth-first
    rank has the cell's bits interleaved, x y z from the lowest bit up, one level per
    three bits. A vertex belongs to the tile whose region holds its cell."""
    keys = np.asarray(keys, dtype=np.uint64)
    cells = np.zeros((len(keys), 3), dtype=np.int64)
    for level in range(max_depth):
        for axis in range(3):
            bit = 3 * level + axis
            word = keys[:, 1] if bit < 64 else keys[:, 0]
            value = (word >> np.uint64(bit % 64)) & np.uint64(1)
            cells[:, axis] |= value.astype(np.int64) << level
    return cells


def _keys_order(keys: npt.NDArray[np.uint64]) -> IntArray:
    """The stable order that sorts keys of three words (:class:`Piece`), first word
    first: one stable sort of the keys packed into one word when they fit (the first
    word zero, the second below 2**60 and the third below 16, as for any max_depth
    up to 20), else a sort of the three words."""
    packed = _packed_keys(keys)
    if packed is not None:
        return np.argsort(packed, kind="stable").astype(np.int64, copy=False)
    return np.lexsort((keys[:, 2], keys[:, 1], keys[:, 0]))


def _packed_keys(keys: npt.NDArray[np.uint64]) -> npt.NDArray[np.uint64] | None:
    """Keys of three words as one word each, in the same order, or None when they do
    not fit (see :func:`_keys_order`)."""
    if len(keys) and (keys[:, 0].any() or int(keys[:, 1].max()) >> 60 or int(keys[:, 2].max()) >> 4):
        return None
    return np.asarray((keys[:, 1] << np.uint64(4)) | keys[:, 2], dtype=np.uint64)


def _increasing(words: npt.NDArray[np.uint64]) -> bool:
    return len(words) < 2 or bool(np.all(words[:-1] < words[1:]))


def _stitch_owned(pieces: Sequence[Piece]) -> tuple[FloatArray, IntArray, FloatArray | None] | None:
    """:func:`_stitch`'s mesh from each tile's own vertices, without sorting: a tile's
    own vertices and faces come in key order, and tiles ordered by their first own key
    lay them end to end in the whole mesh's order. None when the keys do not pack or
    the pieces are not laid out so (the general way is taken then)."""
    packed = [_packed_keys(np.asarray(p.keys)) for p in pieces]
    face_packed = [_packed_keys(np.asarray(p.face_keys)) for p in pieces]
    if any(k is None for k in packed) or any(k is None for k in face_packed):
        return None
    owned = [np.asarray(p.owned, dtype=bool) for p in pieces]
    own_keys = [k[o] for k, o in zip(packed, owned)]  # type: ignore[index]
    # Tiles without an own vertex make no face (a cell's faces use its own vertex).
    if any(len(k) == 0 and len(p.faces) for k, p in zip(own_keys, pieces)):
        return None
    tiles = sorted((t for t in range(len(pieces)) if len(own_keys[t])), key=lambda t: int(own_keys[t][0]))
    keys = np.concatenate([own_keys[t] for t in tiles]) if tiles else np.empty(0, np.uint64)
    face_keys = np.concatenate([face_packed[t] for t in tiles]) if tiles else np.empty(0, np.uint64)
    if not _increasing(keys) or not _increasing(face_keys):
        return None
    with_normals = bool(pieces) and pieces[0].normals is not None
    vertices = np.concatenate([np.asarray(pieces[t].vertices)[owned[t]] for t in tiles] or [np.zeros((0, 3))])
    normals = None
    if with_normals:
        normals = np.concatenate([np.asarray(pieces[t].normals)[owned[t]] for t in tiles] or [np.zeros((0, 3))])
    offsets = np.cumsum([0] + [len(own_keys[t]) for t in tiles])
    faces = []
    for k, t in enumerate(tiles):
        piece, mine = pieces[t], owned[t]
        local = np.empty(len(mine), dtype=np.int64)
        local[mine] = offsets[k] + np.arange(len(own_keys[t]), dtype=np.int64)
        if not mine.all():
            queries = packed[t][~mine]  # type: ignore[index]
            at = np.minimum(np.searchsorted(keys, queries), max(len(keys) - 1, 0))
            if len(keys) == 0 or np.any(keys[at] != queries):
                return None  # a vertex that no tile owns: the general way keeps it
            # A key seen twice names one vertex: its copies must agree bit for bit.
            copies = np.asarray(piece.vertices)[~mine]
            if not np.array_equal(copies.view(np.uint64), vertices[at].view(np.uint64)):
                raise InternalFailure("tiles disagree on a shared vertex")
            if normals is not None and not np.array_equal(
                np.asarray(piece.normals)[~mine].view(np.uint64), normals[at].view(np.uint64)
            ):
                return None
            local[~mine] = at
        faces.append(local[np.asarray(piece.faces, dtype=np.int64)])
    all_faces = np.concatenate(faces) if faces else np.zeros((0, 3), np.int64)
    return (
        np.ascontiguousarray(vertices),
        np.ascontiguousarray(all_faces.reshape(-1, 3).astype(np.int64, copy=False)),
        None if normals is None else np.ascontiguousarray(normals),
    )


def _stitch(pieces: Sequence[Piece]) -> tuple[FloatArray, IntArray, FloatArray | None, dict[str, Any]]:
    """The pieces of all tiles as one mesh: vertices by key, once, in the whole mesh's
    order; faces renumbered, in its order; the statistics summed (``initial_grid_crossed``
    when any tile's grid crossed). Raises InternalFailure when two pieces give one key
    different coordinates."""
    stats: dict[str, Any] = {"tiles": len(pieces)}
    for name in ("calls", "points", "field_seconds", "seconds"):
        stats[name] = sum(p.stats.get(name, 0) for p in pieces)
    stats["initial_grid_crossed"] = any(p.stats.get("initial_grid_crossed", True) for p in pieces)
    laid = _stitch_owned(pieces)
    return (*(_stitch_by_keys(pieces) if laid is None else laid), stats)


def _stitch_by_keys(pieces: Sequence[Piece]) -> tuple[FloatArray, IntArray, FloatArray | None]:
    """:func:`_stitch`'s mesh the general way: every copy of every vertex sorted by
    key, the first of each key kept; the faces sorted by their keys."""
    with_normals = bool(pieces) and pieces[0].normals is not None
    keys = np.concatenate([p.keys for p in pieces]) if pieces else np.zeros((0, 3), np.uint64)
    vertices = np.concatenate([p.vertices for p in pieces]) if pieces else np.zeros((0, 3))
    normals = np.concatenate([p.normals for p in pieces if p.normals is not None]) if with_normals else None
    order = _keys_order(keys)
    sorted_keys = keys[order]
    first = np.ones(len(order), dtype=bool)
    first[1:] = np.any(sorted_keys[1:] != sorted_keys[:-1], axis=1)
    index_of = np.empty(len(order), dtype=np.int64)
    index_of[order] = np.cumsum(first) - 1
    chosen = order[first]
    # A key seen twice names one vertex: its copies must agree bit for bit.
    if not np.array_equal(vertices[order].view(np.uint64), vertices[chosen][index_of[order]].view(np.uint64)):
        raise InternalFailure("tiles disagree on a shared vertex")
    offsets = np.cumsum([0] + [len(p.vertices) for p in pieces])
    faces = (
        np.concatenate([index_of[p.faces + offsets[k]] for k, p in enumerate(pieces)])
        if pieces
        else np.zeros((0, 3), np.int64)
    )
    face_keys = np.concatenate([p.face_keys for p in pieces]) if pieces else np.zeros((0, 3), np.uint64)
    face_order = _keys_order(face_keys)
    return (
        np.ascontiguousarray(vertices[chosen]),
        np.ascontiguousarray(faces[face_order].astype(np.int64)),
        None if normals is None else np.ascontiguousarray(normals[chosen]),
    )


def _mesh_tiles_serial(
    field: Callable[..., Any], bbox_min: Any, bbox_max: Any, *, tile_depth: SupportsIndex = 1, **mesh_options: Any
) -> Mesh:
    """``voxtrel.mesh`` by tiles, one after another in this process: every tile of
    :func:`_tile_regions` meshed by :func:`_mesh_piece`, stitched, then finished as the
    door finishes its mesh. The same vertices and faces as ``voxtrel.mesh``."""
    depths = {k: mesh_options[k] for k in ("min_depth", "max_depth") if k in mesh_options}
    regions = _tile_regions(bbox_min, bbox_max, tile_depth=tile_depth, **depths)
    facts = _tile_facts(field, bbox_min, bbox_max, **mesh_options)
    pieces = [_mesh_piece(field, bbox_min, bbox_max, region=r, **facts, **mesh_options) for r in regions]
    vertices, faces, normals, stats = _stitch(pieces)
    options, adapted = _request(field, bbox_min, bbox_max, **mesh_options)
    options["largest_pending"] = options["keep_largest"]
    # _tile_facts' batch counts too.
    stats["calls"] += 1
    stats["points"] += _initial_grid_size(options)
    return _finish(vertices, faces, normals, stats, options, field=adapted)
