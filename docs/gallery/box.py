"""`voxtrel box`: box 2 x 1.4 x 1 with sharp edges."""

import voxtrel
from voxtrel import fields

field = fields.box((1.0, 0.7, 0.5))
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
