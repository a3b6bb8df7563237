"""A scan as a field: axis order, spacing, the level, and meshing the whole volume."""

from pathlib import Path

import numpy as np

import voxtrel
from voxtrel import fields

Path("out").mkdir(exist_ok=True)

# A uint16 "CT scan": a bright ellipsoid in noise, 64 x 48 x 40 voxels.
# values[i, j, k] lies at origin + (i, j, k) * spacing: axis 0 is x.
i, j, k = np.meshgrid(np.arange(64.0), np.arange(48.0), np.arange(40.0), indexing="ij")
inside = ((i - 32) / 24) ** 2 + ((j - 24) / 16) ** 2 + ((k - 20) / 14) ** 2 < 1.0
scan = (1000 * inside + np.random.default_rng(0).normal(100, 30, inside.shape)).clip(0).astype(np.uint16)

# 0.5 mm voxels in x and y, 1.25 mm slices; the object is brighter than the level.
volume = fields.grid(scan, spacing=(0.5, 0.5, 1.25), origin=(-16.0, -12.0, -25.0), inside="above")
low, high = volume.bounds              # the array's box, in millimetres
depth = volume.voxel_depth()           # the max_depth whose finest cells match the voxels
mesh = voxtrel.mesh(volume, low, high, max_depth=depth, iso_value=500.0)
print(f"box {low} .. {high}, max_depth {depth}: {len(mesh.faces):,} triangles")
print(f"encloses {mesh.to_trimesh().volume:.0f} mm^3 (positive: facing out of the bright part)")
mesh.save("out/scan.ply")
