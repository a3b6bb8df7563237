"""voxtrel.mesh on a float32 neural SDF against the coarse-to-fine search and a dense grid.

The field is the MLP of network_sdf.py (weights in network_sdf.npz, fitted by
fit_network.py), evaluated in float32 with NumPy, as a user hands a network over:
values only, or values and reverse-mode gradients. Beside it, over the same cube:
the coarse-to-fine marching-cubes search (coarse_to_fine.py) and, at max_depth 8,
the dense grid meshed by scikit-image. A last pair of rows compares peak memory with
a bounded batch: voxtrel.mesh(..., max_batch=B) against the search calling the
network B points at a time.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/bench_network.py
    .venv/bin/python bench/bench_network.py --depths 8 --out bench/results/network.md

Each configuration runs in its own process (peak memory is that process's peak
resident memory during the call, counted from a reset at its start); times are medians of
--repeat runs. Box (-1,-1,-1)..(1,1,1), min_depth 4, uniform, keep="all",
normals=False.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from workers import run_json_worker  # noqa: E402

BBOX_MIN = (-1.0, -1.0, -1.0)
BBOX_MAX = (1.0, 1.0, 1.0)
MIN_DEPTH = 4
MEMORY_BATCH = 1 << 16


def reset_peak() -> None:
    """Resets the process's peak resident memory (Linux), as voxtrel.mesh does for its stats."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_mb() -> float:
    """The peak resident memory since the last reset (VmHWM), in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class Counted:
    """Counts calls and points; optionally cuts every call into pieces of `batch`."""

    def __init__(self, net, batch: int | None = None) -> None:
        self.net = net
        self.batch = batch
        self.calls = 0
        self.points = 0
        self.seconds = 0.0

    def __call__(self, points):
        t0 = time.perf_counter()
        self.calls += 1
        self.points += len(points)
        if self.batch is None or len(points) <= self.batch:
            out = self.net(points)
        else:
            out = np.concatenate([self.net(points[i : i + self.batch]) for i in range(0, len(points), self.batch)])
        self.seconds += time.perf_counter() - t0
        return out


def one(method: str, depth: int, repeat: int, max_batch: int | None) -> dict:
    import voxtrel
    from coarse_to_fine import coarse_to_fine, dense_grid
    from network_sdf import network_field

    values_net = network_field(gradients=False)
    cell = (BBOX_MAX[0] - BBOX_MIN[0]) / (1 << depth)
    values_net(np.zeros((4096, 3)))  # warm up
    runs = []
    peaks = []
    result = None
    for _ in range(repeat):
        result = None
        reset_peak()
        t0 = time.perf_counter()
        if method in ("values", "gradients"):
            net = network_field(gradients=method == "gradients")
            m = voxtrel.mesh(net, BBOX_MIN, BBOX_MAX, min_depth=MIN_DEPTH, max_depth=depth, normals=False,
                             max_batch=max_batch)
            wall = time.perf_counter() - t0
            st = m.stats
            rec = {"wall": wall, "points": int(st["points"]), "calls": int(st["calls"]),
                   "stage_points": {k: int(v) for k, v in st["stage_points"].items()},
                   "field_seconds": st["field_seconds"]}
            v, f = m.vertices, m.faces
        elif method == "c2f":
            counted = Counted(values_net, max_batch)
            v, f, points, calls = coarse_to_fine(counted, BBOX_MIN, BBOX_MAX, depth)
            rec = {"wall": time.perf_counter() - t0, "points": int(points), "calls": int(calls),
                   "field_seconds": counted.seconds}
        elif method == "dense":
            from skimage.measure import marching_cubes

            counted = Counted(values_net, max_batch)
            grid, origin, step, calls, points, _ = dense_grid(counted, BBOX_MIN, BBOX_MAX, depth)
            v, f, _, _ = marching_cubes(grid, 0.0, spacing=(step, step, step))
            v = v + np.asarray(origin)
            del grid
            rec = {"wall": time.perf_counter() - t0, "points": int(points), "calls": int(calls),
                   "field_seconds": counted.seconds}
        else:
            raise SystemExit(f"unknown method {method!r}")
        peaks.append(peak_mb())
        runs.append(rec)
        result = (np.ascontiguousarray(v, dtype=np.float64), np.ascontiguousarray(f, dtype=np.int64), rec)
    v, f, last = result
    check = voxtrel.check_mesh(v, f)
    values = np.asarray(values_net(v), dtype=np.float64) if len(v) else np.zeros(0)
    twin = network_field(gradients=False, dtype=np.float64)
    out = {
        "method": method, "depth": depth, "max_batch": max_batch, **last,
        "wall": statistics.median(r["wall"] for r in runs),
        "all_walls": [r["wall"] for r in runs],
        "field_seconds": statistics.median(r["field_seconds"] for r in runs),
        "peak_mb": max(peaks),
        "vertices": int(len(v)), "triangles": int(len(f)),
        "max_abs_f_cells": float(np.abs(values).max() / cell) if len(v) else float("nan"),
        "max_abs_f64_cells": float(np.abs(twin(v)).max() / cell) if len(v) else float("nan"),
        "parts": int(check.parts), "manifold": bool(check.is_manifold), "watertight": bool(check.is_watertight),
    }
    return out


def run_one(method: str, depth: int, repeat: int, max_batch: int | None) -> dict:
    cmd = [sys.executable, __file__, "--one", method, str(depth), "--repeat", str(repeat)]
    if max_batch is not None:
        cmd += ["--max-batch", str(max_batch)]
    out, load, seconds = run_json_worker(cmd)
    out["load"] = load
    print(f"[network] {method} d{depth} batch {max_batch}: {seconds:.0f} s, load {load:.1f}",
          file=sys.stderr, flush=True)
    return out


def fmt_n(n) -> str:
    n = float(n)
    return f"{n / 1e6:.2f}M" if n >= 1e6 else (f"{n / 1e3:.0f}k" if n >= 1e3 else f"{n:.0f}")


def fmt_q(x) -> str:
    return "0" if x == 0 else (f"{x:.1e}" if x < 0.01 else f"{x:.3f}")


HEADER = ["depth", "method", "max_batch", "points", "× c2f points", "wall s", "× c2f wall", "field s", "own s",
          "octree / crossings / projection points", "projection pts per vertex", "max\\|f\\| float32 (cells)",
          "max\\|f\\| float64 twin (cells)", "parts", "closed manifold", "peak MB", "× c2f peak", "load"]


def row(r: dict, peer: dict) -> list[str]:
    sp = r.get("stage_points")
    stages = ""
    per_vertex = ""
    if sp:
        stages = f"{fmt_n(sp.get('octree', 0))} / {fmt_n(sp.get('crossings', 0))} / {fmt_n(sp.get('projection', 0))}"
        per_vertex = f"{sp.get('projection', 0) / max(1, r['vertices']):.2f}"
    label = {"values": "voxtrel.mesh, values only", "gradients": "voxtrel.mesh, values + gradients",
             "c2f": "coarse-to-fine search", "dense": "dense grid + scikit-image"}[r["method"]]
    return [
        str(r["depth"]), label, "" if r["max_batch"] is None else fmt_n(r["max_batch"]),
        fmt_n(r["points"]), f"{r['points'] / peer['points']:.2f}",
        f"{r['wall']:.2f}", f"{r['wall'] / peer['wall']:.2f}",
        f"{r['field_seconds']:.2f}", f"{r['wall'] - r['field_seconds']:.2f}",
        stages, per_vertex, fmt_q(r["max_abs_f_cells"]), fmt_q(r["max_abs_f64_cells"]),
        str(r["parts"]), f"{'yes' if r['watertight'] else 'NO'} / {'yes' if r['manifold'] else 'NO'}",
        f"{r['peak_mb']:.0f}", f"{r['peak_mb'] / max(1.0, peer['peak_mb']):.2f}", f"{r['load']:.1f}",
    ]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--one", nargs=2, metavar=("METHOD", "DEPTH"), help=argparse.SUPPRESS)
    ap.add_argument("--max-batch", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--depths", default="8,9")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--no-dense", action="store_true", help="skip the dense grid")
    ap.add_argument("--out", default=None)
    args = ap.parse_args()
    if args.one:
        out = one(args.one[0], int(args.one[1]), args.repeat, args.max_batch)
        print(json.dumps(out))
        return

    from machine import cpu_name, git_revision
    from network_sdf import network_field

    net = network_field()
    pts = np.random.default_rng(0).uniform(-1, 1, size=(1 << 16, 3))
    t0 = time.perf_counter()
    net(pts)
    us_values = (time.perf_counter() - t0) / len(pts) * 1e6
    t0 = time.perf_counter()
    network_field(gradients=True)(pts)
    us_gradients = (time.perf_counter() - t0) / len(pts) * 1e6

    started = datetime.datetime.now().isoformat(timespec="seconds")
    t_start = time.perf_counter()
    lines = []
    for depth in (int(d) for d in args.depths.split(",")):
        peer = run_one("c2f", depth, args.repeat, None)
        rows = [run_one("values", depth, args.repeat, None), run_one("gradients", depth, args.repeat, None), peer]
        if depth <= 8 and not args.no_dense:
            rows.append(run_one("dense", depth, args.repeat, None))
        lines += ["| " + " | ".join(row(r, peer)) + " |" for r in rows]
        peer_b = run_one("c2f", depth, args.repeat, MEMORY_BATCH)
        for r in (run_one("values", depth, args.repeat, MEMORY_BATCH),
                  run_one("gradients", depth, args.repeat, MEMORY_BATCH), peer_b):
            lines.append("| " + " | ".join(row(r, peer_b)) + " |")
    text = "\n".join([
        "# voxtrel.mesh on a float32 neural SDF",
        "",
        f"{cpu_name()}, {os.cpu_count()} cores; Python {platform.python_version()}, NumPy {np.__version__}; "
        f"voxtrel at {git_revision(HERE)}. Started {started}, took {(time.perf_counter() - t_start) / 60:.1f} min. "
        f"The network: {us_values:.2f} µs a point for values, {us_gradients:.2f} µs with gradients "
        "(64k-point batches). Times are medians of "
        f"{args.repeat} run(s); 2 cores shared with other developers, so times are noisy.",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
        *lines,
        "",
        "- Box (-1,-1,-1)..(1,1,1); max_depth 8 is the 257³ lattice, 9 the 513³; min_depth 4, uniform, "
        "keep=\"all\", normals=False. Ratios (×) are against the coarse-to-fine search of the same depth and "
        "batch (rows with max_batch against the search calling the network that many points at a time).",
        "- *max\\|f\\|*: the largest \\|network\\| at the vertices in finest cells, as the float32 network gives "
        "it and as the same weights in float64 give it. The search and the dense grid place vertices by "
        "linear interpolation.",
        "- *parts*: connected parts of the mesh; *closed manifold*: voxtrel.check_mesh's is_watertight / "
        "is_manifold. *peak MB*: the peak resident memory of the worker process during the call (VmHWM "
        "after resetting it at the start, as voxtrel.mesh's own stats do), the interpreter and the loaded "
        "modules included. *field s*: time inside the network; *own s*: wall less that.",
    ]) + "\n"
    print(text)
    if args.out:
        Path(args.out).write_text(text)


if __name__ == "__main__":
    main()
