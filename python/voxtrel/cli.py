"""The ``voxtrel`` command: mesh a built-in shape or a field of your own.

Run ``voxtrel --help`` (or ``python -m voxtrel --help``) for the options.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import math
import os
import sys
import time
import traceback
from collections.abc import Callable, Sequence
from typing import IO, Any, NoReturn

import numpy as np
import numpy.typing as npt

from . import __version__, fields
from .check import check_mesh
from .chunking import chunked
from .export import FORMATS, mesh_format
from .volume import VOLUME_SUFFIXES, GridField, load_volume

__all__ = ["SHAPES", "main"]

FloatArray = npt.NDArray[np.float64]


def _csg_part() -> fields.Field:
    block = fields.rounded_box((0.9, 0.9, 0.9), 0.12)
    drilled = block - fields.sphere(0.55, center=(0.9, 0.9, 0.9)) - fields.capsule(
        (0.0, 0.0, -1.5), (0.0, 0.0, 1.5), 0.35
    )
    return fields.smooth_union(drilled, fields.torus(0.75, 0.14, center=(0.0, 0.0, 0.9)), 0.1)


#: Built-in shapes: name -> (factory, description). All fit in the default box.
SHAPES: dict[str, tuple[Callable[[], fields.Field], str]] = {
    "sphere": (lambda: fields.sphere(1.0), "sphere of radius 1"),
    "box": (lambda: fields.box((1.0, 0.7, 0.5)), "box 2 x 1.4 x 1 with sharp edges"),
    "rounded-box": (
        lambda: fields.rounded_box((1.0, 0.7, 0.5), 0.2),
        "box 2 x 1.4 x 1 with edges rounded by 0.2",
    ),
    "torus": (lambda: fields.torus(0.9, 0.3), "torus, radii 0.9 and 0.3, around z"),
    "capsule": (
        lambda: fields.capsule((-0.7, -0.4, -0.3), (0.7, 0.4, 0.3), 0.4),
        "capsule of radius 0.4 along a tilted segment",
    ),
    "gyroid": (
        lambda: fields.gyroid(period=0.8) & fields.sphere(1.2),
        "gyroid of period 0.8 cut to a ball of radius 1.2",
    ),
    "csg": (_csg_part, "rounded cube, a corner and a hole cut out, a ring blended on top"),
}

_DEFAULT_MIN = (-1.5, -1.5, -1.5)
_DEFAULT_MAX = (1.5, 1.5, 1.5)


class CommandError(Exception):
    """A problem with the command line or its inputs: one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _build_parser() -> argparse.ArgumentParser:
    shapes = "\n".join(f"  {name:<12} {text}" for name, (_, text) in SHAPES.items())
    parser = _Parser(
        prog="voxtrel",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Mesh the zero set (or another level set) of an implicit field by "
        "Dual Contouring on an octree.",
        epilog=f"built-in shapes:\n{shapes}\n\n"
        "A field of your own is a callable taking a float64 array of shape (N, 3) and\n"
        "returning (values (N,), gradients (N, 3) or None); name it as module:function\n"
        "(imported from the current directory or the installed packages) or as\n"
        "path/to/file.py:function.\n\n"
        "A volume is a .npy file (axis 0 is x, spacing 1) or a .nii/.nii.gz file (with\n"
        "nibabel; spacing from the header), interpolated trilinearly; use\n"
        "--max-depth 8 for 256 samples a side.\n\n"
        "examples:\n"
        "  voxtrel torus -o torus.ply --preview torus.png\n"
        "  voxtrel my_shapes.py:bracket --bbox-min -2 -1 -1 --bbox-max 2 1 1 -o bracket.stl\n",
    )
    parser.add_argument("shape", help="built-in shape name, module:function, file.py:function or a volume (.npy, .nii)")
    parser.add_argument(
        "-o", "--output", metavar="FILE",
        help=f"write the mesh; the format follows the extension ({', '.join('.' + k for k in FORMATS)})",
    )
    parser.add_argument("--bbox-min", nargs=3, type=float, metavar=("X", "Y", "Z"),
                        help="lower corner of the box to mesh (default -1.5 -1.5 -1.5; a volume's own box)")
    parser.add_argument("--bbox-max", nargs=3, type=float, metavar=("X", "Y", "Z"),
                        help="upper corner of the box to mesh (default 1.5 1.5 1.5; a volume's own box)")
    parser.add_argument("--min-depth", type=int, default=3, metavar="D",
                        help="depth of the uniform starting grid, 0..31 and at most --max-depth (default 3)")
    parser.add_argument("--max-depth", type=int, default=7, metavar="D",
                        help="finest octree depth, 0..31: the smallest cells are 1/2^D of the box's "
                        "largest side (default 7)")
    parser.add_argument("--angle", "--angle-threshold-deg", dest="angle", type=float, default=30.0,
                        metavar="DEG", help="normals further apart than this make a sharp feature (default 30)")
    parser.add_argument("--iso", "--iso-value", dest="iso", type=float, default=0.0, metavar="VALUE",
                        help="the level to mesh (default 0)")
    parser.add_argument("--inside", choices=("above", "below"),
                        help="where the object lies relative to the level: 'above' for scans, whose objects "
                        "are bright (the default for volumes), 'below' for signed distances (the default "
                        "for other fields); the mesh faces out of it")
    parser.add_argument("--lipschitz", type=float, metavar="L",
                        help="a bound on the field's slope (1 for a signed distance): every cell the surface "
                        "may cross is refined, so no thin part is missed (default: the field's own bound, "
                        "which built-in shapes and volumes have)")
    parser.add_argument("--adaptive", action="store_true",
                        help="keep coarse cells away from detail (fewer triangles; may leave small gaps)")
    parser.add_argument("--tolerance", type=float, metavar="DIST",
                        help="mesh at --max-depth, then merge triangles where the surface moves by at most "
                        "DIST (in the field's units); closed and manifold, implies --adaptive")
    parser.add_argument("--largest", action="store_true",
                        help="keep only the connected part with the most triangles (default: every part)")
    parser.add_argument("--exact", action="store_true",
                        help="evaluate the field at the fixed points of voxtrel.extract_mesh instead of "
                        "as few points as possible")
    parser.add_argument("--chunk-size", type=int, metavar="N",
                        help="call the field with at most N points at a time")
    parser.add_argument("--preview", metavar="PNG",
                        help="also draw a shaded picture of the mesh into a .png file; needs "
                        "Pillow (pip install pillow, or matplotlib, or pip install 'voxtrel[preview]')")
    parser.add_argument("--tiles-depth", type=int, metavar="K",
                        help="mesh the lattice in 8^K tiles, each a task on a Dask cluster (a local one of "
                        "worker processes unless --scheduler is given); the same mesh, and a .ply output is "
                        "written a tile at a time; K at most --min-depth; needs pip install 'voxtrel[distributed]'")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler to send the tiles to (e.g. tcp://10.0.0.5:8786); implies "
                        "--tiles-depth 2 unless given")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show the live status line even when stderr is not a terminal")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show the live status line")
    parser.add_argument("--debug", action="store_true", help="show full tracebacks on errors")
    parser.add_argument("--version", action="version", version=f"voxtrel {__version__}")
    return parser


