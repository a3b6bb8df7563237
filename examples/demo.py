"""Mesh a sphere and a box with sharp edges and write them to out/demo-<name>.ply.

Run with `.venv/bin/python examples/demo.py` once the package is installed
(`./run demo` runs the command line instead). Both fields are NumPy functions that return exact gradients, so
the extractor never has to difference them numerically.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import _voxtrel
import voxtrel

OUT = Path(__file__).resolve().parent.parent / "out"


def sphere(radius):
    def field(p):
        r = np.sqrt(np.einsum("ij,ij->i", p, p))
        return r - radius, p / np.maximum(r, 1e-300)[:, None]

    return field


def box(half):
    """Exact signed distance to an axis-aligned cube, with its gradient."""

    def field(p):
        q = np.abs(p) - half
        outer = np.maximum(q, 0.0)
        outer_len = np.sqrt(np.einsum("ij,ij->i", outer, outer))
        inner = np.minimum(q.max(axis=1), 0.0)
        values = outer_len + inner

        # Outside: along the offset from the nearest box point. Inside: along
        # the axis of the nearest face.
        grad = outer / np.maximum(outer_len, 1e-300)[:, None]
        inside = outer_len == 0.0
        face_axis = np.argmax(q[inside], axis=1)
        grad[inside] = 0.0
        grad[inside, face_axis] = 1.0
        return values, grad * np.where(p < 0.0, -1.0, 1.0)

    return field


class CountingField:
    def __init__(self, field):
        self.field = field
        self.calls = 0
        self.points = 0
        self.seconds = 0.0

    def __call__(self, p):
        start = time.perf_counter()
        self.calls += 1
        self.points += len(p)
        result = self.field(p)
        self.seconds += time.perf_counter() - start
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-depth", type=int, default=7)
    parser.add_argument("--adaptive", action="store_true", help="balanced adaptive octree")
    args = parser.parse_args()

    OUT.mkdir(exist_ok=True)
    shapes = {"sphere": sphere(0.8), "box": box(0.6)}
    print(f"{'shape':<8} {'vertices':>9} {'triangles':>10} {'field calls':>11} {'points':>10} {'seconds':>8}")
    for name, field in shapes.items():
        counted = CountingField(field)
        start = time.perf_counter()
        vertices, faces = _voxtrel.extract_mesh(
            counted, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0),
            min_depth=4, max_depth=args.max_depth, adaptive=args.adaptive,
        )
        elapsed = time.perf_counter() - start
        path = OUT / f"demo-{name}.ply"
        voxtrel.save_mesh(path, vertices, faces)
        print(f"{name:<8} {len(vertices):>9} {len(faces):>10} {counted.calls:>11} {counted.points:>10} "
              f"{elapsed:>8.3f}  -> {path.relative_to(OUT.parent)}")


if __name__ == "__main__":
    main()
