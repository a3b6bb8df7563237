"""Where economical evaluation spends its field points, beside the coarse-to-fine search.

Records every point voxtrel.mesh(..., evaluation="economical") hands the field, with
the stage of its call, and prints one markdown table per field and depth:

- octree: the points by lattice level (the coarsest lattice a point lies on),
  against the points the coarse-to-fine search (coarse_to_fine.py) evaluates at
  that level;
- crossings: sign-changing edges and the points spent per edge (a crossing point
  lies on one finest lattice edge; the edge is found from its coordinates);
- projection: vertices and how many of them are still evaluated in each round.

    .venv/bin/python bench/economical_points.py --fields sphere-nograd,network --depth 8
    .venv/bin/python bench/economical_points.py --fields gyroid,gyroid-nograd --depth 9 --out bench/results/points_d9.md

Fields are those of economical_worker.py, plus "network" and "network-grad" (the
float32 network of network_sdf.py, values only / with gradients); a field's
Lipschitz bound (the fields with gradients of voxtrel.fields carry one) is passed on. Box
(-1,-1,-1)..(1,1,1), min_depth 4, uniform, keep="all", normals=False, as in
bench_economical.py and bench_network.py. Runs in this process, one field after another.
"""
from __future__ import annotations

import argparse
import collections
import datetime
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from coarse_to_fine import coarse_to_fine_grid  # noqa: E402
from economical_worker import BBOX_MAX, BBOX_MIN, MIN_DEPTH, make_field  # noqa: E402
from machine import cpu_name, git_revision  # noqa: E402


def field_of(name: str):
    if name.startswith("network"):
        from network_sdf import network_field

        return network_field(gradients=name == "network-grad")
    return make_field(name)


def values_of(field, points):
    out = field(points)
    values = out[0] if isinstance(out, tuple) else out
    return np.asarray(values, dtype=np.float64).reshape(-1)


class Recorder:
    """Passes points to the field and keeps them, by the stage of the call."""

    def __init__(self, field):
        self.field = field
        self.stage = "?"
        self.calls: list[tuple[str, np.ndarray]] = []
        # The field's Lipschitz bound, where it has one, refines as it would
        # unwrapped (bench_economical.py hands the fields over as they are).
        if getattr(field, "lipschitz", None) is not None:
            self.lipschitz = field.lipschitz

    def progress(self, stage, calls, points, seconds):
        # Called after each batch: the next batch's stage is only known then,
        # so the stage of a call is fixed from the callback that follows it.
        if self.calls and self.calls[-1][0] == "?":
            self.calls[-1] = (stage, self.calls[-1][1])
        return True

    def __call__(self, points):
        self.calls.append(("?", np.array(points, dtype=np.float64)))
        return self.field(points)


def lattice_level(points: np.ndarray, depth: int) -> np.ndarray:
    """The coarsest lattice depth each point lies on (-1: on no lattice point)."""
    cell = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << depth)
    idx = (points - np.asarray(BBOX_MIN)) / cell
    rounded = np.rint(idx)
    on = np.all(np.abs(idx - rounded) < 1e-6, axis=1)
    ijk = rounded.astype(np.int64)
    combined = ijk[:, 0] | ijk[:, 1] | ijk[:, 2]
    level = np.full(len(points), -1, dtype=np.int64)
    for d in range(depth + 1):
        mask = on & (level < 0) & (combined % (1 << (depth - d)) == 0)
        level[mask] = d
    return level


def edge_ids(points: np.ndarray, depth: int) -> np.ndarray:
    """For points on finest lattice edges: an id of the edge (two lattice coordinates,
    the floor of the third, the axis)."""
    cell = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << depth)
    idx = (points - np.asarray(BBOX_MIN)) / cell
    off = np.abs(idx - np.rint(idx))
    axis = np.argmax(off, axis=1)
    base = np.rint(idx).astype(np.int64)
    fl = np.floor(idx).astype(np.int64)
    base[np.arange(len(points)), axis] = fl[np.arange(len(points)), axis]
    n = (1 << depth) + 2
    return ((base[:, 0] * n + base[:, 1]) * n + base[:, 2]) * 3 + axis


