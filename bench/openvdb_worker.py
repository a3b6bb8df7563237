"""OpenVDB's adaptive meshing of a sampled grid, for bench_adaptive.py.

Runs on the system Python (Debian's python3-openvdb, module pyopenvdb):

    /usr/bin/python3 bench/openvdb_worker.py GRID.npy ORIGIN_X ORIGIN_Y ORIGIN_Z SPACING OUT_PREFIX A1 A2 ...

GRID.npy holds float32 values at origin + (i, j, k) * spacing (axis 0 is x). For each
adaptivity A it writes OUT_PREFIX-A.npz with `points` (world) and `triangles` (quads
split in two) and prints one JSON line per adaptivity with the seconds meshing took.
"""
import json
import sys
import time

import numpy as np
import pyopenvdb as vdb


def main() -> None:
    path, ox, oy, oz, spacing, prefix, *levels = sys.argv[1:]
    spacing = float(spacing)
    values = np.load(path, mmap_mode="r")
    band = 3.0 * spacing
    grid = vdb.FloatGrid(background=band)
    grid.gridClass = vdb.GridClass.LEVEL_SET
    # Far outside is background (inactive); the values near the surface are kept.
    grid.copyFromArray(np.clip(np.asarray(values, dtype=np.float32), -band, band), tolerance=0.0)
    transform = vdb.createLinearTransform(voxelSize=spacing)
    transform.translate((float(ox), float(oy), float(oz)))
    grid.transform = transform
    for level in levels:
        adaptivity = float(level)
        start = time.perf_counter()
        points, triangles, quads = grid.convertToPolygons(isovalue=0.0, adaptivity=adaptivity)
        seconds = time.perf_counter() - start
        quads = np.asarray(quads, dtype=np.int64).reshape(-1, 4)
        split = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]) if len(quads) else np.zeros((0, 3), np.int64)
        tris = np.concatenate([np.asarray(triangles, dtype=np.int64).reshape(-1, 3), split])
        np.savez(f"{prefix}-{level}.npz", points=np.asarray(points, dtype=np.float64), triangles=tris)
        print(json.dumps({"adaptivity": adaptivity, "seconds": seconds, "triangles": int(len(tris))}), flush=True)


if __name__ == "__main__":
    main()
