"""Tables, plots and target checks from the rows the workers measured."""
from __future__ import annotations

import math

from shapes import SHAPES

METHOD_LABEL = {
    "voxtrel": "voxtrel",
    "voxtrel-adaptive": "voxtrel adaptive",
    "skimage": "skimage MC",
    "pymcubes": "PyMCubes",
}
METHOD_ORDER = ["voxtrel", "voxtrel-adaptive", "skimage", "pymcubes"]
PEERS = ["skimage", "pymcubes"]


def _index(rows):
    return {(r["shape"], r["depth"], r["method"]): r for r in rows}


def _fmt_time(s):
    ms = s * 1e3
    if ms >= 100:
        return f"{ms:.0f}"
    if ms >= 10:
        return f"{ms:.1f}"
    return f"{ms:.2f}"


def _fmt_err(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "—"
    if x == 0:
        return "0"
    if x < 1e-3:
        return f"{x:.1e}"
    return f"{x:.4f}" if x < 1 else f"{x:.3f}"


def _fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.3f}"


def _orientation(r):
    if r["triangles"] == 0:
        return "—"
    if r["misoriented_edges"]:
        return f"{r['misoriented_edges']} bad"
    return "outward" if r["volume"] > 0 else "inward"


def shape_table(shape_name, rows):
    idx = _index(rows)
    depths = sorted({r["depth"] for r in rows if r["shape"] == shape_name})
    is_box = shape_name == "box"
    head = ["depth (grid)", "method", "runs", "time ms", "× skimage", "× PyMCubes", "cpu ms", "field evals", "calls",
            "own ms", "peak MB (+Δ)", "verts", "tris", "err max", "err p99", "err mean"]
    if is_box:
        head += ["corner max", "edge max"]
    head += ["bnd edges", "non-mfd", "orient", "vol err %"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for d in depths:
        sk = idx.get((shape_name, d, "skimage"))
        mc = idx.get((shape_name, d, "pymcubes"))
        for m in METHOD_ORDER:
            r = idx.get((shape_name, d, m))
            if r is None:
                continue
            if "error" in r:
                lines.append(f"| {d} ({(1 << d) + 1}³) | {METHOD_LABEL[m]} | failed: {r['error']} |")
                continue
            cells = [
                f"{d} ({(1 << d) + 1}³)",
                f"**{METHOD_LABEL[m]}**" if m.startswith("voxtrel") else METHOD_LABEL[m],
                str(r["runs"]),
                _fmt_time(r["time"]),
                _fmt_ratio(r["time"], sk and sk.get("time")),
                _fmt_ratio(r["time"], mc and mc.get("time")),
                _fmt_time(r["cpu_time"]) if "cpu_time" in r else "—",
                f"{r['evaluations']:,}",
                str(r["calls"]),
                _fmt_time(r["own_time"]),
                f"{r['peak_rss_mb']:.0f} (+{r['peak_rss_mb'] - r['baseline_rss_mb']:.0f})",
                f"{r['vertices']:,}",
                f"{r['triangles']:,}",
                _fmt_err(r["err_max"]),
                _fmt_err(r["err_p99"]),
                _fmt_err(r["err_mean"]),
            ]
            if is_box:
                cells += [_fmt_err(r.get("corner_max")), _fmt_err(r.get("edge_max"))]
            vre = r.get("volume_rel_err")
            cells += [
                str(r["boundary_edges"]),
                str(r["nonmanifold_edges"]),
                _orientation(r),
                "—" if vre is None else f"{100 * vre:+.4f}",
            ]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def check_targets(rows):
    """[(target, measured, met)], met is True / False / None (not measured)."""
    idx = _index(rows)
    out = []

    def ok(r):
        return r is not None and "error" not in r

    for d, limit in ((8, 0.25), (9, 0.1)):
        ours, sk, mc = (idx.get(("sphere", d, m)) for m in ("voxtrel", "skimage", "pymcubes"))
        name = f"sphere, depth {d}: time ≤ {limit} × (dense eval + skimage MC) at {(1 << d) + 1}³"
        if ok(ours) and ok(sk):
            ratio = ours["time"] / sk["time"]
            notes = []
            if ok(mc):
                notes.append(f"× PyMCubes run: {ours['time'] / mc['time']:.3f}")
            notes.append(f"time inside the field alone: {ours['field_time'] / sk['time']:.3f}")
            if "cpu_time" in ours and "cpu_time" in sk:
                notes.append(f"on CPU time: {ours['cpu_time'] / sk['cpu_time']:.3f}")
            extra = f" ({'; '.join(notes)})" if notes else ""
            out.append((name, f"{ratio:.3f}{extra}", ratio <= limit))
        else:
            out.append((name, "not measured", None))

    box_depths = sorted({k[1] for k in idx if k[0] == "box" and k[2] == "voxtrel"})
    for d in box_depths:
        r = idx[("box", d, "voxtrel")]
        peers = ", ".join(
            f"{METHOD_LABEL[p]} {_fmt_err(idx[('box', d, p)].get('corner_max'))}"
            for p in PEERS if ok(idx.get(("box", d, p))))
        name = f"box, depth {d}: max corner distance < 0.001 finest cell edges"
        if ok(r) and r.get("corner_max") is not None:
            out.append((name, f"{_fmt_err(r['corner_max'])} (peers: {peers})", r["corner_max"] < 1e-3))
        else:
            out.append((name, "not measured", None))

    for s in SHAPES.values():
        if not s.smooth:
            continue
        for d in sorted({k[1] for k in idx if k[0] == s.name and k[2] == "voxtrel"}):
            r = idx[(s.name, d, "voxtrel")]
            peers = [idx.get((s.name, d, p)) for p in PEERS]
            name = f"{s.name}, depth {d}: vertex error (max, p99, mean) below both peers"
            if not ok(r) or not all(ok(p) for p in peers):
                out.append((name, "not measured", None))
                continue
            worse = [f"{stat} vs {METHOD_LABEL[p['method']]}"
                     for stat in ("err_max", "err_p99", "err_mean") for p in peers if not r[stat] < p[stat]]
            measured = (f"max {_fmt_err(r['err_max'])} vs {', '.join(_fmt_err(p['err_max']) for p in peers)}; "
                        f"mean {_fmt_err(r['err_mean'])} vs {', '.join(_fmt_err(p['err_mean']) for p in peers)}")
            if worse:
                measured += " — not lower: " + ", ".join(worse)
            out.append((name, measured, not worse))

    for s in SHAPES.values():
        for d in sorted({k[1] for k in idx if k[0] == s.name and k[2] == "voxtrel"}):
            r = idx[(s.name, d, "voxtrel")]
            name = f"{s.name}, depth {d}, uniform: closed (0 boundary, 0 non-manifold edges), consistently oriented"
            if not ok(r):
                out.append((name, "not measured", None))
                continue
            measured = f"{r['boundary_edges']} / {r['nonmanifold_edges']} / {r['misoriented_edges']} misoriented"
            out.append((name, measured,
                        r["boundary_edges"] == 0 and r["nonmanifold_edges"] == 0 and r["misoriented_edges"] == 0))
    return out


def targets_table(targets):
    lines = ["| target | measured | met |", "|---|---|---|"]
    for name, measured, met in targets:
        lines.append(f"| {name} | {measured} | {'—' if met is None else ('yes' if met else '**no**')} |")
    return "\n".join(lines)


def _finish_figure(plt, fig, axes, used, title, path):
    """Blanks the unused panels, adds the legend and title, writes the PNG and returns its path."""
    for ax in list(axes.flat)[used:]:
        ax.axis("off")
    axes.flat[0].legend(fontsize=8)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def plots(rows, outdir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    idx = _index(rows)
    shapes = [s for s in SHAPES if any(k[0] == s for k in idx)]
    style = {
        "voxtrel": dict(color="C3", marker="o", lw=2),
        "voxtrel-adaptive": dict(color="C3", marker="s", ls="--"),
        "skimage": dict(color="C0", marker="^"),
        "pymcubes": dict(color="C2", marker="v"),
    }
    ncol = 3
    nrow = math.ceil(len(shapes) / ncol)
    paths = []

    fig, axes = plt.subplots(nrow, ncol, figsize=(4.6 * ncol, 3.8 * nrow), squeeze=False)
    for ax, s in zip(axes.flat, shapes):
        for m in METHOD_ORDER:
            pts = sorted((k[1], r["time"]) for k, r in idx.items() if k[0] == s and k[2] == m and "error" not in r)
            if pts:
                ax.plot([(1 << d) + 1 for d, _ in pts], [t for _, t in pts], label=METHOD_LABEL[m], **style[m])
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks([65, 129, 257, 513], ["65³", "129³", "257³", "513³"])
        ax.minorticks_off()
        ax.set_title(s)
        ax.set_xlabel("resolution (grid points)")
        ax.set_ylabel("wall time, s")
        ax.grid(True, which="both", alpha=0.3)
    paths.append(_finish_figure(plt, fig, axes, len(shapes),
                                "Wall time against resolution (peers: dense field evaluation + marching cubes)",
                                outdir / "time_vs_resolution.png"))

    floor = 1e-16
    fig, axes = plt.subplots(nrow, ncol, figsize=(4.6 * ncol, 3.8 * nrow), squeeze=False)
    for ax, s in zip(axes.flat, shapes):
        key = "corner_max" if s == "box" else "err_max"
        for m in METHOD_ORDER:
            pts = sorted((k[1], r["time"], r.get(key), 2.0 / (1 << k[1])) for k, r in idx.items()
                         if k[0] == s and k[2] == m and "error" not in r and r.get(key) is not None)
            if pts:
                ax.plot([t for _, t, _, _ in pts], [max(e * h, floor) for _, _, e, h in pts],
                        label=METHOD_LABEL[m], **style[m])
                for d, t, e, h in pts:
                    ax.annotate(str(d), (t, max(e * h, floor)), fontsize=7, xytext=(3, 3),
                                textcoords="offset points")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(s + (" (max corner distance)" if s == "box" else " (max vertex distance)"))
        ax.set_xlabel("wall time, s")
        ax.set_ylabel("error, world units")
        ax.grid(True, which="both", alpha=0.3)
    paths.append(_finish_figure(plt, fig, axes, len(shapes),
                                f"Error against time (labels: max_depth; values below {floor:g} drawn at {floor:g})",
                                outdir / "error_vs_time.png"))
    return paths


def headline_table(rows, depths=(8, 9)):
    """One row per shape and depth: voxtrel (uniform) against both peers."""
    idx = _index(rows)
    head = ["shape", "grid", "voxtrel s", "skimage s", "PyMCubes s", "× skimage", "field evals vs dense",
            "mean vertex error (cells): voxtrel / MC", "box corner (cells): voxtrel / MC", "closed"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for s in SHAPES:
        for d in depths:
            ours, sk, mc = (idx.get((s, d, m)) for m in ("voxtrel", "skimage", "pymcubes"))
            if not all(r is not None and "error" not in r for r in (ours, sk, mc)):
                continue
            corner = (f"{_fmt_err(ours.get('corner_max'))} / {_fmt_err(sk.get('corner_max'))}"
                      if s == "box" else "")
            closed = "yes" if ours["boundary_edges"] == ours["nonmanifold_edges"] == ours["misoriented_edges"] == 0 \
                else "no"
            lines.append("| " + " | ".join([
                s, f"{(1 << d) + 1}³", f"{ours['time']:.2f}", f"{sk['time']:.2f}", f"{mc['time']:.2f}",
                _fmt_ratio(ours["time"], sk["time"]), f"{ours['evaluations'] / sk['evaluations']:.2f}",
                f"{_fmt_err(ours['err_mean'])} / {_fmt_err(sk['err_mean'])}", corner, closed]) + " |")
    return "\n".join(lines)
