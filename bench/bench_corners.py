"""Box corners beside lattice points on the box's faces, and what keeping them costs.

Prints two markdown tables:

- corners: boxes whose faces, edges or corners pass exactly through (or within a
  hair of) lattice points, meshed at max_depth 7 over (-1,-1,-1)..(1,1,1) by
  economical evaluation without and with gradients and by exact evaluation: the
  largest distance from a box corner to its nearest vertex and the largest
  |field| at the vertices, both in finest cells;
- points: economical evaluation of bench_economical.py's fields at max_depth 8
  (min_depth 4, uniform, keep="all", normals=False): field points by stage,
  vertices, triangles with an angle under 5 degrees (slivers), largest |field| at
  the vertices (cells), and a digest of the mesh (vertices and faces), to tell
  which meshes a change moved; the box's corner error as in the corners table.

    .venv/bin/python bench/bench_corners.py
    .venv/bin/python bench/bench_corners.py --out /tmp/corners.json   # raw figures too
    .venv/bin/python bench/bench_corners.py --skip-points              # the corners table alone
"""
from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from economical_worker import BBOX_MAX, BBOX_MIN, BOX_HALF, FIELDS, MIN_DEPTH, make_field  # noqa: E402
from machine import cpu_name, git_revision  # noqa: E402

CORNER_DEPTH = 7
CORNER_CELL = 2.0 / 2**CORNER_DEPTH
POINTS_DEPTH = 8

TURN_Z = np.array([[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]])
TURN_X = np.array([[1.0, 0.0, 0.0], [0.0, 0.8, -0.6], [0.0, 0.6, 0.8]])

# name: (half extents, rotation, centre). The 3-4-5 turns put lattice points
# exactly on faces (and along lines of them); the axis-aligned box has every
# face on a lattice plane and its corners on lattice points; "hair" moves a
# face a hair off the lattice points it held.
CORNER_CASES = {
    "turned z": ((0.55, 0.45, 0.35), TURN_Z, (0.0, 0.0, 0.0)),
    "turned x": ((0.35, 0.55, 0.45), TURN_X, (0.0, 0.0, 0.0)),
    "turned z, moved a cell": ((0.55, 0.45, 0.35), TURN_Z, (CORNER_CELL, 0.0, 0.0)),
    "turned z, face a hair in": ((0.55 - 1e-9, 0.45, 0.35), TURN_Z, (0.0, 0.0, 0.0)),
    "turned z, face a hair out": ((0.55 + 1e-9, 0.45, 0.35), TURN_Z, (0.0, 0.0, 0.0)),
    "on lattice planes": ((0.5, 0.375, 0.25), np.eye(3), (0.0, 0.0, 0.0)),
}
CORNER_MODES = (("economical, values", "economical", False), ("economical, gradients", "economical", True),
                ("exact, values", "exact", False))


def box_field(half, turn, centre, gradients):
    from voxtrel import fields

    box = fields.box(half)
    c = np.asarray(centre)

    def field(p):
        values, grads = box((p - c) @ turn)
        return (values, grads @ turn.T) if gradients else values

    return field, box


