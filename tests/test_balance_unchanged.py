"""Adaptive extraction results pinned to values recorded before face balancing
learnt to re-examine only the leaves around the cells split by the previous
pass: mesh, field calls, points evaluated, and a digest of every batch (count,
sizes and point order, hence the marked lists and their order). A change to
how balancing finds its cells must leave all of them bit-identical.

Re-recording a row after an intended change of results (see digests.py), from
the repository root, here for the first CASES row:

    .venv/bin/python - <<'EOF'
    import sys; sys.path.insert(0, "tests")
    import _voxtrel as vx
    from digests import digest
    from test_balance_unchanged import BOX, field
    f, seen = field("box", False)
    v, t = vx.extract_mesh(f, *BOX, 2, 6, 30.0, 0.0, True)
    print(len(v), len(t), len(seen), sum(len(b) for b in seen), digest(v, t), digest(*seen))
    EOF
"""


import numpy as np
import pytest

import _voxtrel as vx
from digests import digest

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


def field(kind, gradients):
    """A field of the given shape that records its batches; the box, torus
    and gyroid never give gradients."""
    batches = []

    def f(p):
        batches.append(np.array(p, dtype=np.float64, copy=True))
        g = None
        if kind == "box":  # exact distance, half-edge 0.6
            q = np.abs(p) - 0.6
            outer = np.maximum(q, 0.0)
            v = np.sqrt(np.einsum("ij,ij->i", outer, outer)) + np.minimum(np.max(q, axis=1), 0.0)
        elif kind in ("sphere", "nan"):
            r = np.sqrt(np.einsum("ij,ij->i", p, p))
            v, g = r - 0.7, p / np.maximum(r, 1e-300)[:, None]
            if kind == "nan":  # a sphere with a wedge where the field is undefined
                v = np.where((p[:, 0] > 0.3) & (p[:, 1] > 0.1), np.nan, v)
        elif kind == "torus":
            a = np.sqrt(p[:, 0] ** 2 + p[:, 1] ** 2) - 0.55
            v = np.sqrt(a * a + p[:, 2] ** 2) - 0.2
        else:  # gyroid, tilted along z
            x, y, z = (p * 6).T
            v = np.sin(x) * np.cos(y) + np.sin(y) * np.cos(z) + np.sin(z) * np.cos(x) + 0.3 * p[:, 2]
        return (v, g) if gradients and g is not None else (v, None)

    return f, batches



# field, callable gradients, min_depth, max_depth, vertices, triangles, field calls, points evaluated,
# mesh digest, batch digest
CASES = [
    ("box", False, 2, 6, 9128, 18252, 44, 1686523, "09756469b3fd088b", "28901fa59a27639e"),
    ("box", False, 3, 7, 35576, 71148, 64, 6089587, "cbc2e990fba8839b", "6cd21931676c557b"),
    ("sphere", True, 2, 6, 2408, 4812, 20, 173165, "2d5b49b357dcf1bf", "ee96a0eb08b25880"),
    ("sphere", True, 3, 7, 9488, 18972, 23, 520053, "665d827c3e8cd79f", "13ba89421506c067"),
    ("sphere", False, 2, 6, 2408, 4812, 32, 750203, "d43db58137ff5633", "7cf8ccfc6a042d6c"),
    ("sphere", False, 3, 7, 9488, 18972, 38, 1819059, "1c59ef9bfad2bf54", "609b0632648ac60a"),
    ("torus", False, 2, 6, 6432, 12864, 36, 1054637, "9a733eeee1390899", "0a08843e5c50a7d2"),
    ("torus", False, 3, 7, 6432, 12864, 30, 2171879, "32560bad74633fee", "15b0c47a72c4c4b0"),
    ("gyroid", False, 2, 6, 38255, 74394, 42, 4914804, "79a544dac26332f9", "00e8323a4528c7a6"),
    ("nan", True, 2, 6, 2328, 4652, 20, 161830, "6e9cf55a52ab0a4e", "cd4b719e177142ad"),
    ("nan", True, 3, 7, 9202, 18400, 27, 497879, "4e74ee03f2f46717", "98f4fdda7c89044e"),
    ("sphere", True, 4, 8, 37856, 75708, 36, 1785519, "d948a11f89cfc9f4", "00a2150ed4298c6c"),
    ("nan", True, 4, 8, 36716, 73428, 41, 1724145, "d716a776fe70e44f", "dfcb4ae9e5c5753b"),
]


@pytest.mark.parametrize("kind, gradients, lo, hi, vertices, triangles, calls, points, mesh, batches", CASES)
def test_adaptive_extraction_is_unchanged(kind, gradients, lo, hi, vertices, triangles, calls, points, mesh,
                                          batches):
    f, seen = field(kind, gradients)
    v, t = vx.extract_mesh(f, *BOX, lo, hi, 30.0, 0.0, True)
    assert (len(v), len(t), len(seen), sum(len(b) for b in seen)) == (vertices, triangles, calls, points)
    assert digest(v, t) == mesh
    assert digest(*seen) == batches