def _import_target(target: str) -> Any:
    if target.endswith(".py") or "/" in target or os.sep in target:
        path = os.path.abspath(target)
        if not os.path.isfile(path):
            raise CommandError(f"no such file: {target}")
        name = os.path.splitext(os.path.basename(path))[0]
        module_spec = importlib.util.spec_from_file_location(name, path)
        if module_spec is None or module_spec.loader is None:
            raise CommandError(f"cannot load {target} as a Python module")
        module = importlib.util.module_from_spec(module_spec)
        # Registered like an imported module (dataclasses and pickle look classes up
        # there), unless that would hide a module of the same name.
        registered = sys.modules.setdefault(name, module) is module
        # Let the file import its neighbours, as it would when run as a script.
        sys.path.insert(0, os.path.dirname(path))
        try:
            module_spec.loader.exec_module(module)
        except (Exception, SystemExit) as error:
            if registered:
                del sys.modules[name]
            raise CommandError(f"cannot import {target}: {type(error).__name__}: {error}") from error
        finally:
            sys.path.remove(os.path.dirname(path))
        return module
    # A console script does not put the working directory on the path; a user
    # naming module:function means a module here or an installed one.
    if os.getcwd() not in sys.path and "" not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        return importlib.import_module(target)
    except (Exception, SystemExit) as error:
        raise CommandError(f"cannot import module '{target}': {type(error).__name__}: {error}") from error


