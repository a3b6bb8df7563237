"""Mesh a PyTorch signed-distance network with voxtrel.

A small MLP is fitted for a few seconds to the distance of a rounded shape (a
torus blended with a ball), then meshed. The network is evaluated in chunks of
at most 65,536 points (voxtrel.chunked), which bounds the memory of the
autograd graph, and its gradients come from autograd, so the mesher needs no
finite differences.

    pip install torch
    python examples/torch_sdf.py            # writes torch_sdf.ply
    python examples/torch_sdf.py out.obj --device cuda
"""

from __future__ import annotations

import argparse
import time

import numpy as np

try:
    import torch
except ModuleNotFoundError:
    raise SystemExit(
        "this example needs PyTorch: pip install torch (a CPU build is enough; "
        "on the project's machines pip install torch==2.13.0)"
    ) from None

import voxtrel
from voxtrel import fields


class SdfNet(torch.nn.Module):
    """An MLP from 3-D points to one signed distance per point."""

    def __init__(self, width: int = 64, depth: int = 3) -> None:
        super().__init__()
        layers: list[torch.nn.Module] = []
        size = 3
        for _ in range(depth):
            layers += [torch.nn.Linear(size, width), torch.nn.Softplus(beta=50)]
            size = width
        layers.append(torch.nn.Linear(size, 1))
        self.layers = torch.nn.Sequential(*layers)

    def forward(self, points: torch.Tensor) -> torch.Tensor:
        return self.layers(points).squeeze(-1)


def fit(net: SdfNet, target: fields.Field, device: torch.device, steps: int, seed: int) -> None:
    """Fit the network to the target field on random points of [-1.2, 1.2]^3."""
    generator = np.random.default_rng(seed)
    optimiser = torch.optim.Adam(net.parameters(), lr=2e-3)
    for step in range(steps):
        points = generator.uniform(-1.2, 1.2, size=(4096, 3))
        # Half of the samples near the surface, where accuracy matters.
        values, gradients = target(points)
        assert gradients is not None
        near = points[: 2048] - values[: 2048, None] * gradients[: 2048]
        near += generator.normal(scale=0.03, size=near.shape)
        points = np.concatenate([near, points[2048:]])
        expected = torch.as_tensor(target(points)[0], dtype=torch.float32, device=device)
        predicted = net(torch.as_tensor(points, dtype=torch.float32, device=device))
        loss = torch.nn.functional.l1_loss(predicted, expected)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if step % 200 == 0 or step == steps - 1:
            print(f"  step {step:4d}  mean |error| {loss.item():.4f}")


def as_field(net: SdfNet, device: torch.device):
    """The voxtrel batch contract around the network: values and autograd gradients."""

    def evaluate(points: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        x = torch.as_tensor(points, dtype=torch.float32, device=device).requires_grad_(True)
        distance = net(x)
        (gradient,) = torch.autograd.grad(distance.sum(), x)
        values = distance.detach().to("cpu", torch.float64).numpy()
        gradients = gradient.to("cpu", torch.float64).numpy()
        return np.ascontiguousarray(values), gradients

    return evaluate


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="torch_sdf.ply")
    parser.add_argument("--device", default="cpu")
    parser.add_argument("--steps", type=int, default=800)
    parser.add_argument("--max-depth", type=int, default=7)
    args = parser.parse_args()

    torch.manual_seed(0)
    device = torch.device(args.device)
    target = fields.smooth_union(fields.torus(0.8, 0.25), fields.sphere(0.45), 0.2)
    net = SdfNet().to(device)
    print(f"fitting the network on {device}")
    fit(net, target, device, args.steps, seed=0)

    started = time.perf_counter()
    field = voxtrel.chunked(as_field(net, device), 65536)
    vertices, faces = voxtrel.extract_mesh(field, (-1.2, -1.2, -1.2), (1.2, 1.2, 1.2), 3, args.max_depth)
    elapsed = time.perf_counter() - started
    error = np.abs(target(vertices)[0]).mean() if len(vertices) else float("nan")
    print(
        f"meshed in {elapsed:.2f} s: {len(vertices)} vertices, {len(faces)} triangles; "
        f"mean distance of the vertices to the target surface {error:.4f}"
    )
    voxtrel.save_mesh(args.output, vertices, faces)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
