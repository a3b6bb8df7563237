"""The lattice laid over the box itself, and meshing it a tile at a time.

voxtrel.mesh lays finest cells of edge (largest extent) / 2**max_depth from the
box's corner and meshes only the brick of them that covers the box; a cubic box
keeps extract_mesh's cube. A tile of that lattice, meshed alone, keeps its own
cells' vertices and the faces of the edges through their lowest corners; the
tiles stitched by vertex key must be voxtrel.mesh's arrays, in its order.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxtrel
from voxtrel import fields as vf
from voxtrel import meshing


def sphere_at(center, radius):
    c = np.asarray(center, dtype=float)

    def field(points):
        d = points - c
        n = np.linalg.norm(d, axis=1)
        return n - radius, d / np.maximum(n, 1e-300)[:, None]

    return field


def values_only(field):
    """The same surface without gradients: the mesher takes differences."""
    return lambda points: field(points)[0]


def canonical(vertices, faces):
    """Vertices sorted, faces renumbered, each rotated to start at its least index, sorted."""
    order = np.lexsort(vertices.T[::-1])
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    f = rank[faces]
    k = np.argmin(f, axis=1)
    rows = np.arange(len(f))
    f = np.stack([f[rows, (k + i) % 3] for i in range(3)], axis=1)
    return vertices[order], f[np.lexsort(f.T[::-1])]


def stitched(field, low, high, tile_depth, **options):
    regions = meshing._tile_regions(
        low, high, tile_depth=tile_depth, min_depth=options["min_depth"], max_depth=options["max_depth"]
    )
    facts = meshing._tile_facts(field, low, high, **options)
    pieces = [meshing._mesh_piece(field, low, high, region=r, **facts, **options) for r in regions]
    return regions, pieces, meshing._mesh_tiles_serial(field, low, high, tile_depth=tile_depth, **options)


# --- the box as given ---------------------------------------------------------------

HALF_BOX = ((-1.5, -1.5, 0.0), (1.5, 1.5, 1.5))


@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_half_box_is_cut_at_its_lower_face(evaluation):
    field = vf.sphere(1.0)
    half = voxtrel.mesh(field, *HALF_BOX, min_depth=3, max_depth=6, evaluation=evaluation)
    cube = voxtrel.mesh(field, (-1.5, -1.5, -1.5), (1.5, 1.5, 1.5), min_depth=3, max_depth=6, evaluation=evaluation)
    h = 3.0 / 2**6
    assert half.vertices[:, 2].min() >= -1e-12
    # The open rim lies in the lowest layer of cells, along the whole circle.
    edges = np.sort(half.faces[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2), axis=1)
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    rim = np.unique(unique[counts == 1])
    assert len(rim) > 100
    assert half.vertices[rim, 2].max() < h
    radii = np.linalg.norm(half.vertices[rim, :2], axis=1)
    assert np.all(np.abs(radii - 1.0) < h)
    # Nothing else is open, and the upper half is the cube's upper half.
    assert half.vertices[:, 2].max() == pytest.approx(cube.vertices[:, 2].max(), abs=h)
    assert half.stats["points"] < 0.65 * cube.stats["points"]


@pytest.mark.filterwarnings("ignore:no surface found")
def test_flat_box_samples_its_own_grid():
    """A box 1/4 as tall as wide: the initial grid is the min_depth cells its parents
    cover (3 point layers here), not the cube's 9."""
    calls = []

    def outside(points):
        calls.append(len(points))
        return np.ones(len(points)), np.zeros((len(points), 3))

    voxtrel.mesh(outside, (0, 0, 0), (2.0, 2.0, 0.5), min_depth=3, max_depth=5, evaluation="exact", normals=False)
    assert calls == [9 * 9 * 3]
    calls.clear()
    voxtrel.mesh(outside, (0, 0, 0), (2.0, 2.0, 2.0), min_depth=3, max_depth=5, evaluation="exact", normals=False)
    assert calls == [9 * 9 * 9]


