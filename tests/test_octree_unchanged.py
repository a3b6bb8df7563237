"""Construction and extraction results pinned to values recorded from an
earlier implementation of the octree code: statistics, the exact batches the
field receives (count, sizes and point order, through a digest of their
bytes) and the mesh. A change to the construction's data structures must
leave all of them bit-identical.

Re-recording a row after an intended change of results (see digests.py), from
the repository root, here for the first ADAPTIVE row and the first MESHES row:

    .venv/bin/python - <<'EOF'
    import sys; sys.path.insert(0, "tests")
    import _voxtrel as vx
    from digests import digest
    from test_octree_unchanged import BOX, field
    f, seen = field("sphere", True)
    print(vx.build_octree_adaptive(f, *BOX, 2, 5), len(seen), digest(*seen))
    f, seen = field("sphere", True)
    v, t = vx.extract_mesh(f, *BOX, 2, 5, 30.0, 0.0, False)
    print(len(v), len(t), len(seen), digest(v, t), digest(*seen))
    EOF
"""


import numpy as np
import pytest

import _voxtrel as vx
from digests import digest

BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


def field(kind, gradients):
    """A field of the given shape that records its batches."""
    batches = []

    def f(p):
        batches.append(np.array(p, dtype=np.float64, copy=True))
        if kind == "sphere":
            r = np.sqrt(np.einsum("ij,ij->i", p, p))
            v, g = r - 0.7, p / np.maximum(r, 1e-300)[:, None]
        elif kind == "box":
            q = np.abs(p) - 0.55
            v = np.max(q, axis=1)
            g = np.zeros_like(p)
            rows, axis = np.arange(len(p)), np.argmax(q, axis=1)
            g[rows, axis] = np.sign(p[rows, axis])
        elif kind == "torus":
            xy = np.sqrt(p[:, 0] ** 2 + p[:, 1] ** 2)
            a = xy - 0.55
            r = np.sqrt(a * a + p[:, 2] ** 2)
            v = r - 0.2
            s = a / np.maximum(xy, 1e-300)
            g = np.stack([s * p[:, 0], s * p[:, 1], p[:, 2]], axis=1) / np.maximum(r, 1e-300)[:, None]
        else:  # gyroid
            x, y, z = (p * 6).T
            v = np.sin(x) * np.cos(y) + np.sin(y) * np.cos(z) + np.sin(z) * np.cos(x)
            g = 6 * np.stack([np.cos(x) * np.cos(y) - np.sin(z) * np.sin(x),
                              -np.sin(x) * np.sin(y) + np.cos(y) * np.cos(z),
                              -np.sin(y) * np.sin(z) + np.cos(z) * np.cos(x)], axis=1)
        return (v, g) if gradients else (v, None)

    return f, batches



# field, callable gradients, min_depth, max_depth, statistics, field calls, batch digest
ADAPTIVE = [
    ("sphere", True, 2, 5, (2408, 3377, 16872, 4360, 5, 27109), 6, "d0bcaa47e190d408"),
    ("sphere", True, 3, 6, (9488, 10065, 36240, 24728, 6, 85033), 10, "650b4e935b645a66"),
    ("sphere", False, 2, 5, (2408, 3377, 16872, 4360, 5, 189763), 12, "8942bf7cd0ed078c"),
    ("sphere", False, 3, 6, (9488, 10065, 36240, 24728, 6, 595231), 20, "688a0415587916e7"),
    ("box", True, 2, 5, (1736, 2937, 14784, 4040, 5, 23811), 7, "b2acc683fb6dfe7e"),
    ("box", True, 3, 6, (7352, 10457, 59304, 6544, 6, 85737), 8, "24b9c6c2ab6cdb49"),
    ("box", False, 2, 5, (1736, 3225, 16800, 4040, 5, 179249), 12, "6cbaeaf632d4db09"),
    ("box", False, 3, 6, (7352, 11609, 67368, 6544, 6, 651567), 16, "72370175113729b3"),
    ("torus", True, 2, 5, (1664, 2601, 15488, 1056, 5, 20755), 4, "82b6fe3f8d8a1964"),
    ("torus", True, 3, 6, (6432, 9361, 47880, 11216, 6, 72599), 5, "debd6913cece98e6"),
    ("torus", False, 2, 5, (1664, 2601, 15488, 1056, 5, 145285), 8, "b0d096312b6c9d28"),
    ("torus", False, 3, 6, (6432, 9361, 47880, 11216, 6, 508193), 10, "a1867b928f9d1e2d"),
    ("gyroid", True, 2, 5, (9571, 4681, 11599, 11598, 5, 35937), 5, "2586b39afce9de22"),
    ("gyroid", True, 3, 6, (38719, 33381, 97475, 97474, 6, 259571), 7, "130a834d2c62aaf5"),
    ("gyroid", False, 2, 5, (9571, 4681, 11599, 11598, 5, 251559), 10, "baa8e52196cd8dcb"),
    ("gyroid", False, 3, 6, (38719, 33381, 97475, 97474, 6, 1816997), 14, "29aa9f75690daccd"),
    # Large enough that thousands of cells split in one step.
    ("sphere", True, 4, 7, (37856, 27737, 79016, 77288, 7, 256275), 12, "fc4934cdd627f6c1"),
    ("sphere", False, 4, 7, (37856, 27737, 79016, 77288, 7, 1793925), 24, "274128cfad13e438"),
    ("gyroid", True, 3, 7, (155059, 161858, 488999, 488949, 7, 1363039), 10, "398357b3287fe13e"),
]


