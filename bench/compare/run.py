"""Side-by-side benchmark and quality report: voxtrel against marching cubes.

    .venv/bin/python bench/compare/run.py            # full suite, ~10-15 minutes on 2 cores
    .venv/bin/python bench/compare/run.py --quick    # depths 6 and 7 only
    .venv/bin/python bench/compare/run.py --from-json bench/results/compare.json   # redraw only

Every configuration (shape, max_depth, method) runs in a fresh process, so
its peak resident memory is its own. The peers (scikit-image and PyMCubes
marching cubes) get the same field evaluated densely on the lattice of the
same cube at the finest resolution, (2^max_depth + 1)^3 points; their time
is that evaluation plus their marching cubes. Writes bench/results/compare.md,
compare.json and two PNG plots, and prints the tables.
"""
from __future__ import annotations

import argparse
import datetime
import importlib.util
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
RESULTS = ROOT / "bench" / "results"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))  # bench/: machine.py
from machine import cpu_name, git_revision  # noqa: E402

PEER_PACKAGES = {"skimage": "scikit-image", "mcubes": "PyMCubes", "matplotlib": "matplotlib"}


def ensure_peers():
    missing = [pkg for mod, pkg in PEER_PACKAGES.items() if importlib.util.find_spec(mod) is None]
    if missing:
        print(f"[compare] installing {' '.join(missing)} into {sys.prefix}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=True)
        importlib.invalidate_caches()


def ensure_module():
    if importlib.util.find_spec("_voxtrel") is None:
        sys.exit("[compare] _voxtrel is not importable: install the package (./run test does) "
                 "or put a build directory on PYTHONPATH")


def machine_info():
    cpu = cpu_name()
    import mcubes  # noqa: F401
    import numpy
    import skimage
    from importlib.metadata import version

    rev = git_revision(ROOT)
    try:
        import _voxtrel
    except ImportError:
        _voxtrel = None

    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "scikit-image": skimage.__version__,
        "PyMCubes": version("PyMCubes"),
        "voxtrel": rev,
        "load_start": os.getloadavg()[0],
        "_voxtrel": getattr(_voxtrel, "__file__", "?"),
    }


def configurations(shapes, depths, methods):
    for s in shapes:
        for d in depths:
            for m in methods:
                if m == "voxtrel-adaptive" and s not in ("sphere", "box"):
                    continue
                yield s, d, m


def run_one(shape, depth, method, budget, max_runs, dense, timeout):
    cmd = [sys.executable, str(HERE / "worker.py"), shape, str(depth), method,
           "--budget", str(budget), "--max-runs", str(max_runs), "--dense", dense]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"shape": shape, "depth": depth, "method": method, "error": f"timed out after {timeout:.0f} s"}
    if p.returncode != 0:
        msg = (p.stderr.strip().splitlines() or [f"exit {p.returncode}"])[-1]
        return {"shape": shape, "depth": depth, "method": method, "error": msg[:200]}
    return json.loads(p.stdout.strip().splitlines()[-1])


DENSE_TEXT = {
    "points": "handed to the field as (N, 3) point arrays of about 2 million points per call, the form in "
              "which extract_mesh calls it",
    "broadcast": "NumPy broadcasting over the x, y and z axes, 32 planes per call, no coordinates materialised",
}


def render(rows, info, outdir):
    import report
    from shapes import SHAPES

    parts = ["# voxtrel against marching cubes", ""]
    parts.append(
        f"Measured {info['date']} on {info['cpu']} ({info['cores']} cores), Python {info['python']}, "
        f"NumPy {info['numpy']}, scikit-image {info['scikit-image']}, PyMCubes {info['PyMCubes']}, "
        f"voxtrel {info['voxtrel']}. Load average (1 min) {info.get('load_start', float('nan')):.1f} at the "
        f"start, {info.get('load_end', float('nan')):.1f} at the end; {info.get('minutes', float('nan')):.1f} "
        "minutes" + (f" for the rows not taken over from an interrupted run ({info['resumed']} were)"
                     if info.get("resumed") else " in all") + ".")
    parts.append("")
    parts.append(
        "Cube (-1,-1,-1)..(1,1,1); voxtrel: `extract_mesh(field, min_depth=4, max_depth=d, "
        "angle_threshold_deg=30, iso_value=0)`, uniform unless marked adaptive. Peers: the same field "
        f"evaluated densely (values only; {DENSE_TEXT[info.get('dense', 'broadcast')]}) on the (2^d + 1)³ "
        "lattice of the same cube, then marching cubes; their time includes that evaluation. Time: median of the runs; "
        "ratios: this row's time over the peer's at the same resolution. Field evals / calls: points "
        "evaluated and calls of the field (for voxtrel: the batched callable; gradients counted with their "
        "point). Own ms: time outside the field (voxtrel: total minus time inside the callable; peers: the "
        "marching cubes alone). Peak MB: ru_maxrss of a fresh process per row (+Δ over the same process "
        "after imports and a warm-up at depth 4). Errors in finest cell edges (2/2^d): |distance| of the "
        "vertices from the true surface, exact for the exact distance fields (|f(v)|); for the gyroid and "
        "the smooth union, the distance from each vertex to the point reached by 12 Newton steps onto the "
        "level set along the analytic gradient (exact to second order, never below the true distance). "
        "Box: corner max = largest distance of the 8 corners to the nearest mesh vertex; edge max = "
        "largest distance of 768 points along the 12 edges to the nearest mesh edge. bnd / non-mfd: "
        "undirected edges used by one / by more than two triangles. orient: `outward` when no directed "
        "edge repeats and the signed volume is positive. vol err: signed volume against the exact volume.")
    parts.append("")
    for s, shape in SHAPES.items():
        if not any(r["shape"] == s for r in rows):
            continue
        parts.append(f"## {s}: {shape.title}")
        parts.append("")
        parts.append(report.shape_table(s, rows))
        parts.append("")
    parts.append("## Targets")
    parts.append("")
    parts.append(report.targets_table(report.check_targets(rows)))
    parts.append("")
    text = "\n".join(parts)
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / "compare.md").write_text(text)
    (outdir / "headline.md").write_text(report.headline_table(rows) + "\n")
    pngs = report.plots(rows, outdir)
    return text, pngs