@pytest.mark.parametrize(
    ("low", "high", "brick"),
    [
        ((0, 0, 0), (1, 1, 1), (64, 64, 64)),
        ((-1.5, -1.5, 0), (1.5, 1.5, 1.5), (64, 64, 32)),
        ((0, 0, 0), (3.0, 1.0, 0.01), (64, 22, 1)),
        ((0, 0, 0), (1.0, 2.0, 1.0), (32, 64, 32)),
    ],
)
def test_lattice_brick(low, high, brick):
    assert meshing._lattice_brick(low, high, 6) == brick


def test_non_cubic_box_keeps_inside_its_faces():
    """A box that is not a whole number of cells tall overhangs by less than a cell."""
    field = vf.sphere(1.0)
    low, high = (-1.2, -1.2, -0.3), (1.2, 1.2, 0.45)
    result = voxtrel.mesh(field, low, high, min_depth=3, max_depth=6)
    h = 2.4 / 2**6
    assert result.vertices.min(axis=0)[2] >= low[2] - 1e-12
    assert result.vertices.max(axis=0)[2] < high[2] + h


# --- tiles ----------------------------------------------------------------------

CASES = {
    # A sphere centred on the corner where 8 tiles of depth 1 (and 8 of 64) meet.
    "sphere on a tile corner": (sphere_at((0, 0, 0), 0.61), (-1, -1, -1), (1, 1, 1)),
    # A box whose faces lie on the planes between tiles of depth 2.
    "box on tile planes": (vf.box((0.5, 0.5, 0.5)), (-1, -1, -1), (1, 1, 1)),
    "torus": (vf.torus(0.6, 0.2), (-1, -1, -1), (1, 1, 1)),
    "clipped gyroid": (vf.intersection(vf.gyroid(0.9), vf.sphere(0.9)), (-1, -1, -1), (1, 1, 1)),
    "non-cubic box": (sphere_at((0.2, 0.1, 0.0), 0.7), (-1, -0.8, -0.45), (1, 0.9, 0.6)),
    "without gradients": (values_only(sphere_at((0.1, 0.0, 0.05), 0.55)), (-1, -1, -1), (1, 1, 1)),
}