def load_field(source: str) -> Callable[[FloatArray], Any]:
    """The field named on the command line: a built-in shape, a volume file or module:function."""
    if source in SHAPES:
        return SHAPES[source][0]()
    if source.lower().endswith(VOLUME_SUFFIXES):
        try:
            return load_volume(source)
        except (OSError, ImportError, ValueError, TypeError) as error:
            raise CommandError(f"cannot read volume {source}: {error}") from error
    if ":" not in source:
        raise CommandError(
            f"unknown shape '{source}': built-in shapes are {', '.join(SHAPES)}; "
            "a field of your own is given as module:function or file.py:function"
        )
    target, _, name = source.rpartition(":")
    if not target or not name:
        raise CommandError(f"'{source}' is not of the form module:function or file.py:function")
    found: Any = _import_target(target)
    for part in name.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise CommandError(f"{target} has no attribute '{name}'") from None
    if not callable(found):
        raise CommandError(f"{source} is a {type(found).__name__}, not a callable field")
    field: Callable[[FloatArray], Any] = found
    return field


def _check_box(low: Sequence[float], high: Sequence[float]) -> None:
    if not all(math.isfinite(v) for v in (*low, *high)):
        raise CommandError("bad bounds: every coordinate of --bbox-min and --bbox-max must be finite")
    if not all(a < b for a, b in zip(low, high)):
        raise CommandError(
            f"bad bounds: --bbox-min {' '.join(map(str, low))} must lie below "
            f"--bbox-max {' '.join(map(str, high))} on every axis"
        )


#: The deepest octree level: corner coordinates are 32-bit lattice indices.
MAX_DEPTH = 31


def _check_depths(min_depth: int, max_depth: int) -> None:
    """The rule of extract_mesh, in its words, but without its modulo-256 wrap."""
    for name, depth in (("min_depth", min_depth), ("max_depth", max_depth)):
        if depth < 0:
            raise CommandError(f"{name} ({depth}) must not be negative")
    if max_depth > MAX_DEPTH:
        raise CommandError(
            f"max_depth ({max_depth}) must be at most {MAX_DEPTH}: "
            "corner coordinates are 32-bit lattice indices"
        )
    if min_depth > max_depth:
        raise CommandError(f"min_depth ({min_depth}) must not be greater than max_depth ({max_depth})")


def _check_writable(path: str) -> None:
    """Refuse, before any meshing, an output that cannot be created or replaced."""
    if os.path.isdir(path):
        raise CommandError(f"cannot write '{path}': it is a folder")
    folder = os.path.dirname(os.path.abspath(path))
    shown = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise CommandError(f"cannot write '{path}': there is no folder '{shown}'")
    if os.path.exists(path):
        if not os.access(path, os.W_OK):
            raise CommandError(f"cannot write '{path}': the file is not writable")
    elif not os.access(folder, os.W_OK | os.X_OK):
        raise CommandError(f"cannot write '{path}': the folder '{shown}' is not writable")


class FieldFailed(Exception):
    """The field named on the command line raised ``error``: reported as
    "SHAPE raised TYPE: message", since the one line the command prints has no
    traceback to show whose code it was."""

    def __init__(self, source: str, error: Exception) -> None:
        super().__init__(f"{source} raised {type(error).__name__}: {error}")
        self.error = error


