"""A float32 network on a GPU, as voxtrel sees it: bounded batches, padded sizes,
values only, progress and cancel. The network here is NumPy in float32; a PyTorch
or JAX model is handed over the same way (tensors are moved to the host)."""

import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import voxtrel

Path("out").mkdir(exist_ok=True)
rng = np.random.default_rng(7)
W1 = (rng.normal(size=(3, 64)) * 2.0).astype(np.float32)
W2 = (rng.normal(size=(64,)) * 0.02).astype(np.float32)


def network(points: npt.NDArray[np.float64]) -> npt.NDArray[np.float32]:
    """A sphere's distance plus a small random MLP, in float32: values only."""
    p = points.astype(np.float32)
    hidden = np.tanh(p @ W1)
    return (np.linalg.norm(p, axis=1) - np.float32(0.8) + hidden @ W2).astype(np.float32)


started = time.perf_counter()


def report(stage: str, calls: int, points: int, seconds: float) -> bool:
    """Called after every batch; returning False ends the call with voxtrel.Cancelled."""
    print(f"\r{stage:<12} {calls:4d} calls {points:>11,} points {seconds:6.2f} s", end="", flush=True)
    return time.perf_counter() - started < 600.0


mesh = voxtrel.mesh(
    network, (-1.0,) * 3, (1.0,) * 3, max_depth=7,
    max_batch=65_536,        # the most points one call gets: sets the network's peak memory
    batch_sizes="fixed",     # pad batches to a few sizes, so a jit-compiled model compiles a few times
    progress=report,
)
print(f"\n{len(mesh.faces):,} triangles, {mesh.stats['calls']} calls, {mesh.stats['points']:,} points")

# Cancelling: the callback says stop, the call raises voxtrel.Cancelled.
try:
    voxtrel.mesh(network, (-1.0,) * 3, (1.0,) * 3, max_depth=8, progress=lambda *report: False)
except voxtrel.Cancelled as stop:
    print("cancelled:", stop)

# The same bound on the field itself, for any caller (extract_mesh included):
bounded = voxtrel.chunked(network, 65_536)
vertices, faces = voxtrel.extract_mesh(bounded, (-1.0,) * 3, (1.0,) * 3, max_depth=6)
mesh.save("out/network.ply")