def main():
    from shapes import SHAPES

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shapes", nargs="+", default=list(SHAPES), choices=list(SHAPES))
    ap.add_argument("--depths", nargs="+", type=int, default=[6, 7, 8, 9])
    ap.add_argument("--methods", nargs="+", default=["voxtrel", "voxtrel-adaptive", "skimage", "pymcubes"])
    ap.add_argument("--quick", action="store_true", help="depths 6 and 7 only")
    ap.add_argument("--budget", type=float, default=3.0,
                    help="seconds of timed runs per row; runs = budget / first run, 1..max-runs")
    ap.add_argument("--max-runs", type=int, default=5)
    ap.add_argument("--dense", choices=("points", "broadcast"), default="points",
                    help="peers' grid: (N, 3) point batches like extract_mesh's (default), or broadcast axes")
    ap.add_argument("--timeout", type=float, default=240.0,
                    help="seconds one configuration (fresh process, all its runs) may take; reported as failed past it")
    ap.add_argument("--resume", action="store_true",
                    help="keep the rows already in OUT/compare.json and measure only the missing ones")
    ap.add_argument("--out", type=Path, default=RESULTS)
    ap.add_argument("--from-json", type=Path, help="redraw tables and plots from a saved run")
    args = ap.parse_args()

    ensure_peers()
    if args.from_json:
        saved = json.loads(args.from_json.read_text())
        text, pngs = render(saved["rows"], saved["info"], args.out)
        print(text)
        return
    if any(m.startswith("voxtrel") for m in args.methods):
        ensure_module()
    if args.quick:
        args.depths = [d for d in args.depths if d <= 7]

    info = machine_info()
    info["dense"] = args.dense
    done = {}
    if args.resume and (args.out / "compare.json").exists():
        saved = json.loads((args.out / "compare.json").read_text())
        done = {(r["shape"], r["depth"], r["method"]): r for r in saved["rows"] if "error" not in r}
        info["load_start"] = saved["info"].get("load_start", info["load_start"])
        info["date"] = saved["info"].get("date", info["date"])
        info["resumed"] = len(done)
    rows = []
    configs = list(configurations(args.shapes, args.depths, args.methods))
    start = time.perf_counter()
    args.out.mkdir(parents=True, exist_ok=True)
    for i, (s, d, m) in enumerate(configs, 1):
        r = done.get((s, d, m)) or run_one(s, d, m, args.budget, args.max_runs, args.dense, args.timeout)
        rows.append(r)
        status = r.get("error") or f"{r['time'] * 1e3:.1f} ms x{r['runs']}, {r['vertices']} verts"
        print(f"[compare] {i}/{len(configs)} {s} depth {d} {m}: {status} "
              f"({time.perf_counter() - start:.0f} s)", file=sys.stderr, flush=True)
        (args.out / "compare.json").write_text(json.dumps({"info": info, "rows": rows}, indent=1))
    info["load_end"] = os.getloadavg()[0]
    info["minutes"] = (time.perf_counter() - start) / 60.0
    (args.out / "compare.json").write_text(json.dumps({"info": info, "rows": rows}, indent=1))
    text, pngs = render(rows, info, args.out)
    print(text)
    print(f"\n[compare] wrote {args.out / 'compare.md'}, {', '.join(str(p) for p in pngs)} "
          f"in {time.perf_counter() - start:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
