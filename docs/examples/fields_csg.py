"""Fields and CSG: ready shapes, operators, a smooth blend, a field class of your own."""

from pathlib import Path

import numpy as np

import voxtrel
from voxtrel import fields
from voxtrel.fields import FieldResult, FloatArray

Path("out").mkdir(exist_ok=True)

# Distances with exact gradients, combined by operators and functions.
plate = fields.rounded_box((1.0, 0.6, 0.15), 0.05)
holes = fields.capsule((-0.6, 0.0, -1.0), (-0.6, 0.0, 1.0), 0.2) | fields.capsule((0.6, 0.0, -1.0), (0.6, 0.0, 1.0), 0.2)
boss = fields.torus(0.3, 0.1).translate((0.0, 0.0, 0.15))
part = fields.smooth_union(plate - holes, boss, 0.08)


# A field of your own: subclass Field and implement evaluate(points).
class Ellipsoid(fields.Field):
    """A lower bound of the distance to an ellipsoid, values only."""

    lipschitz = 1.0

    def __init__(self, radii: tuple[float, float, float]) -> None:
        self.radii = np.array(radii)

    def evaluate(self, points: FloatArray) -> FieldResult:
        scaled = np.linalg.norm(points / self.radii, axis=1)
        return (scaled - 1.0) * float(self.radii.min()), None


bump = Ellipsoid((0.5, 0.3, 0.2)).translate((0.0, 0.0, -0.15))
mesh = voxtrel.mesh(part | bump, (-1.2, -1.2, -1.2), (1.2, 1.2, 1.2), max_depth=7)
print(f"{len(mesh.faces):,} triangles in {len(mesh.parts())} part(s), watertight: {mesh.is_watertight}")
mesh.save("out/plate.ply")
