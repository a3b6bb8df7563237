"""The cost of the package's door: voxtrel.mesh with the options of the fixed
function (keep="largest", normals=False, evaluation="exact") against
_voxtrel.extract_mesh, sphere of radius 0.8 in (-1,-1,-1)..(1,1,1), min_depth 4,
uniform. The two are run alternately in one process, so load changes hit both;
the table gives the median of the pairs and the median of the per-pair ratios.

    .venv/bin/python bench/bench_door.py [--depth 9] [--pairs 7]
"""

import argparse
import os
import statistics
import time

import numpy as np

import _voxtrel
import voxtrel


def sphere_field(p):
    r = np.sqrt(np.einsum("ij,ij->i", p, p))
    return r - 0.8, p / np.maximum(r, 1e-300)[:, None]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depth", type=int, default=9)
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()
    low, high = (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0)

    def fixed():
        return _voxtrel.extract_mesh(sphere_field, low, high, 4, args.depth)

    def door():
        return voxtrel.mesh(sphere_field, low, high, min_depth=4, max_depth=args.depth, keep="largest",
                            normals=False, evaluation="exact")

    fixed(), door()  # warm-up: pages, the worker pool
    times = {"extract_mesh": [], "voxtrel.mesh": []}
    ratios = []
    for _ in range(args.pairs):
        pair = []
        for name, call in (("extract_mesh", fixed), ("voxtrel.mesh", door)):
            start = time.perf_counter()
            call()
            pair.append(time.perf_counter() - start)
            times[name].append(pair[-1])
        ratios.append(pair[1] / pair[0])
    load = os.getloadavg()[0]
    print(f"sphere, max_depth {args.depth}, {args.pairs} alternating pairs, load {load:.1f}\n")
    print("| entry | median wall s | min wall s |")
    print("|---|---|---|")
    for name, values in times.items():
        print(f"| {name} | {statistics.median(values):.3f} | {min(values):.3f} |")
    print(f"\ndoor overhead: median of per-pair ratios {statistics.median(ratios) - 1:+.1%}, "
          f"ratio of minima {min(times['voxtrel.mesh']) / min(times['extract_mesh']) - 1:+.1%}")


if __name__ == "__main__":
    main()
