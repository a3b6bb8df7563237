"""voxtrel.mesh_tiled: tiles of the lattice as tasks on a LocalCluster of two
worker processes give voxtrel.mesh's mesh bit for bit; a worker killed during
the run, an interrupted run with output= and fields that travel by pickling."""

from __future__ import annotations

import os
import pickle
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import voxtrel
from voxtrel import fields
from voxtrel.cli import SHAPES, main
from voxtrel.fields._grid import BRICK
from voxtrel.tiled import PARTS_SUFFIX, canonical_mesh, mesh_tiled

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


def same_mesh(expected, got):
    """Both meshes in canonical form, equal bit for bit (normals too)."""
    a = canonical_mesh(expected.vertices, expected.faces, expected.normals)
    b = canonical_mesh(got.vertices, got.faces, got.normals)
    assert a[0].shape == b[0].shape and a[1].shape == b[1].shape
    assert a[0].tobytes() == b[0].tobytes()
    assert np.array_equal(a[1], b[1])
    assert (a[2] is None) == (b[2] is None)
    if a[2] is not None:
        assert a[2].tobytes() == b[2].tobytes()


CUBE = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
# Tile planes of this box lie at multiples of 0.5 (64 tiles) and at 0 (8 tiles).
CASES = {
    "sphere on a tile corner": (lambda: fields.sphere(0.7), CUBE, {}),
    "box with faces on tile planes": (lambda: fields.box((0.5, 0.5, 0.5)), CUBE, {}),
    "torus": (lambda: fields.torus(0.6, 0.2, center=(0.05, -0.1, 0.0)), CUBE, {}),
    "clipped gyroid": (lambda: fields.gyroid(period=0.6) & fields.box((0.8, 0.8, 0.8)), CUBE, {}),
    "non-cubic box": (lambda: fields.rounded_box((1.2, 0.5, 0.3), 0.1), ((-1.5, -0.8, -0.5), (1.5, 0.8, 0.5)), {}),
    "exact, largest, no normals": (lambda: fields.torus(0.6, 0.2) | fields.sphere(0.15), CUBE,
                                   {"evaluation": "exact", "keep": "largest", "normals": False,
                                    "manifold": False}),
}


@pytest.mark.parametrize("tile_depth", [1, 2], ids=["8 tiles", "64 tiles"])
@pytest.mark.parametrize("case", list(CASES))
def test_tiles_give_the_mesh_of_one_call(client, case, tile_depth):
    make, (low, high), options = CASES[case]
    field = make()
    expected = voxtrel.mesh(field, low, high, max_depth=6, **options)
    got = mesh_tiled(field, low, high, max_depth=6, tile_depth=tile_depth, client=client, **options)
    assert len(expected.faces) > 100
    same_mesh(expected, got)
    # In the same order, too: the tiles laid end to end in key order are the whole mesh's order.
    assert got.vertices.tobytes() == expected.vertices.tobytes() and np.array_equal(got.faces, expected.faces)
    # No vertex twice: the stitching kept one copy of every seam vertex.
    assert len(np.unique(got.vertices, axis=0)) == len(got.vertices)
    assert got.stats["tiles"] == 8**tile_depth or case == "non-cubic box"


@pytest.fixture(scope="module")
def tiles_in_order():
    """A torus's 64 tiles as a task hands them back, in the stitching order."""
    from voxtrel import meshing, tiled

    low, high = CUBE
    kw = {"min_depth": 3, "max_depth": 6, "normals": False}
    facts = meshing._tile_facts(fields.torus(0.6, 0.2), low, high, **kw)
    regions = meshing._tile_regions(low, high, tile_depth=2, min_depth=3, max_depth=6)
    made = [tiled._Tile(meshing._mesh_piece(fields.torus(0.6, 0.2), low, high, region=r, **facts, **kw))
            for r in regions]
    return sorted(made, key=tiled._first_key)


