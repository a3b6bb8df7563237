"""The steps of a `voxtrel` command run around the meshing, timed against it.

For each shape and depth: the meshing (as the command does it), the watertight check of
the summary line, writing each output format, and the preview picture. Prints
a Markdown table; the last columns give each step as a share of the meshing.

    .venv/bin/python bench/bench_cli.py                     # max_depth 9, preview at 7
    .venv/bin/python bench/bench_cli.py --depths 9 10 --shapes sphere gyroid
    .venv/bin/python bench/bench_cli.py --preview-depths 7 8 9

Each step runs once (the meshing dominates and is not repeated); the machine's
load shows up in the numbers, so compare runs made one after the other.
"""

from __future__ import annotations

import argparse
import inspect
import tempfile
import time
from pathlib import Path

import voxtrel
from voxtrel import cli


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def watertight_step():
    """The check behind the summary's watertight line, whichever this version has."""
    if hasattr(voxtrel, "check_mesh"):
        return "check_mesh", lambda v, f: voxtrel.check_mesh(v, f)
    return "watertight_report", lambda v, f: cli.watertight_report(f)


def meshing_step():
    """What the command meshes with, whichever this version has: voxtrel.mesh as the
    command calls it, or extract_mesh."""
    if hasattr(voxtrel, "mesh"):
        def mesh(field, depth):
            result = voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, min_depth=3, max_depth=depth, normals=False)
            return result.vertices, result.faces

        return "voxtrel.mesh", mesh
    return "extract_mesh", lambda field, depth: voxtrel.extract_mesh(field, (-1.5,) * 3, (1.5,) * 3, 3, depth)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", nargs="+", default=["sphere", "gyroid"], choices=sorted(cli.SHAPES))
    parser.add_argument("--depths", nargs="+", type=int, default=[9])
    parser.add_argument("--preview-depths", nargs="*", type=int, default=[7],
                        help="depths at which the preview is drawn too (slow in older versions)")
    parser.add_argument("--formats", nargs="*", default=["ply", "obj", "stl"])
    args = parser.parse_args()

    check_name, check = watertight_step()
    meshing_name, meshing = meshing_step()
    print(f"meshing with {meshing_name}", flush=True)
    from voxtrel.preview import render_preview

    rows = []
    depths = sorted(set(args.depths) | set(args.preview_depths))
    with tempfile.TemporaryDirectory() as folder:
        for shape in args.shapes:
            field = cli.SHAPES[shape][0]()
            for depth in depths:
                (vertices, faces), mesh_s = timed(meshing, field, depth)
                steps: dict[str, float] = {}
                if depth in args.depths:
                    _, steps[check_name] = timed(check, vertices, faces)
                    for kind in args.formats:
                        path = Path(folder) / f"{shape}{depth}.{kind}"
                        _, steps[f"write .{kind}"] = timed(voxtrel.save_mesh, path, vertices, faces)
                        path.unlink()
                if depth in args.preview_depths:
                    path = Path(folder) / f"{shape}{depth}.png"
                    options = {"title": shape}
                    if "closed" in inspect.signature(render_preview).parameters:
                        # As the command draws it: a watertight mesh's hidden faces skipped.
                        options["closed"] = voxtrel.check_mesh(vertices, faces).is_watertight
                    _, steps["preview"] = timed(render_preview, path, vertices, faces, **options)
                rows.append((shape, depth, len(faces), mesh_s, steps))
                print(f"done {shape} depth {depth}", flush=True)

    names = []
    for *_, steps in rows:
        names += [n for n in steps if n not in names]
    print()
    print("| shape | depth | triangles | meshing s | " + " | ".join(f"{n} s (share)" for n in names) + " |")
    print("|---|---|---|---|" + "---|" * len(names))
    for shape, depth, triangles, mesh_s, steps in rows:
        cells = [
            f"{steps[n]:.2f} ({steps[n] / mesh_s:.0%})" if n in steps else "" for n in names
        ]
        print(f"| {shape} | {depth} | {triangles:,} | {mesh_s:.2f} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
