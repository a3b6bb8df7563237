"""A small float32 MLP signed-distance field, the kind a neural-implicit pipeline hands over.

Positional encoding (the point and sin/cos of it at a few octaves), a few layers of
softplus units, one linear output. Everything runs in float32, as a network on a GPU
would: the field returns float32 values, and optionally float32 gradients by
back-propagation through the same layers (reverse mode, as autodiff does).

    fit_network.py      fits the weights to the CSG part below and saves network_sdf.npz
    bench_network.py    meshes it with voxtrel.mesh and the peers

The weights file holds the arrays W0, b0, W1, b1, ... (W of shape (in, out)) and
`octaves`, the number of sin/cos pairs per coordinate.
"""
from __future__ import annotations

from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
WEIGHTS = HERE / "network_sdf.npz"


def part_field():
    """The shape the network is fitted to: a bracket-like CSG part and a separate pin.

    A rounded plate with a hole through it, a ring standing on it, and a small
    capsule apart from the rest (two connected parts)."""
    from voxtrel import fields

    plate = fields.rounded_box((0.55, 0.35, 0.12), 0.04, center=(0.0, 0.0, -0.15))
    hole = fields.capsule((0.25, 0.0, -0.6), (0.25, 0.0, 0.3), 0.12)
    ring = fields.torus(0.22, 0.07, center=(-0.2, 0.0, 0.12))
    part = fields.smooth_union(plate - hole, ring, 0.05)
    pin = fields.capsule((-0.35, -0.05, -0.62), (0.35, 0.05, -0.62), 0.1)
    return part | pin


def softplus(z: np.ndarray) -> np.ndarray:
    # log(1 + e^z) without overflow: max(z, 0) + log1p(e^-|z|)
    return np.maximum(z, 0) + np.log1p(np.exp(-np.abs(z)))


def sigmoid(z: np.ndarray) -> np.ndarray:
    e = np.exp(-np.abs(z))
    return np.where(z >= 0, 1 / (1 + e), e / (1 + e)).astype(z.dtype, copy=False)


class Network:
    """The MLP as a voxtrel field: ``net(points)`` -> float32 values (N,), or with
    ``gradients=True`` the pair (values, float32 gradients (N, 3))."""

    def __init__(self, weights: dict[str, np.ndarray], gradients: bool = False, dtype=np.float32) -> None:
        self.octaves = int(weights["octaves"])
        layers = (len(weights) - 1) // 2
        self.W = [np.asarray(weights[f"W{i}"], dtype=dtype) for i in range(layers)]
        self.b = [np.asarray(weights[f"b{i}"], dtype=dtype) for i in range(layers)]
        self.gradients = gradients
        self.dtype = dtype

    @classmethod
    def load(cls, path: str | Path = WEIGHTS, **kwargs) -> Network:
        with np.load(path) as data:
            return cls({k: data[k] for k in data.files}, **kwargs)

    def _features(self, x: np.ndarray):
        parts = [x]
        derivs = [np.ones_like(x)]
        for k in range(self.octaves):
            w = self.dtype(np.pi * 2.0**k)
            s, c = np.sin(w * x), np.cos(w * x)
            parts += [s, c]
            derivs += [w * c, -w * s]
        return np.concatenate(parts, axis=1), np.concatenate(derivs, axis=1)

    def __call__(self, points: np.ndarray):
        x = np.asarray(points).astype(self.dtype)
        h, dfeat = self._features(x)
        pre = []
        for W, b in zip(self.W[:-1], self.b[:-1]):
            z = h @ W + b
            pre.append(z)
            h = softplus(z)
        out = (h @ self.W[-1] + self.b[-1])[:, 0]
        if not self.gradients:
            return out
        # Reverse mode: d out / d h, back through the layers to the features.
        g = np.broadcast_to(self.W[-1][:, 0], h.shape)
        for W, z in zip(reversed(self.W[:-1]), reversed(pre)):
            g = (g * sigmoid(z)) @ W.T
        # Features are [x, sin(w x), cos(w x), ...], column j of each block from x_j.
        gf = g * dfeat
        n = x.shape[0]
        grad = gf.reshape(n, -1, 3).sum(axis=1)
        return out, grad


def network_field(gradients: bool = False, dtype=np.float32) -> Network:
    if not WEIGHTS.exists():
        raise SystemExit(f"{WEIGHTS} is missing: run bench/fit_network.py first")
    return Network.load(WEIGHTS, gradients=gradients, dtype=dtype)