def test_numbering_by_packed_keys_is_numbering_by_rows(tiles_in_order):
    from voxtrel import meshing, tiled

    packed = tiled._Numbering(lambda: iter(tiles_in_order))
    rows = tiled._Numbering(lambda: iter(tiles_in_order), pack=False)
    assert packed.packed and not rows.packed
    assert len(packed.shared) == len(rows.shared) > 0
    assert np.array_equal(packed.numbers, rows.numbers)
    for t, tile in enumerate(tiles_in_order):
        assert np.array_equal(packed.faces(t, tile), rows.faces(t, tile))
    # Stitched and finished as mesh_tiled does it: one call's mesh.
    v, f, n = tiled._stitch(tiles_in_order)
    kw = {"min_depth": 3, "max_depth": 6, "normals": False}
    request, _ = meshing._request(fields.torus(0.6, 0.2), *CUBE, **kw)
    request["largest_pending"] = False
    same_mesh(voxtrel.mesh(fields.torus(0.6, 0.2), *CUBE, **kw), meshing._finish(v, f, n, {}, request))


@pytest.mark.parametrize("first_word", [0, 1], ids=["packed", "three words"])
def test_key_order_sorts_keys_given_out_of_order(first_word):
    from voxtrel import tiled

    rng = np.random.default_rng(5)
    keys = np.stack([np.full(500, first_word), rng.integers(0, 50, 500), rng.integers(0, 4, 500)],
                    axis=1).astype(np.uint64)
    order = tiled._key_order(keys)
    assert np.array_equal(order, np.lexsort(keys.T[::-1]))
    assert np.array_equal(tiled._key_order(keys[order]), np.arange(500))


def test_canonical_form_ignores_numbering_but_not_orientation():
    field = fields.torus(0.6, 0.2)
    mesh = voxtrel.mesh(field, *CUBE, max_depth=4)
    rng = np.random.default_rng(3)
    order = rng.permutation(len(mesh.vertices))
    inverse = np.argsort(order)
    shuffled = inverse[mesh.faces][rng.permutation(len(mesh.faces))]
    shuffled = np.roll(shuffled, 1, axis=1)  # the same triangles started at another corner
    a = canonical_mesh(mesh.vertices, mesh.faces)
    b = canonical_mesh(mesh.vertices[order], shuffled)
    assert a[0].tobytes() == b[0].tobytes() and np.array_equal(a[1], b[1])
    flipped = canonical_mesh(mesh.vertices, mesh.faces[:, ::-1])
    assert not np.array_equal(a[1], flipped[1])


def test_output_is_the_stitched_mesh_written_a_tile_at_a_time(client, tmp_path):
    field = fields.torus(0.6, 0.2)
    path = tmp_path / "torus.ply"
    stats = mesh_tiled(field, *CUBE, max_depth=6, tile_depth=2, client=client, output=path,
                       normals=False, manifold=False)
    in_memory = mesh_tiled(field, *CUBE, max_depth=6, tile_depth=2, client=client, normals=False, manifold=False)
    in_memory.save(tmp_path / "whole.ply")
    assert path.read_bytes() == (tmp_path / "whole.ply").read_bytes()
    assert (stats["vertices"], stats["triangles"]) == (len(in_memory.vertices), len(in_memory.faces))
    assert not os.path.exists(str(path) + PARTS_SUFFIX)


def test_a_rerun_meshes_only_the_tiles_an_interrupted_run_left(client, tmp_path):
    # Tiles deep enough that the workers are still busy when the client cancels.
    field = fields.gyroid(period=0.6) & fields.sphere(0.9)
    reference = tmp_path / "reference.ply"
    mesh_tiled(field, *CUBE, max_depth=7, tile_depth=2, client=client, output=reference)
    path = tmp_path / "gyroid.ply"
    with pytest.raises(voxtrel.Cancelled):
        mesh_tiled(field, *CUBE, max_depth=7, tile_depth=2, client=client, output=path,
                   progress=lambda done, total: done < 20)
    client.run(lambda: None)  # tiles still running when the run was cancelled may finish their parts
    folder = str(path) + PARTS_SUFFIX
    kept = sorted(name for name in os.listdir(folder) if name.startswith("tile-"))
    assert 20 <= len(kept) < 64 and not path.exists()
    reports = []
    stats = mesh_tiled(field, *CUBE, max_depth=7, tile_depth=2, client=client, output=path,
                       progress=lambda done, total: reports.append((done, total)))
    # A cancelled task can still be finishing its part while the rerun starts.
    reused = stats["tiles_reused"]
    assert len(kept) <= reused < 64 and stats["tiles_meshed"] == 64 - reused
    assert reports == [(reused + k, 64) for k in range(1, 65 - reused)]
    assert path.read_bytes() == reference.read_bytes()


