"""`voxtrel torus`: torus, radii 0.9 and 0.3, around z."""

import voxtrel
from voxtrel import fields

field = fields.torus(0.9, 0.3)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
