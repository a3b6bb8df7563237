"""Fits the benchmark's float32 MLP (network_sdf.py) to the CSG part's signed distance.

Plain NumPy: float32 forward and backward passes, Adam, a fixed seed. Samples are
drawn once: a third uniform in the cube (-1, 1)^3, two thirds near the surface
(uniform points moved along the gradient onto it, then jittered). The loss is the
mean absolute error, weighted up near the surface. A few minutes on 2 cores.

    .venv/bin/python bench/fit_network.py            # writes bench/network_sdf.npz
    .venv/bin/python bench/fit_network.py --steps 500 --out /tmp/quick.npz
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from network_sdf import WEIGHTS, Network, part_field, sigmoid, softplus  # noqa: E402

OCTAVES = 4
HIDDEN = (96, 96, 96, 96)


def samples(rng: np.random.Generator, count: int) -> tuple[np.ndarray, np.ndarray]:
    field = part_field()
    uniform = rng.uniform(-1.0, 1.0, size=(count // 3, 3))
    seeds = rng.uniform(-1.0, 1.0, size=(count - len(uniform), 3))
    for _ in range(4):  # onto the surface along the gradient
        f, g = field.evaluate(seeds)
        seeds = seeds - f[:, None] * g
    near = seeds + rng.normal(scale=0.02, size=seeds.shape)
    points = np.clip(np.concatenate([uniform, near]), -1.0, 1.0)
    return points, field.evaluate(points)[0]


def init(rng: np.random.Generator, inputs: int) -> dict[str, np.ndarray]:
    sizes = (inputs, *HIDDEN, 1)
    weights: dict[str, np.ndarray] = {}
    for i, (a, b) in enumerate(zip(sizes[:-1], sizes[1:])):
        weights[f"W{i}"] = (rng.normal(size=(a, b)) * np.sqrt(2.0 / a)).astype(np.float32)
        weights[f"b{i}"] = np.zeros(b, dtype=np.float32)
    return weights


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=4000)
    ap.add_argument("--batch", type=int, default=4096)
    ap.add_argument("--samples", type=int, default=400_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=str(WEIGHTS))
    args = ap.parse_args()

    rng = np.random.default_rng(args.seed)
    points, target = samples(rng, args.samples)
    points = points.astype(np.float32)
    target = target.astype(np.float32)
    weight = (1.0 + 4.0 * (np.abs(target) < 0.05)).astype(np.float32)
    net = Network({"octaves": np.array(OCTAVES), "W0": np.zeros((3 + 6 * OCTAVES, 1)), "b0": np.zeros(1)})
    feats, _ = net._features(points)
    weights = init(rng, feats.shape[1])
    layers = len(HIDDEN) + 1
    names = [f"{k}{i}" for i in range(layers) for k in ("W", "b")]
    m = {k: np.zeros_like(weights[k]) for k in names}
    v = {k: np.zeros_like(weights[k]) for k in names}
    beta1, beta2, eps = 0.9, 0.999, 1e-8
    t0 = time.perf_counter()
    for step in range(1, args.steps + 1):
        lr = 2e-3 * 0.5 * (1 + np.cos(np.pi * step / args.steps)) + 1e-5
        pick = rng.integers(0, len(points), size=args.batch)
        h = feats[pick]
        acts, pres = [h], []
        for i in range(layers - 1):
            z = h @ weights[f"W{i}"] + weights[f"b{i}"]
            pres.append(z)
            h = softplus(z)
            acts.append(h)
        out = (h @ weights[f"W{layers - 1}"] + weights[f"b{layers - 1}"])[:, 0]
        err = out - target[pick]
        loss = float(np.mean(weight[pick] * np.abs(err)))
        d = (weight[pick] * np.sign(err) / args.batch).astype(np.float32)[:, None]
        grads = {}
        for i in reversed(range(layers)):
            grads[f"W{i}"] = acts[i].T @ d
            grads[f"b{i}"] = d.sum(axis=0)
            if i > 0:
                d = (d @ weights[f"W{i}"].T) * sigmoid(pres[i - 1])
        for k in names:
            m[k] = beta1 * m[k] + (1 - beta1) * grads[k]
            v[k] = beta2 * v[k] + (1 - beta2) * grads[k] ** 2
            mh = m[k] / (1 - beta1**step)
            vh = v[k] / (1 - beta2**step)
            weights[k] = (weights[k] - lr * mh / (np.sqrt(vh) + eps)).astype(np.float32)
        if step % 500 == 0 or step == args.steps:
            print(f"step {step}: weighted L1 {loss:.5f}, {time.perf_counter() - t0:.0f} s", flush=True)

    # Held-out error near the surface, in the cube's units.
    test_points, test_target = samples(np.random.default_rng(args.seed + 1), 30_000)
    net = Network({"octaves": np.array(OCTAVES), **weights})
    err = np.abs(net(test_points) - test_target)
    near = np.abs(test_target) < 0.05
    print(f"held out: mean |error| {err.mean():.4f}, near the surface {err[near].mean():.4f}, "
          f"max near {err[near].max():.4f}")
    np.savez_compressed(args.out, octaves=np.array(OCTAVES), **weights)
    print(f"wrote {args.out} ({Path(args.out).stat().st_size / 1024:.0f} kB)")


if __name__ == "__main__":
    main()
