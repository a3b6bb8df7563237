"""`voxtrel capsule`: capsule of radius 0.4 along a tilted segment."""

import voxtrel
from voxtrel import fields

field = fields.capsule((-0.7, -0.4, -0.3), (0.7, 0.4, 0.3), 0.4)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
