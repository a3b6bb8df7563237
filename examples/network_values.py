"""Meshing a float32 network that returns values only, with a bounded batch.

    python examples/network_values.py            # writes out/network.ply

The field here is a small multilayer perceptron in NumPy (positional encoding,
two softplus layers, seeded random weights added to a sphere's distance), run in
float32 as a network on a GPU would be. It returns a bare float32 array of
values: voxtrel.mesh takes that as it is, reads the float32 precision from it
and stops projecting vertices once their values are within a few float32 units
in the last place of the level set, instead of chasing float32 noise.

``max_batch`` is the most points one call of the network gets. A network's
activations cost (width x layers x 4 bytes) per point and more again for
autodiff, so the batch sets the call's peak memory; smaller batches mean more
calls, each with its own overhead. On a GPU, take the largest batch that fits.
``batch_sizes="fixed"`` pads batches to a few sizes for jit-compiled networks.

When do gradients pay? voxtrel never needs them: without gradients it reads
slopes from values it has already asked for. Returning gradients saves points
(in the benchmark's network, bench/bench_network.py, about a tenth to a fifth
fewer), but autodiff makes each point cost 2 to 3 times as much on a CPU, so for
a network, values only is faster unless the gradient comes almost free (a fused
forward-and-backward kernel, or an analytic field). Return gradients when each
point is far more expensive than the pass that differentiates it, e.g. a field
whose values need a costly look-up shared with its gradient.
"""
from __future__ import annotations

from pathlib import Path

import numpy as np

import voxtrel


def softplus(z: np.ndarray) -> np.ndarray:
    return np.maximum(z, 0) + np.log1p(np.exp(-np.abs(z)))


class WobblyNetwork:
    """Values only, float32 in and out."""

    def __init__(self, seed: int = 3) -> None:
        rng = np.random.default_rng(seed)
        self.w0 = (rng.normal(size=(15, 32)) * 0.5).astype(np.float32)
        self.b0 = (rng.normal(size=32) * 0.1).astype(np.float32)
        self.w1 = (rng.normal(size=(32, 32)) * 0.3).astype(np.float32)
        self.w2 = (rng.normal(size=(32, 1)) * 0.05).astype(np.float32)

    def __call__(self, points: np.ndarray) -> np.ndarray:
        x = points.astype(np.float32)
        features = [x]
        for octave in range(2):
            w = np.float32(np.pi * 2**octave)
            features += [np.sin(w * x), np.cos(w * x)]
        h = softplus(np.concatenate(features, axis=1) @ self.w0 + self.b0)
        h = softplus(h @ self.w1)
        return np.sqrt((x * x).sum(axis=1)) - np.float32(0.6) + (h @ self.w2)[:, 0]


def main() -> None:
    net = WobblyNetwork()
    stages = {}

    def report(stage, calls, points, seconds, stage_points, stage_expected):
        # Six parameters: also the stage's own points and the least it will
        # send (None where not known), e.g. for a progress bar.
        stages[stage] = (stage_points, stage_expected)

    # normals=False: unit normals would cost three more points a vertex here
    # (forward differences), as the network returns no gradients.
    mesh = voxtrel.mesh(net, (-1, -1, -1), (1, 1, 1), max_depth=7, normals=False, max_batch=65536, progress=report)
    cell = 2 / 2**7
    off = np.abs(net(mesh.vertices)).max() / cell
    stats = mesh.stats
    print(f"{len(mesh.vertices):,} vertices, {len(mesh.faces):,} triangles, watertight {mesh.is_watertight}")
    print(f"{stats['calls']} calls, {stats['points']:,} points "
          f"({stats['stage_points']['projection'] / len(mesh.vertices):.2f} projection points a vertex)")
    print(f"largest |f| at the vertices: {off:.1e} cells (float32 values)")
    for stage, (points, least) in stages.items():
        share = f", {points / least:.2f} a piece" if least else ""
        print(f"  {stage}: {points:,} points{share}")
    out = Path("out")
    out.mkdir(exist_ok=True)
    mesh.save(out / "network.ply")
    print("wrote out/network.ply")


if __name__ == "__main__":
    main()