class FieldMonitor:
    """Counts the calls and points of a field and, optionally, shows them live.

    The status line is redrawn in place on ``stream`` before a call of the field
    (at most ten times a second), so a slow field shows what it is working on.
    """

    def __init__(self, field: Callable[[FloatArray], Any], stream: IO[str] | None) -> None:
        self.field = field
        # Messages about the field's results name the user's field, not this counter.
        self.__qualname__ = getattr(field, "__qualname__", None) or getattr(field, "__name__", None) or type(
            field
        ).__name__
        # What the mesher reads off a field passes through the count.
        self.lipschitz = getattr(field, "lipschitz", None)
        self.inside = getattr(field, "inside", "below")
        self.value_ranges = getattr(field, "value_ranges", None)
        self.stream = stream
        self.calls = 0
        self.points = 0
        self.started = time.perf_counter()
        self._drawn_at = -math.inf
        self._drawn = False
        # What the field itself raised, if it did.
        self.raised: Exception | None = None

    def __call__(self, points: FloatArray) -> Any:
        self.calls += 1
        self.points += len(points)
        if self.stream is not None:
            now = time.perf_counter()
            if now - self._drawn_at >= 0.1:
                self._drawn_at = now
                self._drawn = True
                self.stream.write(
                    f"\r\x1b[Kfield call {self.calls}: {len(points):,} points, "
                    f"{self.points:,} so far, {now - self.started:.1f} s"
                )
                self.stream.flush()
        try:
            return self.field(points)
        except Exception as error:
            self.raised = error
            raise

    def clear(self) -> None:
        """Remove the status line, leaving the cursor at the start of the line."""
        if self.stream is not None and self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def _run(args: argparse.Namespace) -> int:
    field = load_field(args.shape)
    # A volume is meshed whole unless a box is given.
    bounds = field.bounds if isinstance(field, GridField) else (_DEFAULT_MIN, _DEFAULT_MAX)
    low = tuple(args.bbox_min if args.bbox_min is not None else bounds[0])
    high = tuple(args.bbox_max if args.bbox_max is not None else bounds[1])
    _check_box(low, high)
    _check_depths(args.min_depth, args.max_depth)
    if args.tolerance is not None:
        if not math.isfinite(args.tolerance) or args.tolerance < 0:
            raise CommandError(f"tolerance must be a finite distance of at least 0, got {args.tolerance:g}")
        args.adaptive = True
    if args.chunk_size is not None and args.chunk_size < 1:
        raise CommandError(f"--chunk-size must be at least 1, got {args.chunk_size}")
    if args.lipschitz is not None and not (args.lipschitz > 0.0 and math.isfinite(args.lipschitz)):
        raise CommandError(f"--lipschitz must be a positive number, got {args.lipschitz:g}")
    if args.output is not None:
        try:
            mesh_format(args.output)
        except ValueError as error:
            raise CommandError(str(error)) from None
        _check_writable(args.output)
    if args.preview is not None:
        if os.path.splitext(args.preview)[1].lower() != ".png":
            raise CommandError(f"cannot write '{args.preview}': the preview is a PNG picture (.png)")
        try:
            import PIL  # noqa: F401
        except ImportError:
            raise CommandError("--preview needs Pillow (pip install pillow, or matplotlib, which brings it)") from None
        _check_writable(args.preview)
        if args.output is not None and os.path.abspath(args.output) == os.path.abspath(args.preview):
            raise CommandError("-o and --preview name the same file")

    from .meshing import mesh

    if args.tiles_depth is not None or args.scheduler is not None:
        return _run_tiled(args, field, low, high)
    show = sys.stderr.isatty() if args.progress is None else args.progress
    monitor = FieldMonitor(field, sys.stderr if show else None)
    if args.inside is not None:
        monitor.inside = args.inside
    if args.lipschitz is not None:
        monitor.lipschitz, monitor.value_ranges = args.lipschitz, None
    eval_fn: Any = monitor
    if args.chunk_size is not None:
        eval_fn = chunked(monitor, args.chunk_size)
        for name in ("lipschitz", "inside", "value_ranges"):
            setattr(eval_fn, name, getattr(monitor, name))

    started = monitor.started = time.perf_counter()
    try:
        result = mesh(
            eval_fn, low, high, min_depth=args.min_depth, max_depth=args.max_depth,
            angle_threshold_deg=args.angle, iso_value=args.iso, adaptive=args.adaptive,
            keep="largest" if args.largest else "all", normals=True, tolerance=args.tolerance,
            evaluation="exact" if args.exact else "economical",
        )
    except Exception as error:
        if error is monitor.raised:
            raise FieldFailed(args.shape, error) from None
        raise
    finally:
        monitor.clear()
    elapsed = time.perf_counter() - started
    vertices, faces = result.vertices, result.faces
    found = check_mesh(vertices, faces, result.normals)

    lines = [
        ("vertices", f"{len(vertices):,}"),
        ("triangles", f"{len(faces):,}"),
        ("parts", f"{found.parts:,}"),
        ("field calls", f"{monitor.calls:,}"),
        ("evaluations", f"{monitor.points:,} points"),
        ("time", f"{elapsed:.2f} s"),
        ("watertight", "yes" if found.is_watertight else "no (" + ", ".join(found.problems()) + ")"),
    ]
    flaws = [f"{count:,} {what}" for count, what in (
        (found.degenerate_triangles, "zero-area"),
        (found.facing_against or 0, "facing against the field"),
    ) if count]
    lines.append(("flaws", "none" if not flaws else ", ".join(flaws) + " triangles"))
    if len(faces) == 0:
        _print_summary(args, low, high, lines)
        hint = ""
        if isinstance(field, GridField):
            data = field.values
            hint = (
                f" (the volume's values run from {float(np.min(data)):g} to {float(np.max(data)):g}; "
                "choose a level between them with --iso)"
            )
        print(
            f"voxtrel: error: no surface of level {args.iso:g} in the box at these depths{hint}; "
            "nothing written",
            file=sys.stderr,
        )
        return 1
    # Each output is attempted even when another one failed, and the summary says
    # what was written before the error does.
    failed = []
    if args.output is not None:
        from .export import save_mesh

        try:
            kind = save_mesh(args.output, vertices, faces)
        except Exception as error:  # noqa: BLE001 - reported below, after the summary
            lines.append(("not written", args.output))
            failed.append((args.output, error))
        else:
            lines.append(("wrote", f"{args.output} ({FORMATS[kind]})"))
    if args.preview is not None:
        from .preview import render_preview

        try:
            render_preview(args.preview, vertices, faces, title=args.shape, closed=found.is_watertight)
        except Exception as error:  # noqa: BLE001
            lines.append(("not written", args.preview))
            failed.append((args.preview, error))
        else:
            lines.append(("preview", args.preview))

    _print_summary(args, low, high, lines)
    for path, problem in failed:
        if args.debug:
            traceback.print_exception(problem)
        print(f"voxtrel: error: could not write {path}: {type(problem).__name__}: {problem}", file=sys.stderr)
    return 1 if failed else 0