OPTIONS = {
    "door": {},
    "exact": {"evaluation": "exact"},
    "not manifold": {"manifold": False, "normals": False},
    "extract_mesh's": {"evaluation": "exact", "manifold": False, "normals": False, "keep": "largest"},
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("tile_depth", [1, 2], ids=["8 tiles", "64 tiles"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_tiles_stitch_to_the_whole_mesh(case, tile_depth, options):
    field, low, high = case
    kw = {"min_depth": 3, "max_depth": 6, **options}
    whole = voxtrel.mesh(field, low, high, **kw)
    regions, pieces, tiled = stitched(field, low, high, tile_depth, **kw)
    assert len(whole.faces) > 0
    # The whole mesh's arrays in its own order, not only after sorting.
    assert np.array_equal(tiled.vertices.view(np.uint64), whole.vertices.view(np.uint64))
    assert np.array_equal(tiled.faces, whole.faces)
    if whole.normals is None:
        assert tiled.normals is None
    else:
        assert np.array_equal(tiled.normals.view(np.uint64), whole.normals.view(np.uint64))
    v_whole, f_whole = canonical(whole.vertices, whole.faces)
    v_tiled, f_tiled = canonical(tiled.vertices, tiled.faces)
    assert np.array_equal(v_whole, v_tiled) and np.array_equal(f_whole, f_tiled)
    # Every vertex is exactly one tile's own, the one whose region holds its cell;
    # the rest of a piece is what its faces use.
    owned = np.concatenate([p.keys[p.owned] for p in pieces])
    assert len(np.unique(owned, axis=0)) == len(owned)
    for piece in pieces:
        used = np.zeros(len(piece.vertices), dtype=bool)
        used[piece.faces.ravel()] = True
        assert np.all(piece.owned | used)
        cells = meshing._key_cells(piece.keys, kw["max_depth"])
        low, high = np.array(piece.region[0]), np.array(piece.region[1])
        inside = np.all((cells >= low) & (cells < high), axis=1)
        assert np.array_equal(inside, piece.owned)
        # Others' vertices lie in the finest layer just below the region.
        assert np.all(cells[~piece.owned] >= low - 1)


def test_pieces_sample_little_more_than_the_whole():
    field = vf.sphere(0.7)
    kw = {"min_depth": 4, "max_depth": 8}
    whole = voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), **kw)
    _, pieces, _ = stitched(field, (-1, -1, -1), (1, 1, 1), 1, **kw)
    assert sum(p.stats["points"] for p in pieces) < 1.1 * whole.stats["points"]


def test_pieces_disagreeing_on_a_vertex_are_refused():
    field = vf.sphere(0.61)
    kw = {"min_depth": 2, "max_depth": 5}
    regions = meshing._tile_regions((-1, -1, -1), (1, 1, 1), tile_depth=1, **kw)
    pieces = [meshing._mesh_piece(field, (-1, -1, -1), (1, 1, 1), region=r, **kw) for r in regions]
    shared = next(p for p in pieces if not p.owned.all())
    shared.vertices[np.flatnonzero(~shared.owned)[0], 0] += 1e-9
    with pytest.raises(voxtrel.InternalFailure, match="disagree"):
        meshing._stitch(pieces)


@pytest.mark.parametrize("box", [((-1, -1, -1), (1, 1, 1)), ((-1.5, -0.8, -0.5), (1.5, 0.8, 0.5)),
                                 ((0, 0, 0), (1, 0.3, 0.01))], ids=["cube", "brick", "sheet"])
@pytest.mark.parametrize("depths", [(0, 3), (2, 5), (4, 9), (3, 3)])
def test_the_initial_grid_is_counted_without_being_laid_out(box, depths):
    options, _ = meshing._request(vf.sphere(0.5), *box, min_depth=depths[0], max_depth=depths[1])
    assert meshing._initial_grid_size(options) == len(meshing._initial_grid(options))


def test_tiles_where_the_environment_fixes_a_low_trim_threshold_give_the_same_mesh():
    """Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536; a tile keeps its
    freed memory meanwhile. Tiles on two threads at once, and after a tile whose
    field failed, still give one call's arrays."""
    script = textwrap.dedent("""
        from concurrent.futures import ThreadPoolExecutor
        import numpy as np
        import voxtrel
        from voxtrel import fields as vf, meshing

        kw = {"min_depth": 3, "max_depth": 7}
        box = ((-1, -1, -1), (1, 1, 1))
        def broken(points):
            raise ZeroDivisionError("no values here")
        try:
            meshing._mesh_piece(broken, *box, region=((0, 0, 0), (64, 64, 64)), **kw)
        except ZeroDivisionError:
            pass
        else:
            raise SystemExit("the field's error was lost")
        field = vf.torus(0.6, 0.2)
        whole = voxtrel.mesh(field, *box, **kw)
        facts = meshing._tile_facts(field, *box, **kw)
        regions = meshing._tile_regions(*box, tile_depth=2, **kw)
        with ThreadPoolExecutor(2) as pool:
            pieces = list(pool.map(lambda r: meshing._mesh_piece(field, *box, region=r, **facts, **kw), regions))
        v, f, n, _ = meshing._stitch(pieces)
        assert np.array_equal(v, whole.vertices) and np.array_equal(f, whole.faces)
        print("same", len(f))
    """)
    done = subprocess.run([sys.executable, "-c", script], env={**os.environ, "MALLOC_TRIM_THRESHOLD_": "65536"},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("same ") and int(done.stdout.split()[1]) > 0


@pytest.fixture(scope="module")
def small_pieces():
    """Pieces of a sphere off the centre, with and without normals, 8 tiles."""
    made = {}
    for normals in (True, False):
        kw = {"min_depth": 2, "max_depth": 6, "normals": normals}
        regions = meshing._tile_regions((-1, -1, -1), (1, 1, 1), tile_depth=1, min_depth=2, max_depth=6)
        made[normals] = [meshing._mesh_piece(vf.sphere(0.55), (-1, -1, -1), (1, 1, 1), region=r, **kw)
                         for r in regions]
    return made


@pytest.mark.parametrize("normals", [True, False])
def test_both_stitches_give_the_same_arrays_in_any_tile_order(small_pieces, normals):
    pieces = small_pieces[normals]
    expected = meshing._stitch_by_keys(pieces)
    assert len(expected[1]) > 0
    for order in (list(range(len(pieces))), list(range(len(pieces)))[::-1]):
        laid = meshing._stitch_owned([pieces[k] for k in order])
        assert laid is not None
        for got, want in zip(laid, expected):
            assert (got is None) == (want is None)
            if want is not None:
                assert got.dtype == want.dtype and np.array_equal(got.view(np.uint64), want.view(np.uint64))


def test_stitching_by_own_vertices_gives_way_to_keys_that_do_not_pack(small_pieces):
    pieces = small_pieces[False]
    wide = [meshing.Piece(p.vertices, p.faces, p.normals, p.keys.copy(), p.owned, p.face_keys, p.stats, p.region)
            for p in pieces]
    for p in wide:
        p.keys[:, 0] = 1  # a first word no packed key has
    assert meshing._stitch_owned(wide) is None
    v, f, _, _ = meshing._stitch(wide)
    want_v, want_f, _ = meshing._stitch_by_keys(pieces)
    assert np.array_equal(v, want_v) and np.array_equal(f, want_f)


@pytest.mark.parametrize("stitch", [meshing._stitch_owned, meshing._stitch_by_keys])
def test_both_stitches_refuse_pieces_disagreeing_on_a_vertex(small_pieces, stitch):
    pieces = [meshing.Piece(p.vertices.copy(), p.faces, p.normals, p.keys, p.owned, p.face_keys, p.stats, p.region)
              for p in small_pieces[False]]
    shared = next(p for p in pieces if not p.owned.all())
    shared.vertices[np.flatnonzero(~shared.owned)[0], 2] -= 1e-9
    with pytest.raises(voxtrel.InternalFailure, match="disagree"):
        stitch(pieces)


@pytest.mark.parametrize(
    ("options", "region", "message"),
    [
        ({"adaptive": True}, ((0, 0, 0), (32, 32, 32)), "adaptive"),
        ({"adaptive": True, "tolerance": 0.01}, ((0, 0, 0), (32, 32, 32)), "tolerance"),
        ({}, ((0, 0, 0), (20, 32, 32)), "whole min_depth cells"),
        ({}, ((0, 0, 32), (32, 32, 32)), "low < high"),
        ({}, ((0, 0, 0), (32, 32, 128)), "low < high"),
    ],
)
def test_piece_refusals(options, region, message):
    with pytest.raises(ValueError, match=message):
        meshing._mesh_piece(vf.sphere(0.5), (-1, -1, -1), (1, 1, 1), region=region, min_depth=3, max_depth=6, **options)


def test_tile_depth_above_min_depth_is_refused():
    with pytest.raises(ValueError, match="tile_depth"):
        meshing._tile_regions((-1, -1, -1), (1, 1, 1), tile_depth=4, min_depth=3, max_depth=6)


def test_tiles_of_a_flat_box_cover_its_brick_only():
    regions = meshing._tile_regions((0, 0, 0), (2.0, 2.0, 0.5), tile_depth=2, min_depth=3, max_depth=6)
    assert len(regions) == 4 * 4 * 1
    assert max(r[1][2] for r in regions) == 16