def fmt_n(n) -> str:
    n = float(n)
    return f"{n / 1e6:.2f}M" if n >= 1e6 else (f"{n / 1e3:.1f}k" if n >= 1e3 else f"{n:.0f}")


def breakdown(name: str, depth: int) -> str:
    import voxtrel

    field = field_of(name)
    rec = Recorder(field)
    m = voxtrel.mesh(rec, BBOX_MIN, BBOX_MAX, min_depth=MIN_DEPTH, max_depth=depth, normals=False,
                     progress=rec.progress)
    st = m.stats
    cell = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << depth)
    vals = values_of(field, np.ascontiguousarray(m.vertices))
    max_f = float(np.abs(vals).max() / cell)
    check = voxtrel.check_mesh(m.vertices, m.faces)

    def c2f_field(p):
        return values_of(field, p)

    grid, _, _, _, c2f_points, _, per_level = coarse_to_fine_grid(c2f_field, BBOX_MIN, BBOX_MAX, depth)
    del grid

    by_stage = collections.OrderedDict()
    for stage, pts in rec.calls:
        by_stage.setdefault(stage, []).append(pts)
    lines = [f"### {name}, max_depth {depth}", ""]
    total = sum(len(p) for _, p in rec.calls)
    lines.append(f"econ {fmt_n(total)} points = {total / c2f_points:.2f}x the search's {fmt_n(c2f_points)}; "
                 f"stages: " + ", ".join(f"{k} {fmt_n(v)}" for k, v in st["stage_points"].items())
                 + f"; {len(m.vertices)} vertices, max|f| {max_f:.1e} cells, parts {check.parts}, "
                 f"closed {check.is_watertight}, manifold {check.is_manifold}")
    lines.append("")
    # Octree by level.
    octree = np.concatenate(by_stage.get("octree", [np.zeros((0, 3))]))
    levels = lattice_level(octree, depth)
    lines.append("| level | econ octree points | c2f points | econ / c2f |")
    lines.append("|---|---|---|---|")
    for d in range(0, depth + 1):
        e = int(np.sum(levels == d))
        c = int(per_level.get(d, 0))
        if e == 0 and c == 0:
            continue
        lines.append(f"| {d} | {fmt_n(e)} | {fmt_n(c)} | {e / c if c else float('nan'):.2f} |")
    lines.append(f"| all | {fmt_n(len(octree))} | {fmt_n(c2f_points)} | {len(octree) / c2f_points:.2f} |")
    lines.append("")
    # Crossings by edge.
    calls = by_stage.get("crossings", [])
    if calls:
        pts = np.concatenate(calls)
        ids = edge_ids(pts, depth)
        _, counts = np.unique(ids, return_counts=True)
        hist = np.bincount(counts)
        dist = ", ".join(f"{k}: {hist[k]}" for k in range(1, len(hist)) if hist[k])
        lines.append(f"crossings: {len(counts)} edges, {len(pts)} points ({len(pts) / len(counts):.2f} an edge) in "
                     f"{len(calls)} calls of {', '.join(str(len(c)) for c in calls[:8])}; edges by points: {dist}")
    calls = by_stage.get("projection", [])
    if calls:
        nv = len(m.vertices)
        lines.append(f"projection: {nv} vertices, {sum(len(c) for c in calls)} points "
                     f"({sum(len(c) for c in calls) / nv:.2f} a vertex) in {len(calls)} calls of "
                     f"{', '.join(str(len(c)) for c in calls[:12])}")
    lines.append("")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fields", default="sphere,sphere-nograd,gyroid,gyroid-nograd,network,network-grad")
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    head = (f"# Economical evaluation's points by stage and level\n\n{cpu_name()}; voxtrel at {git_revision(HERE)}; "
            f"{started:%Y-%m-%d %H:%M} UTC.\n")
    parts = [head]
    print(head, flush=True)
    for name in args.fields.split(","):
        text = breakdown(name, args.depth)
        print(text, flush=True)
        parts.append(text)
    if args.out:
        Path(args.out).write_text("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
