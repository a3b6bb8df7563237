"""`voxtrel sphere`: sphere of radius 1."""

import voxtrel
from voxtrel import fields

field = fields.sphere(1.0)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
