"""`voxtrel csg`: rounded cube, a corner and a hole cut out, a ring blended on top."""

import voxtrel
from voxtrel import fields

block = fields.rounded_box((0.9, 0.9, 0.9), 0.12)
drilled = block - fields.sphere(0.55, center=(0.9, 0.9, 0.9)) - fields.capsule((0.0, 0.0, -1.5), (0.0, 0.0, 1.5), 0.35)
field = fields.smooth_union(drilled, fields.torus(0.75, 0.14, center=(0.0, 0.0, 0.9)), 0.1)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
