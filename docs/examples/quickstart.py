"""The quick start: a CSG part and a field of your own, meshed and saved under out/."""

from pathlib import Path

import numpy as np
import numpy.typing as npt

import voxtrel
from voxtrel import fields

Path("out").mkdir(exist_ok=True)

# Ready shapes with exact gradients; | union, & intersection, - difference.
part = fields.rounded_box((1.0, 0.7, 0.5), 0.1) - fields.sphere(0.45, center=(1.0, 0.7, 0.5))
mesh = voxtrel.mesh(part, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
print(len(mesh.vertices), "vertices,", len(mesh.faces), "triangles, watertight:", mesh.is_watertight)
mesh.save("out/part.ply")


# Your own field: (N, 3) float64 points in; N values and (N, 3) gradients or None out.
def blob(points: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], None]:
    wobble = 0.1 * np.sin(6 * points[:, 0]) * np.sin(6 * points[:, 1])
    return np.linalg.norm(points, axis=1) - 1.0 + wobble, None


voxtrel.mesh(blob, (-1.3,) * 3, (1.3,) * 3, max_depth=7).save("out/blob.stl")