def busy(dask_worker):
    """Tasks a worker runs, cancelled ones that still finish included."""
    return sum(task.state in ("executing", "cancelled", "long-running") for task in dask_worker.state.tasks.values())


def wait_until_idle(client):
    for _ in range(600):
        if not any(client.run(busy).values()):
            return
        time.sleep(0.05)
    raise AssertionError("the workers are still busy")


def test_parts_of_other_arguments_are_not_reused(client, tmp_path):
    path = tmp_path / "sphere.ply"
    with pytest.raises(voxtrel.Cancelled):
        mesh_tiled(fields.sphere(0.7), *CUBE, max_depth=5, tile_depth=1, client=client, output=path,
                   progress=lambda done, total: False)
    wait_until_idle(client)
    stats = mesh_tiled(fields.sphere(0.6), *CUBE, max_depth=5, tile_depth=1, client=client, output=path)
    assert (stats["tiles_reused"], stats["tiles_meshed"]) == (0, 8)
    expected = mesh_tiled(fields.sphere(0.6), *CUBE, max_depth=5, tile_depth=1, client=client)
    assert stats["vertices"] == len(expected.vertices)


def test_a_worker_killed_during_the_run_changes_no_byte(client, tmp_path):
    field = fields.gyroid(period=0.5) & fields.box((0.9, 0.9, 0.9))
    reference = tmp_path / "reference.ply"
    mesh_tiled(field, *CUBE, max_depth=7, tile_depth=2, client=client, output=reference)
    workers = client.run(os.getpid)
    victim = sorted(workers.values())[0]
    killed = []

    def kill_one(done, total):
        if done == 3 and not killed:
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    path = tmp_path / "gyroid.ply"
    stats = mesh_tiled(field, *CUBE, max_depth=7, tile_depth=2, client=client, output=path, progress=kill_one)
    assert killed and stats["tiles_meshed"] == 64
    assert path.read_bytes() == reference.read_bytes()
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.run(os.getpid).values()


@pytest.mark.parametrize("name", list(SHAPES))
def test_fields_travel_by_pickling(name):
    field = SHAPES[name][0]()
    copy = pickle.loads(pickle.dumps(field))
    points = np.random.default_rng(5).uniform(-1.5, 1.5, (1000, 3))
    assert all(np.array_equal(a, b) for a, b in zip(field(points), copy(points)))
    assert copy.lipschitz == field.lipschitz


