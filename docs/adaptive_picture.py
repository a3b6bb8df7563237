"""Draws docs/adaptive_bracket.png: the bracket of bench/bench_adaptive.py meshed at
max_depth 7, uniform beside simplified within a quarter of a cell.

    .venv/bin/python docs/adaptive_picture.py
"""
from __future__ import annotations

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from mpl_toolkits.mplot3d.art3d import Poly3DCollection  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bench"))

import voxtrel  # noqa: E402
from bench_adaptive import bracket  # noqa: E402

DEPTH = 7
CELL = 3.0 / 2**DEPTH
LOW, HIGH = (-1.5,) * 3, (1.5,) * 3


def draw(ax, mesh: voxtrel.Mesh, title: str) -> None:
    triangles = mesh.vertices[mesh.faces]
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    normals /= np.maximum(np.linalg.norm(normals, axis=1), 1e-300)[:, None]
    light = np.array([-0.4, -0.5, 0.77])
    shade = 0.35 + 0.65 * np.clip(normals @ light, 0.0, 1.0)
    colours = np.clip(shade[:, None] * np.array([0.55, 0.7, 0.9]), 0, 1)
    ax.add_collection3d(Poly3DCollection(triangles, facecolors=colours, edgecolors=(0.1, 0.1, 0.2, 0.6),
                                         linewidths=0.15))
    ax.set_xlim(-1.05, 1.05)
    ax.set_ylim(-1.05, 1.05)
    ax.set_zlim(-1.05, 1.05)
    ax.view_init(elev=35, azim=-60)
    ax.set_axis_off()
    ax.set_title(title, fontsize=10)


def main() -> None:
    field = bracket()
    uniform = voxtrel.mesh(field, LOW, HIGH, min_depth=4, max_depth=DEPTH, normals=False)
    simplified = voxtrel.mesh(field, LOW, HIGH, min_depth=4, max_depth=DEPTH, normals=False, adaptive=True,
                              tolerance=0.25 * CELL)
    fig = plt.figure(figsize=(12, 6), dpi=150)
    draw(fig.add_subplot(1, 2, 1, projection="3d"), uniform, f"uniform, max_depth {DEPTH}: {len(uniform.faces):,} triangles")
    draw(fig.add_subplot(1, 2, 2, projection="3d"), simplified,
         f"adaptive=True, tolerance 1/4 cell: {len(simplified.faces):,} triangles")
    fig.subplots_adjust(left=0, right=1, top=0.95, bottom=0, wspace=0)
    fig.savefig(HERE / "adaptive_bracket.png")


if __name__ == "__main__":
    main()
