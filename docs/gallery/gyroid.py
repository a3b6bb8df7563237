"""`voxtrel gyroid`: gyroid of period 0.8 cut to a ball of radius 1.2."""

import voxtrel
from voxtrel import fields

field = fields.gyroid(period=0.8) & fields.sphere(1.2)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