def ball_scan(n):
    """A bright ball in a uint8 volume of n samples a side."""
    axis = np.arange(n) - (n - 1) / 2
    r = np.sqrt(axis[:, None, None] ** 2 + axis[None, :, None] ** 2 + axis[None, None, :] ** 2)
    return np.clip(200 - 400 * (r / n), 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scan")
    volume = ball_scan(97)
    np.save(folder / "scan.npy", volume)
    chunks = zarr.open_array(str(folder / "scan.zarr"), mode="w", shape=volume.shape, chunks=(32, 32, 32),
                             dtype="u1")
    chunks[:] = volume
    return volume, np.load(folder / "scan.npy", mmap_mode="r"), zarr.open_array(str(folder / "scan.zarr"),
                                                                                 mode="r")


def test_a_grid_over_a_memory_map_travels_as_its_file_name(scan):
    volume, mapped, _ = scan
    grid = fields.grid(mapped[:, 1:], spacing=(1.0, 0.5, 2.0), interpolation="cubic")
    blob = pickle.dumps(grid)
    assert len(blob) < 2000 < volume.nbytes  # the samples stay in the file
    copy = pickle.loads(blob)
    points = np.random.default_rng(1).uniform(-3, 100, (5000, 3))
    expected = fields.grid(np.array(volume[:, 1:]), spacing=(1.0, 0.5, 2.0), interpolation="cubic")(points)
    assert all(np.array_equal(a, b) for a, b in zip(expected, copy(points)))


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
@pytest.mark.parametrize("kind", ["zarr", "dask"])
def test_a_grid_over_chunks_reads_the_blocks_near_its_points(scan, kind, interpolation):
    volume, _, chunks = scan
    source = chunks if kind == "zarr" else pytest.importorskip("dask.array").from_zarr(chunks)
    grid = pickle.loads(pickle.dumps(fields.grid(source, interpolation=interpolation)))
    in_memory = fields.grid(volume, interpolation=interpolation)
    # Points in one corner, and one whose taps straddle the bricks along x:
    # only the bricks under their taps are read.
    points = np.random.default_rng(2).uniform(-2, 2 * BRICK - 2, (4000, 3))
    points[0] = (3 * BRICK - 0.5, 10.0, 10.0)
    assert all(np.array_equal(a, b) for a, b in zip(in_memory(points), grid(points)))
    # The 2³ bricks of the corner (taps up to index 31, the cubic's included)
    # and the two the straddling point's taps fall in, of 7³.
    assert len(grid._cache.bricks) == 10
    grid.release_blocks()
    far = np.array([[88.0, 88.0, 88.0], [88.5, 88.25, 88.0]])  # taps inside brick 5 on every axis
    assert all(np.array_equal(a, b) for a, b in zip(in_memory(far), grid(far)))
    assert sorted(grid._cache.bricks) == [(5 * grid._cache.counts[1] + 5) * grid._cache.counts[2] + 5]
    assert grid.lipschitz == in_memory.lipschitz


@pytest.mark.parametrize("kind", ["memmap", "zarr"])
def test_tiles_of_a_scan_give_the_mesh_of_one_call(client, scan, kind):
    _, mapped, chunks = scan
    grid = fields.grid(mapped if kind == "memmap" else chunks)
    low, high = grid.bounds
    expected = voxtrel.mesh(grid, low, high, max_depth=6, iso_value=100)
    got = mesh_tiled(grid, low, high, max_depth=6, tile_depth=2, client=client, iso_value=100)
    assert len(expected.faces) > 100
    same_mesh(expected, got)


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ({"tile_depth": 4}, ValueError, "tile_depth (4) must not be greater than min_depth (3)"),
        ({"tile_depth": -1}, ValueError, "tile_depth must not be negative"),
        ({"output": "mesh.stl"}, ValueError, "output must name a .ply file"),
        ({"output": "mesh.ply", "keep": "largest"}, ValueError, 'keep="largest" needs the whole mesh'),
        ({"max_depht": 6}, TypeError, "max_depht"),
        ({"progress": 3}, TypeError, "progress must be callable"),
    ],
)
def test_arguments_are_refused_before_any_work(arguments, error, words):
    class NoClient:
        def __getattr__(self, name):
            raise AssertionError("the cluster was used")

    with pytest.raises(error) as raised:
        mesh_tiled(fields.sphere(0.5), *CUBE, client=NoClient(), **arguments)
    assert words in str(raised.value)


def test_the_package_works_without_dask():
    code = (
        "import sys; sys.modules['distributed'] = None\n"
        "import voxtrel\n"
        "from voxtrel import fields\n"
        "assert len(voxtrel.mesh(fields.sphere(0.5), (-1,)*3, (1,)*3, max_depth=4).faces)\n"
        "try:\n"
        "    voxtrel.mesh_tiled(fields.sphere(0.5), (-1,)*3, (1,)*3)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'voxtrel[distributed]'" in result.stdout


def test_command_line_tiles_on_a_scheduler(client, tmp_path, capsys):
    path = tmp_path / "torus.ply"
    address = client.scheduler.address
    status = main(["torus", "--max-depth", "6", "--tiles-depth", "2", "--scheduler", address, "-o", str(path),
                   "--no-progress"])
    out = capsys.readouterr().out
    assert status == 0, out
    assert "64 on " + address in out and "written a tile at a time" in out
    expected = tmp_path / "expected.ply"
    mesh_tiled(SHAPES["torus"][0](), (-1.5,) * 3, (1.5,) * 3, max_depth=6, tile_depth=2, client=client,
               output=expected, normals=True)
    assert path.read_bytes() == expected.read_bytes()
    assert main(["torus", "--tiles-depth", "4", "--scheduler", address]) == 2
