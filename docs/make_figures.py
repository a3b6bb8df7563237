"""The figure of the "how it works" page: dual contouring in two dimensions, on a
quadtree refined towards a curve with a sharp corner.

    .venv/bin/python docs/make_figures.py [--out docs/_generated]

A teaching sketch in NumPy, not voxtrel's code: cells are split where the curve
may pass, each crossed cell gets the point that best fits the tangent lines at
its edges' crossings (least squares, kept inside the cell), and vertices of
cells that share a crossed edge are joined."""

from __future__ import annotations

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def field(p: np.ndarray) -> np.ndarray:
    """A disc of radius 0.62 with a square notch: a smooth arc and sharp corners."""
    disc = np.hypot(p[..., 0], p[..., 1]) - 0.62
    q = np.abs(p - np.array([0.45, 0.45])) - 0.3
    square = np.hypot(np.maximum(q[..., 0], 0), np.maximum(q[..., 1], 0)) + np.minimum(q.max(axis=-1), 0)
    return np.maximum(disc, -square)


def gradient(p: np.ndarray, h: float = 1e-6) -> np.ndarray:
    gx = (field(p + [h, 0]) - field(p - [h, 0])) / (2 * h)
    gy = (field(p + [0, h]) - field(p - [0, h])) / (2 * h)
    return np.stack([gx, gy], axis=-1)


def crossings(x: float, y: float, s: float) -> list[tuple[np.ndarray, np.ndarray]]:
    corners = [np.array(c) for c in [(x, y), (x + s, y), (x + s, y + s), (x, y + s)]]
    found = []
    for a, b in zip(corners, corners[1:] + corners[:1]):
        fa, fb = field(a), field(b)
        if (fa < 0) != (fb < 0):
            lo, hi = (a, b) if fa < 0 else (b, a)
            for _ in range(40):
                mid = (lo + hi) / 2
                lo, hi = (mid, hi) if field(mid) < 0 else (lo, mid)
            point = (lo + hi) / 2
            n = gradient(point)
            found.append((point, n / np.linalg.norm(n)))
    return found


def cells(x: float, y: float, s: float, depth: int, out: list[tuple[float, float, float]]) -> None:
    centre = np.array([x + s / 2, y + s / 2])
    may_cross = abs(field(centre)) <= s * np.sqrt(0.5)
    if depth < 5 and (depth < 2 or may_cross):
        for dx in (0, 1):
            for dy in (0, 1):
                cells(x + dx * s / 2, y + dy * s / 2, s / 2, depth + 1, out)
    else:
        out.append((x, y, s))


def vertex(x: float, y: float, s: float, hits: list[tuple[np.ndarray, np.ndarray]]) -> np.ndarray:
    points = np.array([p for p, _ in hits])
    normals = np.array([n for _, n in hits])
    mass = points.mean(axis=0)
    # Least squares for n . (v - p) = 0 about the mass point, small singular values cut.
    u, w, vt = np.linalg.svd(normals)
    rhs = np.einsum("ij,ij->i", normals, points - mass)
    inverse = np.array([1 / v if v > 0.1 * w[0] else 0.0 for v in w])
    v = mass + vt.T @ (inverse * (u.T @ rhs)[: len(w)])
    return np.clip(v, [x, y], [x + s, y + s])


def draw(out: Path) -> None:
    leaves: list[tuple[float, float, float]] = []
    cells(-1.0, -1.0, 2.0, 0, leaves)
    fig, ax = plt.subplots(figsize=(5, 5), dpi=120)
    t = np.linspace(-1, 1, 400)
    gx, gy = np.meshgrid(t, t)
    ax.contourf(gx, gy, field(np.stack([gx, gy], axis=-1)), levels=[-10, 0], colors=["#dde8f5"])
    verts: dict[tuple[float, float, float], np.ndarray] = {}
    for x, y, s in leaves:
        ax.add_patch(plt.Rectangle((x, y), s, s, fill=False, lw=0.4, ec="#999999"))
        hits = crossings(x, y, s)
        if hits:
            verts[(x, y, s)] = vertex(x, y, s, hits)
            for p, _ in hits:
                ax.plot(*p, ".", color="#d62728", ms=3)
    # Join the vertices of neighbouring crossed cells across their shared crossed edge.
    keys = list(verts)
    for i, (x, y, s) in enumerate(keys):
        for (x2, y2, s2) in keys[i + 1:]:
            touch_x = abs(x + s - x2) < 1e-12 or abs(x2 + s2 - x) < 1e-12
            touch_y = abs(y + s - y2) < 1e-12 or abs(y2 + s2 - y) < 1e-12
            overlap_y = min(y + s, y2 + s2) - max(y, y2) > 1e-12
            overlap_x = min(x + s, x2 + s2) - max(x, x2) > 1e-12
            if (touch_x and overlap_y) or (touch_y and overlap_x):
                if touch_x:
                    ex = x + s if abs(x + s - x2) < 1e-12 else x
                    a, b = np.array([ex, max(y, y2)]), np.array([ex, min(y + s, y2 + s2)])
                else:
                    ey = y + s if abs(y + s - y2) < 1e-12 else y
                    a, b = np.array([max(x, x2), ey]), np.array([min(x + s, x2 + s2), ey])
                if (field(a) < 0) != (field(b) < 0):
                    v, w = verts[(x, y, s)], verts[(x2, y2, s2)]
                    ax.plot([v[0], w[0]], [v[1], w[1]], "-", color="#1f4e9a", lw=1.2)
    for v in verts.values():
        ax.plot(*v, "o", color="#1f4e9a", ms=2.5)
    ax.set_aspect("equal")
    ax.set_xlim(-1, 1)
    ax.set_ylim(-1, 1)
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(out / "dual_contouring_2d.png")
    plt.close(fig)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "_generated")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    draw(out)


if __name__ == "__main__":
    main()