def corner_row(name: str) -> dict:
    import voxtrel

    half, turn, centre = CORNER_CASES[name]
    corners = np.array([[x, y, z] for x in (-half[0], half[0]) for y in (-half[1], half[1])
                        for z in (-half[2], half[2])]) @ turn.T + np.asarray(centre)
    out = {}
    for label, evaluation, gradients in CORNER_MODES:
        field, box = box_field(half, turn, centre, gradients)
        m = voxtrel.mesh(field, BBOX_MIN, BBOX_MAX, max_depth=CORNER_DEPTH, normals=False, evaluation=evaluation)
        nearest = np.min(np.linalg.norm(m.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
        level = np.abs(box((m.vertices - np.asarray(centre)) @ turn)[0])
        out[label] = {"corner": float(nearest.max() / CORNER_CELL), "max_abs_f": float(level.max() / CORNER_CELL),
                      "points": int(m.stats["points"])}
    return out


def digest(vertices: np.ndarray, faces: np.ndarray) -> str:
    h = hashlib.sha1(np.ascontiguousarray(vertices, dtype=np.float64).tobytes())
    h.update(np.ascontiguousarray(faces, dtype=np.int64).tobytes())
    return h.hexdigest()[:10]


def slivers(vertices: np.ndarray, faces: np.ndarray, degrees: float = 5.0) -> int:
    """Triangles with an angle under `degrees`."""
    t = vertices[faces]
    smallest = np.full(len(faces), 180.0)
    for k in range(3):
        u = t[:, (k + 1) % 3] - t[:, k]
        w = t[:, (k + 2) % 3] - t[:, k]
        norms = np.linalg.norm(u, axis=1) * np.linalg.norm(w, axis=1)
        cos = np.sum(u * w, axis=1) / np.maximum(norms, 1e-300)
        smallest = np.minimum(smallest, np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    return int(np.count_nonzero(smallest < degrees))


def points_row(name: str) -> dict:
    import voxtrel

    field = make_field(name)
    m = voxtrel.mesh(field, BBOX_MIN, BBOX_MAX, min_depth=MIN_DEPTH, max_depth=POINTS_DEPTH, adaptive=False,
                     keep="all", normals=False, evaluation="economical")
    rec = {
        "points": int(m.stats["points"]),
        "stage_points": {k: int(v) for k, v in m.stats["stage_points"].items() if v},
        "vertices": int(len(m.vertices)),
        "slivers": slivers(m.vertices, m.faces),
        "max_abs_f": float(np.max(np.abs(np.asarray(field(m.vertices)[0], dtype=np.float64)))
                           / ((BBOX_MAX[0] - BBOX_MIN[0]) / 2**POINTS_DEPTH)),
        "digest": digest(m.vertices, m.faces),
    }
    if name.startswith("box"):
        s = BOX_HALF
        corners = np.array([[x, y, z] for x in (-s, s) for y in (-s, s) for z in (-s, s)])
        cell = (BBOX_MAX[0] - BBOX_MIN[0]) / 2**POINTS_DEPTH
        nearest = np.min(np.linalg.norm(m.vertices[None, :, :] - corners[:, None, :], axis=2), axis=1)
        rec["corner"] = float(nearest.max() / cell)
    return rec


def fmt(x: float) -> str:
    return "0" if x == 0 else (f"{x:.1e}" if x < 0.01 else f"{x:.3f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--skip-points", action="store_true", help="the corners table alone")
    ap.add_argument("--out", default=None, help="also write the raw figures here (JSON)")
    args = ap.parse_args()

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"{cpu_name()}; voxtrel at {git_revision(HERE)}; {started}.\n")
    corners = {}
    print(f"Box corners at max_depth {CORNER_DEPTH}: largest corner-to-nearest-vertex distance / largest |f| at "
          "the vertices, in cells\n")
    print("| box | " + " | ".join(label for label, _, _ in CORNER_MODES) + " |")
    print("|---|" + "---|" * len(CORNER_MODES))
    for name in CORNER_CASES:
        corners[name] = corner_row(name)
        cells = [f"{fmt(corners[name][label]['corner'])} / {fmt(corners[name][label]['max_abs_f'])}"
                 for label, _, _ in CORNER_MODES]
        print(f"| {name} | " + " | ".join(cells) + " |", flush=True)
    points = {}
    if not args.skip_points:
        print(f"\nEconomical evaluation at max_depth {POINTS_DEPTH}\n")
        print("| field | points | by stage | vertices | under 5° | max\\|f\\| | mesh digest | box corner (cells) |")
        print("|---|---|---|---|---|---|---|---|")
        for name in FIELDS:
            rec = points_row(name)
            points[name] = rec
            stages = " ".join(f"{k} {v}" for k, v in rec["stage_points"].items())
            corner = fmt(rec["corner"]) if "corner" in rec else ""
            print(f"| {name} | {rec['points']} | {stages} | {rec['vertices']} | {rec['slivers']} | "
                  f"{fmt(rec['max_abs_f'])} | {rec['digest']} | {corner} |", flush=True)
    if args.out:
        Path(args.out).write_text(json.dumps({"corners": corners, "points": points}, indent=1) + "\n")


if __name__ == "__main__":
    main()
