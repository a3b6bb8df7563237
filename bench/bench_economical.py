"""How many field points voxtrel's economical evaluation asks for, and what it costs,
against voxtrel's exact evaluation, a coarse-to-fine marching-cubes peer and dense
grids meshed by scikit-image and by VTK's flying edges. Prints one markdown table.

    .venv/bin/python bench/bench_economical.py                 # depths 8 and 9, every field
    .venv/bin/python bench/bench_economical.py --quick         # depth 8, four fields
    .venv/bin/python bench/bench_economical.py --depth9 sphere,gyroid,sphere-nograd
    .venv/bin/python bench/bench_economical.py --repeat 3 --out bench/results/economical.md

Box (-1,-1,-1)..(1,1,1); max_depth 8 and 9 are the 257^3 and 513^3 lattices of that
cube; min_depth 4, uniform octree, keep="all", normals=False. Each (field, depth,
method) runs in its own process (economical_worker.py): times are medians of
--repeat runs, peak memory is that process's ru_maxrss.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
WORKER = HERE / "economical_worker.py"
sys.path.insert(0, str(HERE))

from economical_worker import FIELDS  # noqa: E402
from machine import cpu_name, git_revision  # noqa: E402
from workers import run_json_worker  # noqa: E402

QUICK_FIELDS = ("sphere", "sphere-nograd", "box", "gyroid-nograd")
TITLES = {
    "sphere": "sphere r 0.8",
    "torus": "torus R 0.6 r 0.2",
    "box": "box half 0.6 (sharp)",
    "gyroid": "gyroid p 0.8 & sphere 0.9",
    "blobs": "smooth union of 3 spheres",
}


def title(name: str) -> str:
    base = name.removesuffix("-nograd")
    return TITLES[base] + (", no grad" if name.endswith("-nograd") else "")


def peer_key(name: str) -> str:
    """The peers evaluate values only, so a field and its no-gradient wrapper give them the same work."""
    return name.removesuffix("-nograd")


def run_worker(field: str, depth: int, method: str, repeat: int) -> dict:
    cmd = [sys.executable, str(WORKER), field, str(depth), method, "--repeat", str(repeat)]
    out, load, seconds = run_json_worker(cmd)
    out["load_before"] = load
    print(f"[econ] {field} d{depth} {method}: {seconds:.1f} s in the worker, load {load:.1f}",
          file=sys.stderr, flush=True)
    return out


def fmt_n(n) -> str:
    if n is None:
        return ""
    n = float(n)
    if n >= 1e6:
        return f"{n / 1e6:.2f}M"
    if n >= 1e3:
        return f"{n / 1e3:.0f}k"
    return f"{n:.0f}"


def fmt_s(s) -> str:
    return "" if s is None else (f"{s:.2f}" if s >= 0.1 else f"{s:.3f}")


def fmt_r(r) -> str:
    return "" if r is None else (f"{r:.2f}" if r >= 0.1 else f"{r:.3f}")


def fmt_q(x) -> str:
    if x is None:
        return ""
    if x == 0:
        return "0"
    return f"{x:.1e}" if x < 0.01 else f"{x:.3f}"


def stages(rec: dict) -> str:
    sp = {k: v for k, v in rec["stage_points"].items() if v}
    return " ".join(f"{k} {fmt_n(v)}" for k, v in sp.items())


def machine() -> str:
    cpu = cpu_name()
    versions = []
    for mod, label in (("numpy", "NumPy"), ("skimage", "scikit-image"), ("vtk", "VTK")):
        try:
            m = __import__(mod)
            versions.append(f"{label} {getattr(m, '__version__', '?')}")
        except ImportError:
            versions.append(f"{label} missing")
    rev = git_revision(HERE)
    return (f"{cpu}, {os.cpu_count()} cores; Python {platform.python_version()}, {', '.join(versions)}; "
            f"voxtrel at {rev}")


HEADER = [
    "field", "grid",
    "exact pts", "exact s",
    "econ pts", "econ s",
    "c2f pts", "c2f s",
    "dense pts", "dense+skimage s", "dense+VTK s",
    "econ/c2f pts", "econ/dense pts", "econ s / VTK s", "econ s / skimage s",
    "econ own s", "VTK FE alone s",
    "max\\|f\\| exact", "max\\|f\\| econ", "box corner exact / econ",
    "closed exact / econ",
    "peak MB exact / econ / c2f / dense",
    "load", "econ points by stage",
]


def row(field: str, depth: int, r: dict, shared: bool) -> list[str]:
    ex, ec, cf, dn = r["exact"], r["economical"], r["c2f"], r["dense"]
    mark = " †" if shared else ""
    corner = ""
    if "box_corner_max_cells" in ec:
        corner = f"{fmt_q(ex['box_corner_max_cells'])} / {fmt_q(ec['box_corner_max_cells'])}"
    yes = {True: "yes", False: "NO"}
    n = (1 << depth) + 1
    return [
        title(field), f"{n}³",
        fmt_n(ex["points"]), fmt_s(ex["wall"]),
        fmt_n(ec["points"]), fmt_s(ec["wall"]),
        fmt_n(cf["points"]) + mark, fmt_s(cf["wall"]) + mark,
        fmt_n(dn["points"]), fmt_s(dn["wall_skimage"]) + mark, fmt_s(dn["wall_vtk"]) + mark,
        fmt_r(ec["points"] / cf["points"]), fmt_r(ec["points"] / dn["points"]),
        fmt_r(ec["wall"] / dn["wall_vtk"]), fmt_r(ec["wall"] / dn["wall_skimage"]),
        fmt_s(ec["own"]), fmt_s(dn["vtk_alone"]),
        fmt_q(ex["max_abs_f_cells"]), fmt_q(ec["max_abs_f_cells"]), corner,
        f"{yes[ex['closed']]} / {yes[ec['closed']]}",
        f"{ex['peak_rss_mb']:.0f} / {ec['peak_rss_mb']:.0f} / {cf['peak_rss_mb']:.0f} / {dn['peak_rss_mb']:.0f}",
        f"{max(x['load_before'] for x in (ex, ec, cf, dn)):.1f}",
        stages(ec),
    ]


def render(results: list[dict], meta: dict) -> str:
    lines = [
        "# Economical evaluation against coarse-to-fine and dense marching cubes",
        "",
        f"{meta['machine']}. Started {meta['started']}, took {meta['elapsed'] / 60:.1f} min; "
        f"load average (1 min) {meta['load_start']:.1f} at the start, {meta['load_end']:.1f} at the end "
        "(2 cores shared with other developers: times are noisy). "
        f"Times are medians of {meta['repeat']} runs.",
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
    ]
    for res in results:
        lines.append("| " + " | ".join(row(res["field"], res["depth"], res["methods"], res["shared"])) + " |")
    lines += [
        "",
        "- Box (-1,-1,-1)..(1,1,1); 257³ is max_depth 8, 513³ max_depth 9; voxtrel with min_depth 4, "
        "adaptive=False, keep=\"all\", normals=False. *pts*: points handed to the field; *s*: wall seconds.",
        "- *c2f*: bench/coarse_to_fine.py (33³ grid, refine the sign-changing voxels level by level, "
        "scikit-image marching cubes on the finest grid). *dense*: every lattice point in 2M-point batches, "
        "values only, float32 grid; the same grid is meshed by scikit-image marching_cubes and by "
        "vtkFlyingEdges3D (SMP backend: Sequential, one thread), each wall = evaluation + its meshing.",
        "- *econ own s*: stats seconds - field_seconds. *VTK FE alone*: the flying-edges Update() alone. "
        "*max\\|f\\|*: largest \\|field\\| at the vertices, in finest cells (a distance for sphere, torus, box). "
        "*box corner*: largest distance from a box corner to the nearest vertex, in cells. "
        "*closed*: every edge shared by two triangles running it in opposite directions.",
        "- *peak MB*: ru_maxrss of the worker process (one per method; the dense one holds both meshers).",
        "- † the peers evaluate values only, so a no-gradient row reuses the measurement of the row with "
        "gradients (same field, same points).",
        "- *load*: the highest 1-min load average seen when the row's workers started.",
        "- The fields with gradients compute them on every call even for the peers (voxtrel.fields always "
        "returns them; the peers drop them), so peers' wall times include that cost too.",
    ]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="depth 8 only, four fields")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per configuration (median)")
    ap.add_argument("--fields", default=None, help="comma-separated subset of " + ",".join(FIELDS))
    ap.add_argument("--depth9", default=None,
                    help="fields to run at depth 9 too (comma-separated; default: all of --fields; 'none')")
    ap.add_argument("--no-share", action="store_true", help="run the peers for the no-gradient rows too")
    ap.add_argument("--out", default=None, help="also write the markdown here (and the raw JSON beside it)")
    args = ap.parse_args()

    names = QUICK_FIELDS if args.quick else FIELDS
    if args.fields:
        names = tuple(args.fields.split(","))
    d9 = () if args.quick else names
    if args.depth9 is not None:
        d9 = () if args.depth9 == "none" else tuple(args.depth9.split(","))
    for n in (*names, *d9):
        if n not in FIELDS:
            raise SystemExit(f"unknown field {n!r}; choose from {', '.join(FIELDS)}")
    plan = [(n, 8) for n in names] + [(n, 9) for n in names if n in d9]
    plan += [(n, 9) for n in d9 if n not in names]

    meta = {"machine": machine(), "started": datetime.datetime.now().isoformat(timespec="seconds"),
            "load_start": os.getloadavg()[0], "repeat": args.repeat}
    t_start = time.perf_counter()
    peer_cache: dict[tuple[str, int], dict] = {}
    results = []
    # Fields with gradients first so that their no-gradient twins can reuse the peers' runs.
    order = sorted(plan, key=lambda p: (p[1], p[0].endswith("-nograd")))
    for field, depth in order:
        methods = {m: run_worker(field, depth, m, args.repeat) for m in ("exact", "economical")}
        key = (peer_key(field), depth)
        shared = not args.no_share and key in peer_cache
        if shared:
            methods.update(peer_cache[key])
        else:
            peers = {m: run_worker(field, depth, m, args.repeat) for m in ("c2f", "dense")}
            methods.update(peers)
            if not args.no_share:
                peer_cache[key] = peers
        results.append({"field": field, "depth": depth, "methods": methods, "shared": shared})
    pos = {p: i for i, p in enumerate(plan)}
    results.sort(key=lambda r: pos[(r["field"], r["depth"])])
    meta["elapsed"] = time.perf_counter() - t_start
    meta["load_end"] = os.getloadavg()[0]
    text = render(results, meta)
    print(text)
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
        out.with_suffix(".json").write_text(json.dumps({"meta": meta, "results": results}, indent=1) + "\n")


if __name__ == "__main__":
    main()