class _Stated:
    """A field with what the command line says about it (inside, Lipschitz bound),
    picklable so that it travels to the workers of a cluster."""

    def __init__(self, field: Callable[[FloatArray], Any], inside: str | None, lipschitz: float | None) -> None:
        self.field = field
        self.__qualname__ = getattr(field, "__qualname__", None) or type(field).__name__
        self.inside = inside if inside is not None else getattr(field, "inside", "below")
        self.lipschitz = lipschitz if lipschitz is not None else getattr(field, "lipschitz", None)
        if lipschitz is None:
            self.value_ranges = getattr(field, "value_ranges", None)

    def __call__(self, points: FloatArray) -> Any:
        return self.field(points)


def _run_tiled(args: argparse.Namespace, field: Any, low: tuple[float, ...], high: tuple[float, ...]) -> int:
    """Meshing by tiles on a Dask cluster; a .ply output is written a tile at a time."""
    from .tiled import mesh_tiled

    depth = 2 if args.tiles_depth is None else args.tiles_depth
    if not 0 <= depth <= args.min_depth:
        raise CommandError(f"--tiles-depth ({depth}) must lie between 0 and --min-depth ({args.min_depth})")
    if args.chunk_size is not None:
        from .chunking import chunked

        inner = field
        field = chunked(field, args.chunk_size)
        for name in ("lipschitz", "inside", "value_ranges"):
            if hasattr(inner, name):
                setattr(field, name, getattr(inner, name))
    if args.inside is not None or args.lipschitz is not None:
        field = _Stated(field, args.inside, args.lipschitz)
    try:
        import distributed
    except ImportError:
        raise CommandError("--tiles-depth and --scheduler need Dask: pip install 'voxtrel[distributed]'") from None
    client = None
    if args.scheduler is not None:
        try:
            client = distributed.Client(args.scheduler, timeout=30)
        except (OSError, TimeoutError, ValueError) as error:
            raise CommandError(f"cannot reach the Dask scheduler at {args.scheduler}: {error}") from None
    show = sys.stderr.isatty() if args.progress is None else args.progress

    def report(done: int, total: int) -> None:
        if show:
            sys.stderr.write(f"\r\x1b[Ktiles {done:,} of {total:,}")
            sys.stderr.flush()

    stream = args.output is not None and mesh_format(args.output) == "ply" and not args.largest \
        and args.preview is None
    options = dict(
        min_depth=args.min_depth, max_depth=args.max_depth, angle_threshold_deg=args.angle, iso_value=args.iso,
        adaptive=args.adaptive, keep="largest" if args.largest else "all", normals=True, tolerance=args.tolerance,
        evaluation="exact" if args.exact else "economical",
    )
    started = time.perf_counter()
    try:
        result = mesh_tiled(field, low, high, tile_depth=depth, client=client,
                            output=args.output if stream else None, progress=report, **options)
    finally:
        if show:
            sys.stderr.write("\r\x1b[K")
        if client is not None:
            client.close()
    elapsed = time.perf_counter() - started
    stats = result if stream else result.stats
    where = args.scheduler or "a local cluster"
    lines = [("tiles", f"{stats['tiles']:,} on {where}")]
    if stream:
        lines += [
            ("vertices", f"{stats['vertices']:,}"),
            ("triangles", f"{stats['triangles']:,}"),
            ("field calls", f"{stats['calls']:,}"),
            ("evaluations", f"{stats['points']:,} points"),
            ("time", f"{elapsed:.2f} s"),
            ("wrote", f"{args.output} (binary PLY, written a tile at a time)"),
        ]
        if stats["tiles_reused"]:
            lines.insert(1, ("reused", f"{stats['tiles_reused']:,} tiles of an interrupted run"))
        _print_summary(args, low, high, lines)
        return 0
    found = check_mesh(result.vertices, result.faces, result.normals)
    lines += [
        ("vertices", f"{len(result.vertices):,}"),
        ("triangles", f"{len(result.faces):,}"),
        ("parts", f"{found.parts:,}"),
        ("field calls", f"{stats['calls']:,}"),
        ("evaluations", f"{stats['points']:,} points"),
        ("time", f"{elapsed:.2f} s"),
        ("watertight", "yes" if found.is_watertight else "no (" + ", ".join(found.problems()) + ")"),
    ]
    if len(result.faces) == 0:
        _print_summary(args, low, high, lines)
        print(f"voxtrel: error: no surface of level {args.iso:g} in the box at these depths; nothing written",
              file=sys.stderr)
        return 1
    if args.output is not None:
        from .export import save_mesh

        kind = save_mesh(args.output, result.vertices, result.faces)
        lines.append(("wrote", f"{args.output} ({FORMATS[kind]})"))
    if args.preview is not None:
        from .preview import render_preview

        render_preview(args.preview, result.vertices, result.faces, title=args.shape, closed=found.is_watertight)
        lines.append(("preview", args.preview))
    _print_summary(args, low, high, lines)
    return 0