@pytest.mark.parametrize("kind, gradients, lo, hi, stats, calls, batches", ADAPTIVE)
def test_adaptive_statistics_and_batches_are_unchanged(kind, gradients, lo, hi, stats, calls, batches):
    f, seen = field(kind, gradients)
    assert vx.build_octree_adaptive(f, *BOX, lo, hi) == stats
    assert len(seen) == calls
    assert digest(*seen) == batches


# field, callable gradients, adaptive, vertices, triangles, field calls, mesh digest, batch digest
MESHES = [
    ("sphere", True, False, 2408, 4812, 18, "2d5b49b357dcf1bf", "88e13c877202d3d1"),
    ("sphere", True, True, 584, 1164, 17, "c9a17c3c6de68714", "a47b835b38d7bf7e"),
    ("sphere", False, False, 2408, 4812, 28, "a0ad4c95ac61db4a", "88d0536d169bf6fc"),
    ("sphere", False, True, 584, 1164, 26, "1004ba9369574720", "85ab60c9a20e9c5e"),
    ("box", True, False, 1736, 3468, 19, "3df08468ef8f233b", "1d9eb50eb340e83d"),
    ("box", True, True, 1736, 3468, 22, "3df08468ef8f233b", "b8e25524d4686b20"),
    ("box", False, False, 1736, 3468, 28, "eb226c71c17140d8", "85db6afbf6418e14"),
    ("box", False, True, 1736, 3468, 30, "eb226c71c17140d8", "a159ffe1061432d0"),
    ("torus", True, False, 1664, 3328, 16, "3b1337b45f1d2625", "aec38197f1af9a6e"),
    ("torus", True, True, 1664, 3328, 16, "3b1337b45f1d2625", "aec38197f1af9a6e"),
    ("torus", False, False, 1664, 3328, 24, "bb7e82a4c86beddd", "f27dd6cfc5b4d438"),
    ("torus", False, True, 1664, 3328, 24, "bb7e82a4c86beddd", "f27dd6cfc5b4d438"),
    ("gyroid", True, False, 9571, 18198, 17, "2c3d0cc2e65faa10", "434f5d06b15c5c86"),
    ("gyroid", True, True, 9571, 18198, 17, "2c3d0cc2e65faa10", "434f5d06b15c5c86"),
    ("gyroid", False, False, 9571, 18198, 26, "e6e9ba74862ad935", "4075f48ab48d758b"),
    ("gyroid", False, True, 9571, 18198, 26, "e6e9ba74862ad935", "4075f48ab48d758b"),
]


@pytest.mark.parametrize("kind, gradients, adaptive, vertices, triangles, calls, mesh, batches", MESHES)
def test_meshes_are_unchanged(kind, gradients, adaptive, vertices, triangles, calls, mesh, batches):
    f, seen = field(kind, gradients)
    v, t = vx.extract_mesh(f, *BOX, 2, 5, 30.0, 0.0, adaptive)
    assert (len(v), len(t), len(seen)) == (vertices, triangles, calls)
    assert digest(v, t) == mesh
    assert digest(*seen) == batches
