"""The memory budget: a step that cannot fit ends the call early with a
MemoryError that names the step, the estimate and the limit; the package's
uniform calls refuse a max_depth whose levels are forecast not to fit, naming
the largest that does; the module works afterwards. Run in a subprocess under
a small address-space limit."""

import re
import subprocess
import sys
import textwrap

import pytest

import voxtrel
from voxtrel import fields

SCRIPT = textwrap.dedent("""
    import re, resource, sys, time
    import _voxtrel, voxtrel
    from voxtrel import fields

    def vmsize():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    entry = sys.argv[1]
    # Adaptive refinement keeps a sphere's flat cells coarse; a gyroid's keep
    # splitting.
    shape = fields.gyroid(0.3) if entry == "adaptive" else fields.sphere(0.8)
    calls = []
    def field(points):
        calls.append(len(points))
        return shape(points)

    # Room for a small mesh, not for depth 10.
    resource.setrlimit(resource.RLIMIT_AS, (vmsize() + 300 * 2**20, resource.RLIM_INFINITY))
    started = time.perf_counter()
    try:
        if entry == "extract_mesh":
            _voxtrel.extract_mesh(field, (-1, -1, -1), (1, 1, 1), 4, 10)
        elif entry == "adaptive":
            voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=4, max_depth=10, adaptive=True)
        else:
            voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=4, max_depth=10, evaluation=entry)
    except MemoryError as error:
        print("MemoryError:", error)
        print("seconds:", time.perf_counter() - started)
        print("points before:", sum(calls))
        named = re.search(r"at most max_depth (\\d+) fits", str(error))
        if named and entry != "adaptive":
            # The depth the message names does fit, under the same limit.
            fitted = voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=4, max_depth=int(named[1]),
                                  evaluation=entry)
            print("named depth meshed:", fitted.is_watertight)
    small = voxtrel.mesh(fields.sphere(0.8), (-1, -1, -1), (1, 1, 1), max_depth=5)
    print("afterwards:", small.is_watertight)
""")


@pytest.mark.parametrize("entry", ["extract_mesh", "exact", "economical", "adaptive"])
def test_a_depth_that_cannot_fit_ends_early_and_clearly(entry):
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
            pytest.skip("AddressSanitizer reserves terabytes of address space")
    done = subprocess.run([sys.executable, "-c", SCRIPT, entry], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    message = lines["MemoryError"]
    if entry == "extract_mesh":
        # The step, its estimate, what the process can get and which limit says so.
        assert message.startswith("splitting ") and "cells at depth" in message
        assert "needs about" in message and "GB more memory" in message
        assert "named depth meshed" not in lines
    elif entry == "adaptive":
        # Its first levels forecast nothing; the level that does not fit names
        # the depth it would have split and so the deepest that can fit.
        found = re.match(r"max_depth 10 does not fit: splitting [0-9,]+ cells at depth (\d+) needs about .*; "
                         r"at most max_depth (\d+) fits$", message)
        assert found and found[1] == found[2] and 4 <= int(found[2]) < 10, message
    else:
        # The depth asked for, its forecast, and the largest depth that fits,
        # which then meshes under the same limit.
        assert re.match(r"max_depth 10 needs about [0-9.]+ GB; at most max_depth [4-9] fits in the [0-9.]+ GB available",
                        message), message
        assert lines["named depth meshed"] == "True"
    assert "address-space limit (RLIMIT_AS)" in message
    # Before the field was asked for the points of that step: the depth-10
    # sphere needs about 24 million points in all.
    assert int(lines["points before"]) < 3_000_000
    assert float(lines["seconds"]) < 30
    assert lines["afterwards"] == "True"


@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_an_impossible_depth_is_refused_before_the_deep_levels(evaluation):
    points = []

    def field(p):
        points.append(len(p))
        return fields.sphere(1.0)(p)

    with pytest.raises(MemoryError) as info:
        voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, max_depth=31, evaluation=evaluation)
    # No machine holds 4^27 times a coarse level's cells: the message says how
    # much that is and which depth would fit, from the levels built so far.
    match = re.match(r"max_depth 31 needs about ([0-9.e+]+) TB; at most max_depth (\d+) fits in the", str(info.value))
    assert match, info.value
    assert float(match[1]) > 1e6
    assert 4 <= int(match[2]) < 31
    assert sum(points) < 200_000


@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_an_impossible_adaptive_depth_is_refused_from_its_growth(evaluation):
    # The gyroid cut to a ball: once its cells are flat enough, the crease
    # where the ball cuts it keeps doubling its cells every level.
    shape = fields.gyroid(period=0.8) & fields.sphere(1.2)
    points = []

    def field(p):
        points.append(len(p))
        return shape(p)

    with pytest.raises(MemoryError) as info:
        voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, min_depth=3, max_depth=31, adaptive=True, evaluation=evaluation)
    match = re.match(r"max_depth 31 needs about ([0-9.e+]+) ([GT])B; at most max_depth (\d+) fits in the ([0-9.]+) GB "
                     r"available \(.*; adaptive forecast from [0-9,]+ cells to split at depth (\d+), ([0-9.]+) times "
                     r"more a level", str(info.value))
    assert match, info.value
    needed = float(match[1]) * (1e12 if match[2] == "T" else 1e9)
    assert needed > float(match[4]) * 1e9
    assert int(match[5]) < int(match[3]) < 31
    assert 1.0 < float(match[6]) <= 2.0
    # Refused from the levels of depth 10 or less: splitting them all the
    # way down to where a level does not fit asks the field for hundreds of
    # millions of points.
    assert int(match[5]) <= 10
    assert sum(points) < 20_000_000


def test_an_adaptive_refinement_that_ends_is_not_refused():
    # Exact tests split a sphere's cells down to depth 9, fewer from depth 7
    # on, then none: any max_depth fits, however deep.
    sphere = fields.sphere(1.0)

    def field(p):
        return sphere(p)

    deep = voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, min_depth=3, max_depth=31, adaptive=True, evaluation="exact")
    shallow = voxtrel.mesh(field, (-1.5,) * 3, (1.5,) * 3, min_depth=3, max_depth=10, adaptive=True,
                           evaluation="exact")
    assert deep.is_watertight
    assert len(deep.faces) == len(shallow.faces) > 1_000_000
