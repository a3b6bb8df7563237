"""`voxtrel rounded-box`: box 2 x 1.4 x 1 with edges rounded by 0.2."""

import voxtrel
from voxtrel import fields

field = fields.rounded_box((1.0, 0.7, 0.5), 0.2)
mesh = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), max_depth=7)
