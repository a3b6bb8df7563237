"""Triangles against measured error: voxtrel.mesh(adaptive=True, tolerance=...) against the
uniform mesh at the same max_depth and against OpenVDB's adaptive meshing (volumeToMesh's
`adaptivity`) at equal measured error. Prints one markdown table.

    .venv/bin/python bench/bench_adaptive.py                      # max_depth 9, all shapes
    .venv/bin/python bench/bench_adaptive.py --depth 7 --no-vdb   # quick look
    .venv/bin/python bench/bench_adaptive.py --out bench/results/adaptive.md

Box (-1.5,)*3 .. (1.5,)*3, min_depth 4; a cell is 3 / 2**depth. Error: the largest |f| over
15 points per triangle (corners, the quarter, half and three-quarter points of each edge,
three inside), in cells; |f| is the distance for the sphere, box and torus, close to it
near the bracket's surface, and a field value for the gyroid. Closed: voxtrel.check_mesh.
Self-intersections: MeshLab's per-face test through pymeshlab (pip install pymeshlab),
when installed (on float32 corners: it also flags coplanar neighbours that only lie side
by side, and corners that touch to float precision), and our exact count of pairs that
meet where they should not: voxtrel.crossings.crossing_pairs (no corner in common) plus
corner_pairs (meeting beyond a shared corner or edge). OpenVDB: Debian's python3-openvdb on /usr/bin/python3 (apt-get install
python3-openvdb), given the field sampled on the (2**depth + 1)**3 lattice of the same
cube (float32, clipped to 3 cells) through a .npy file; its quads count as two triangles
and its sweep of adaptivity 0 .. 1 is matched to each voxtrel row by the fewest triangles
whose measured error is no larger than that row's.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import voxtrel
from voxtrel import fields
from voxtrel.crossings import corner_pairs, crossing_pairs

# The bracket is the test suite's, so that tests and benchmark mesh the same part.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from sample_fields import bracket, largest_error  # noqa: E402

HERE = Path(__file__).resolve().parent
LOW, HIGH = (-1.5,) * 3, (1.5,) * 3
SYSTEM_PYTHON = "/usr/bin/python3"
ADAPTIVITY = (0.0, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0)


# name -> (field, tolerances in cells)
SHAPES = {
    "sphere": (lambda: fields.sphere(1.0), (0.1, 0.25)),
    "box": (lambda: fields.box((1.0, 0.7, 0.5)), (0.01, 0.1)),
    "bracket": (bracket, (0.1,)),
    "torus": (lambda: fields.torus(0.9, 0.3), (0.1, 0.25)),
    "gyroid": (lambda: fields.gyroid(period=0.8) & fields.sphere(1.2), (0.1,)),
}
BOX_CORNERS = np.array([[x, y, z] for x in (-1, 1) for y in (-0.7, 0.7) for z in (-0.5, 0.5)])


def self_intersections(vertices: np.ndarray, faces: np.ndarray) -> int | None:
    try:
        import pymeshlab
    except ImportError:
        return None
    ms = pymeshlab.MeshSet()
    ms.add_mesh(pymeshlab.Mesh(vertex_matrix=vertices, face_matrix=faces.astype(np.int32)))
    ms.compute_selection_by_self_intersections_per_face()
    return int(ms.current_mesh().selected_face_number())


def corner_distance(vertices: np.ndarray) -> float:
    return max(float(np.min(np.linalg.norm(vertices - c, axis=1))) for c in BOX_CORNERS)


def run_voxtrel(field, depth: int, tolerance: float | None) -> dict:
    start = time.perf_counter()
    mesh = voxtrel.mesh(field, LOW, HIGH, min_depth=4, max_depth=depth, adaptive=tolerance is not None,
                        tolerance=tolerance, normals=False)
    seconds = time.perf_counter() - start
    check = mesh.check()
    return {"mesh": mesh, "seconds": seconds, "triangles": len(mesh.faces), "points": mesh.stats["points"],
            "simplify": mesh.stats["stage_seconds"].get("simplify", 0.0), "watertight": check.is_watertight,
            "parts": check.parts, "euler": check.euler_characteristic}


def sample_grid(field, depth: int, path: str) -> None:
    n = 2**depth + 1
    spacing = (HIGH[0] - LOW[0]) / 2**depth
    grid = np.lib.format.open_memmap(path, mode="w+", dtype=np.float32, shape=(n, n, n))
    j, k = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    for i in range(n):
        points = np.stack([np.full(j.size, LOW[0] + i * spacing), LOW[1] + j.ravel() * spacing,
                           LOW[2] + k.ravel() * spacing], axis=1)
        values, _ = field(points)
        grid[i] = np.asarray(values, dtype=np.float32).reshape(n, n)
    grid.flush()
    del grid


def run_openvdb(field, depth: int, workdir: str) -> list[dict] | str:
    if not Path(SYSTEM_PYTHON).exists():
        return "no /usr/bin/python3"
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import pyopenvdb"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "pyopenvdb not importable on /usr/bin/python3 (apt-get install python3-openvdb)"
    path = os.path.join(workdir, "grid.npy")
    started = time.perf_counter()
    sample_grid(field, depth, path)
    sampled = time.perf_counter() - started
    spacing = (HIGH[0] - LOW[0]) / 2**depth
    prefix = os.path.join(workdir, "vdb")
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "openvdb_worker.py"), path, *map(str, LOW), str(spacing),
                           prefix, *map(str, ADAPTIVITY)], capture_output=True, text=True)
    if proc.returncode != 0:
        return "OpenVDB worker failed: " + proc.stderr.strip().splitlines()[-1]
    rows = []
    for line in proc.stdout.splitlines():
        info = json.loads(line)
        data = np.load(f"{prefix}-{info['adaptivity']}.npz")
        vertices, faces = data["points"], data["triangles"]
        check = voxtrel.check_mesh(vertices, faces)
        rows.append({**info, "error": largest_error(field, vertices, faces), "watertight": check.is_watertight,
                     "sample_seconds": sampled})
    os.remove(path)
    return rows


def cells(value: float, cell: float) -> str:
    return f"{value / cell:.3g}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depth", type=int, default=9)
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--no-vdb", action="store_true", help="leave OpenVDB out")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    cell = (HIGH[0] - LOW[0]) / 2**args.depth
    lines = [
        f"max_depth {args.depth} (cell {cell:.4g}), min_depth 4, box -1.5 .. 1.5; errors in cells; "
        f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}",
        "",
        "| shape | tolerance (cells) | triangles | uniform triangles | fewer | error | uniform error | "
        "closed, same parts and Euler | self-intersecting faces (MeshLab) | exact pairs (apart + sharing) | time s (simplify) | uniform s | time ratio | "
        "points ratio | OpenVDB triangles at <= error (adaptivity) | fewer than OpenVDB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    notes = []
    for name in args.shapes.split(","):
        make, tolerances = SHAPES[name]
        field = make()
        base = run_voxtrel(field, args.depth, None)
        base_error = largest_error(field, base["mesh"].vertices, base["mesh"].faces)
        vdb: list[dict] | str = "not run"
        if not args.no_vdb:
            with tempfile.TemporaryDirectory() as workdir:
                vdb = run_openvdb(field, args.depth, workdir)
        if isinstance(vdb, list):
            sweep = ", ".join(f"{r['adaptivity']:g}: {r['triangles']:,} tris, err {r['error'] / cell:.3g}"
                              f"{'' if r['watertight'] else ' (open)'}" for r in vdb)
            notes.append(f"- {name}: OpenVDB sweep: {sweep}")
        else:
            notes.append(f"- {name}: OpenVDB {vdb}")
        for tol in tolerances:
            run = run_voxtrel(field, args.depth, tol * cell)
            mesh = run["mesh"]
            error = largest_error(field, mesh.vertices, mesh.faces)
            same = (run["watertight"] and run["parts"] == base["parts"] and run["euler"] == base["euler"])
            crossing = self_intersections(mesh.vertices, mesh.faces)
            apart = len(crossing_pairs(mesh.vertices, mesh.faces))
            sharing = len(corner_pairs(mesh.vertices, mesh.faces))
            if isinstance(vdb, list):
                fit = [r for r in vdb if r["error"] <= error]
                if fit:
                    best = min(fit, key=lambda r: r["triangles"])
                    vdb_text = f"{best['triangles']:,} ({best['adaptivity']:g})"
                    ratio = f"{best['triangles'] / run['triangles']:.2f}x"
                else:
                    least = min(vdb, key=lambda r: r["error"])
                    vdb_text = f"none (its least error {least['error'] / cell:.3g})"
                    ratio = "-"
            else:
                vdb_text, ratio = "-", "-"
            if name == "box":
                notes.append(f"- box at tolerance {tol} cells: farthest box corner from a vertex "
                             f"{corner_distance(mesh.vertices) / cell:.3g} cells (uniform "
                             f"{corner_distance(base['mesh'].vertices) / cell:.3g})")
            lines.append(
                f"| {name} | {tol:g} | {run['triangles']:,} | {base['triangles']:,} | "
                f"{base['triangles'] / run['triangles']:.1f}x | {cells(error, cell)} | {cells(base_error, cell)} | "
                f"{'yes' if same else 'NO'} | {'-' if crossing is None else crossing} | {apart} + {sharing} | "
                f"{run['seconds']:.2f} ({run['simplify']:.2f}) | {base['seconds']:.2f} | "
                f"{run['seconds'] / base['seconds']:.2f} | {run['points'] / base['points']:.2f} | {vdb_text} | {ratio} |"
            )
            print(lines[-1], file=sys.stderr, flush=True)
    text = "\n".join(lines + ["", *notes]) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
