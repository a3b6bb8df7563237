"""Plots for the benchmarks page, drawn from the committed results
(bench/results/economical.json); nothing is re-measured.

    .venv/bin/python docs/benchmark_plots.py [--out docs/_generated]
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
METHODS = [("economical", "voxtrel economical"), ("exact", "voxtrel exact"), ("c2f", "coarse-to-fine search"),
           ("dense", "dense grid")]


def field_points(out: Path) -> None:
    data = json.loads((ROOT / "bench" / "results" / "economical.json").read_text())
    rows = [r for r in data["results"] if r["depth"] == 9]
    fig, ax = plt.subplots(figsize=(8, 4.2), dpi=110)
    width = 0.2
    for m, (key, label) in enumerate(METHODS):
        xs = [i + (m - 1.5) * width for i in range(len(rows))]
        ax.bar(xs, [r["methods"][key]["points"] for r in rows], width, label=label)
    ax.set_yscale("log")
    ax.set_xticks(range(len(rows)), [r["field"].replace("-nograd", "\n(values only)") for r in rows], fontsize=8)
    ax.set_ylabel("field points")
    meta = data["meta"]
    ax.set_title(f"Field points at 513³ (max_depth 9): {meta['machine'].split(';')[0]}, {meta['started'][:10]}",
                 fontsize=9)
    ax.legend(fontsize=8, ncols=4, loc="upper center", bbox_to_anchor=(0.5, -0.22), frameon=False)
    fig.tight_layout()
    fig.savefig(out / "bench_field_points.png")
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "_generated")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    field_points(out)


if __name__ == "__main__":
    main()