def _print_summary(
    args: argparse.Namespace,
    low: tuple[float, ...],
    high: tuple[float, ...],
    lines: list[tuple[str, str]],
) -> None:
    mode = "adaptive" if args.adaptive else "full depth at the surface"
    if args.tolerance is not None:
        mode = f"simplified within {args.tolerance:g}"
    if args.largest:
        mode += ", largest part only"
    if args.exact:
        mode += ", exact evaluation"
    print(
        f"{args.shape}: box {list(low)} .. {list(high)}, depths {args.min_depth}..{args.max_depth}, "
        f"angle {args.angle:g}, iso {args.iso:g}, {mode}"
    )
    for label, text in lines:
        print(f"  {label:<12} {text}")


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of the ``voxtrel`` command; returns the exit status."""
    args = _build_parser().parse_args(argv)
    try:
        return _run(args)
    except CommandError as error:
        if args.debug:
            traceback.print_exc()
        print(f"voxtrel: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("voxtrel: interrupted", file=sys.stderr)
        return 130
    except FieldFailed as failed:
        if args.debug:
            traceback.print_exception(failed.error)
        hint = "" if args.debug else " (--debug shows the traceback)"
        print(f"voxtrel: error: {failed}{hint}", file=sys.stderr)
        return 1
    except Exception as error:
        # Raised by the field itself or by writing the output.
        if args.debug:
            traceback.print_exc()
        hint = "" if args.debug else " (--debug shows the traceback)"
        print(f"voxtrel: error: {type(error).__name__}: {error}{hint}", file=sys.stderr)
        return 1
