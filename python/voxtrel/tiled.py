"""``voxtrel.mesh_tiled``: the lattice of :func:`voxtrel.mesh` cut into tiles,
each tile meshed as a task on a Dask cluster, the pieces stitched into one mesh.

A tile is one cell at depth ``tile_depth`` of a root cube of the lattice:
``8**tile_depth`` tiles per root cube, each a box of finest cells. A worker
meshes its tile with the halo the construction needs around it (one finest
cell across each face, and the coarse cells whose corners decide refinement
there), so each tile sees exactly the octree, crossings and vertices that
meshing the whole box makes inside it. Every vertex carries a key naming it in
the whole lattice; the tile that owns it (where its cell lies) numbers it, and
the others refer to it by key. Stitching renumbers the owned vertices by
prefix sums of the tiles' counts, in tile order, and looks the others up: no
vertex twice, no crack, the same triangles as one machine.

With ``output=`` the client never holds the mesh: each task writes its tile to
a part file beside the output, and the file is assembled from the parts a tile
at a time once all are there. Parts of an interrupted run are kept and a
rerun with the same arguments meshes only the missing tiles.
"""

from __future__ import annotations

import hashlib
import inspect
import json
import os
import pickle
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

from . import __version__
from .export import PLY_COORDINATES, ply_face_rows, ply_header

__all__ = ["canonical_mesh", "mesh_tiled"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Region = tuple[tuple[int, int, int], tuple[int, int, int]]

#: Folder of the parts beside an output file ``name``: ``name + PARTS_SUFFIX``.
PARTS_SUFFIX = ".tiles"
_MANIFEST = "manifest.json"


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as error:
        raise ImportError(
            "voxtrel.mesh_tiled needs Dask's distributed scheduler: pip install 'voxtrel[distributed]'"
        ) from error
    return distributed


# --- the canonical form -------------------------------------------------------------


def canonical_mesh(
    vertices: npt.ArrayLike, faces: npt.ArrayLike, normals: npt.ArrayLike | None = None
) -> tuple[FloatArray, IntArray, FloatArray | None]:
    """The mesh with its numbering made canonical, to compare meshes made in different orders.

    Vertices are sorted by (x, y, z) (ties keep their order), faces renumbered,
    each face turned (keeping its orientation) to start at its smallest
    index, and the faces sorted. Two meshes of the same vertices and
    triangles, numbered in any order, have equal canonical forms, bit for bit.
    """
    v = np.ascontiguousarray(vertices, dtype=np.float64).reshape(-1, 3)
    f = np.ascontiguousarray(faces, dtype=np.int64).reshape(-1, 3)
    order = np.lexsort((v[:, 2], v[:, 1], v[:, 0]))
    rank = np.empty(len(v), dtype=np.int64)
    rank[order] = np.arange(len(v), dtype=np.int64)
    renumbered = rank[f]
    first = np.argmin(renumbered, axis=1)
    turned = np.take_along_axis(renumbered, (first[:, None] + np.arange(3)) % 3, axis=1)
    turned = turned[np.lexsort((turned[:, 2], turned[:, 1], turned[:, 0]))]
    n = None if normals is None else np.ascontiguousarray(normals, dtype=np.float64).reshape(-1, 3)[order]
    return v[order], turned, n


# --- what runs on a worker -----------------------------------------------------------


def _load_field(blob: bytes) -> Any:
    return pickle.loads(blob)


def _release_blocks(field: Any, seen: set[int] | None = None) -> None:
    """Frees the blocks that grid fields inside ``field`` read for the last tile."""
    seen = set() if seen is None else seen
    if id(field) in seen:
        return
    seen.add(id(field))
    release = getattr(field, "release_blocks", None)
    if callable(release):
        release()
    for value in getattr(field, "__dict__", {}).values():
        if callable(value) or isinstance(value, (list, tuple)):
            for item in value if isinstance(value, (list, tuple)) else (value,):
                if callable(item):
                    _release_blocks(item, seen)


def _mesh_one_tile(field: Any, low: tuple[float, ...], high: tuple[float, ...], region: Region,
                   options: dict[str, Any]) -> Any:
    from .meshing import _mesh_piece

    try:
        return _mesh_piece(field, low, high, region=region, **options)
    finally:
        _release_blocks(field)


class _Tile:
    """A tile's piece in the order of the whole mesh: its own vertices first,
    sorted by key, then the neighbours' it uses; its faces sorted by their keys.
    A tile is one cell of the root cube, so its cells' depth-first ranks (the
    keys' first words) are one run of the whole lattice's, and the tiles sorted
    by their first key, their own vertices and their faces laid end to end, are
    the whole mesh in its own order."""

    __slots__ = ("vertices", "faces", "normals", "keys", "owned", "stats")

    def __init__(self, piece: Any) -> None:
        owned = np.asarray(piece.owned, dtype=bool)
        keys = np.asarray(piece.keys)
        order = np.concatenate([np.flatnonzero(owned), np.flatnonzero(~owned)])
        own = int(np.count_nonzero(owned))
        order[:own] = order[:own][_key_order(keys[order[:own]])]
        renumber = np.empty(len(order), dtype=np.int64)
        renumber[order] = np.arange(len(order), dtype=np.int64)
        face_keys = np.asarray(piece.face_keys)
        faces = renumber[np.asarray(piece.faces, dtype=np.int64)]
        if len(faces) and not _rows_sorted(_rows(face_keys)):
            faces = faces[_key_order(face_keys)]
        self.faces = faces.reshape(-1, 3)
        self.vertices = np.ascontiguousarray(np.asarray(piece.vertices, dtype=np.float64)[order])
        self.normals = None if piece.normals is None else np.ascontiguousarray(np.asarray(piece.normals)[order])
        self.keys = np.ascontiguousarray(keys[order])
        self.owned = np.zeros(len(order), dtype=bool)
        self.owned[:own] = True
        self.stats = piece.stats


def _first_key(tile: Any) -> Any:
    """Where a tile lies in the whole mesh's order: the key of its first own
    vertex (tiles without one hold no face and go last)."""
    own = np.flatnonzero(np.asarray(tile.owned))
    if len(own) == 0:
        return (1,)
    return (0, *np.asarray(tile.keys)[own[0]].reshape(-1).tolist())


def _tile_task(field: Any, low: tuple[float, ...], high: tuple[float, ...], region: Region,
               options: dict[str, Any], part: str | None, job: str | None = None) -> Any:
    """A tile's piece; with ``part``, the piece written to that file (marked with
    the ``job`` it belongs to) and only its place returned."""
    tile = _Tile(_mesh_one_tile(field, low, high, region, options))
    if part is None:
        return tile
    _save_part(part, tile, job)
    return _first_key(tile)


# --- parts on disk --------------------------------------------------------------------


def _save_part(path: str, tile: _Tile, job: str | None) -> None:
    """One tile in a file of its own, written whole or not at all. Faces are kept
    as int32 (indices within the tile), with a small record of the tile's place
    in the order, its counts and statistics, read without the arrays."""
    meta = {"job": job, "first_key": _first_key(tile), "vertices": int(np.count_nonzero(tile.owned)),
            "triangles": len(tile.faces), "stats": _plain(tile.stats)}
    arrays: dict[str, Any] = {
        "vertices": tile.vertices,
        "faces": tile.faces.astype(np.int32) if len(tile.vertices) < 2**31 else tile.faces,
        "keys": tile.keys,
        "owned": tile.owned,
        "meta": np.frombuffer(json.dumps(meta).encode(), dtype=np.uint8),
    }
    if tile.normals is not None:
        arrays["normals"] = tile.normals
    temporary = f"{path}.{uuid.uuid4().hex}.partial"
    with open(temporary, "wb") as out:
        np.savez(out, **arrays)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


class _Part:
    """A tile read back from its part file, each array read when first asked for
    (the stitching passes read only what they need)."""

    def __init__(self, path: str) -> None:
        self.path = path
        with np.load(path) as data:
            self.meta = json.loads(data["meta"].tobytes().decode())
        self._arrays: dict[str, Any] = {}

    def _array(self, name: str) -> Any:
        if name not in self._arrays:
            with np.load(self.path) as data:
                self._arrays[name] = data[name] if name in data.files else None
        return self._arrays[name]

    vertices = property(lambda self: self._array("vertices"))
    faces = property(lambda self: self._array("faces"))
    keys = property(lambda self: self._array("keys"))
    owned = property(lambda self: self._array("owned"))
    normals = property(lambda self: self._array("normals"))
    stats = property(lambda self: self.meta["stats"])


def _part_complete(path: str, job: str) -> bool:
    """Whether the part is there, readable, and of this job."""
    try:
        return bool(_Part(path).meta.get("job") == job)
    except Exception:  # noqa: BLE001 - a part cut short or unreadable is made again
        return False


def _plain(value: Any) -> Any:
    """Statistics as JSON can hold them (NumPy numbers become Python ones)."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value if isinstance(value, (int, float, str, bool, type(None))) else repr(value)


# --- stitching --------------------------------------------------------------------------


def _rows(keys: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Keys as rows of words (a 1-D key array is one word a row)."""
    keys = np.asarray(keys)
    return keys.reshape(len(keys), int(np.prod(keys.shape[1:], dtype=np.int64)))


def _rows_sorted(rows: npt.NDArray[Any]) -> bool:
    """Whether rows of key words are in order already (each no greater than the next)."""
    if len(rows) < 2 or rows.shape[1] == 0:
        return True
    before, after = rows[:-1], rows[1:]
    # Column by column from the last word: in order so far where the word is
    # smaller, or equal and the later words were in order.
    in_order = np.ones(len(before), dtype=bool)
    for c in range(rows.shape[1] - 1, -1, -1):
        in_order = (before[:, c] < after[:, c]) | ((before[:, c] == after[:, c]) & in_order)
    return bool(in_order.all())


#: Bits of a key's last word (its number in the cell) in a packed key.
_NUMBER_BITS = 4


def _packed(keys: npt.NDArray[Any]) -> npt.NDArray[np.uint64] | None:
    """Keys of three uint64 words as one uint64 each, in the same order, when they
    fit (the first word zero, the second below 2**60, the number below 16: any
    max_depth up to 20); None when they do not."""
    rows = _rows(keys)
    if rows.dtype != np.uint64 or rows.shape[1] != 3:
        return None
    if len(rows) == 0:
        return np.empty(0, dtype=np.uint64)
    if rows[:, 0].any() or int(rows[:, 1].max()) >> (64 - _NUMBER_BITS) or int(rows[:, 2].max()) >> _NUMBER_BITS:
        return None
    return np.asarray((rows[:, 1] << np.uint64(_NUMBER_BITS)) | rows[:, 2], dtype=np.uint64)


def _key_order(keys: npt.NDArray[Any]) -> IntArray:
    """The stable order that sorts rows of key words, first word first."""
    rows = _rows(keys)
    if _rows_sorted(rows):
        # The engine hands keys out in order: nothing to sort.
        return np.arange(len(rows), dtype=np.int64)
    packed = _packed(rows)
    if packed is not None:
        return np.argsort(packed, kind="stable").astype(np.int64, copy=False)
    return np.lexsort(rows.T[::-1]) if rows.shape[1] else np.arange(len(rows))


def _unique_rows(keys: npt.NDArray[Any]) -> npt.NDArray[Any]:
    rows = _rows(keys)
    rows = rows[_key_order(rows)]
    fresh = np.ones(len(rows), dtype=bool)
    fresh[1:] = np.any(rows[1:] != rows[:-1], axis=1)
    return rows[fresh]


def _find_rows(table: npt.NDArray[Any], queries: npt.NDArray[Any]) -> IntArray:
    """For each query row, the index of the equal row of ``table`` (rows unique), or -1."""
    table, queries = _rows(table), _rows(queries)
    found = np.full(len(queries), -1, dtype=np.int64)
    if len(table) == 0 or len(queries) == 0:
        return found
    rows = np.concatenate([table, queries])
    # Equal keys sort a table row first (the second sort key), so each query
    # meets its match just before it.
    from_table = np.concatenate([np.zeros(len(table), dtype=np.int8), np.ones(len(queries), dtype=np.int8)])
    order = np.lexsort((from_table, *rows.T[::-1]))
    positions = np.arange(len(order))
    last_table = np.maximum.accumulate(np.where(order < len(table), positions, -1))
    at_query = np.flatnonzero(order >= len(table))
    candidate = last_table[at_query]
    ok = candidate >= 0
    query_index = order[at_query] - len(table)
    table_index = np.where(ok, order[np.maximum(candidate, 0)], 0)
    ok &= np.all(rows[order[at_query]] == table[table_index], axis=1)
    found[query_index[ok]] = table_index[ok]
    return found


class _Numbering:
    """Global vertex numbers: owned vertices by prefix sums of the tiles' owned
    counts, in tile order; the rest through their keys, looked up in the tiles
    that own them. Holds the shared keys only (those some tile refers to
    without owning), never the whole mesh. Keys that pack into one word each
    (:func:`_packed`) are looked up by binary search; others row by row."""

    def __init__(self, pieces: Callable[[], Iterator[Any]], pack: bool = True) -> None:
        counts: list[int] = []
        wanted: list[npt.NDArray[Any]] = []
        packed_wanted: list[npt.NDArray[np.uint64]] | None = [] if pack else None
        for piece in pieces():
            owned = np.asarray(piece.owned, dtype=bool)
            counts.append(int(np.count_nonzero(owned)))
            rows = _rows(piece.keys)
            packed = _packed(rows)
            if packed is None or packed_wanted is None:
                packed_wanted = None
            else:
                packed_wanted.append(packed[~owned])
            wanted.append(rows[~owned])
        self.offsets = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
        # Packed keys are used only when every tile's keys pack.
        self.packed = packed_wanted is not None
        self.shared: npt.NDArray[Any]
        if self.packed:
            self.shared = np.unique(np.concatenate(packed_wanted)) if packed_wanted else np.empty(0, np.uint64)
        else:
            self.shared = _unique_rows(np.concatenate(wanted)) if wanted else np.empty((0, 1))
        self.numbers = np.full(len(self.shared), -1, dtype=np.int64)
        for t, piece in enumerate(pieces()):
            owned = np.flatnonzero(piece.owned)
            if len(self.shared) == 0 or len(owned) == 0:
                continue
            if self.packed:
                packed = _packed(piece.keys)
                assert packed is not None
                found_at, at = self._look_up(packed[owned])
                found = np.zeros(len(self.shared), dtype=bool)
                found[found_at] = True
                where = np.full(len(self.shared), -1, dtype=np.int64)
                where[found_at] = at
                at = where
            else:
                at = _find_rows(_rows(piece.keys)[owned], self.shared)
                found = at >= 0
            if np.any(found & (self.numbers >= 0)):
                raise RuntimeError(f"tile {t} owns a vertex that another tile owns too")
            self.numbers[found] = self.offsets[t] + at[found]
        if np.any(self.numbers < 0):
            missing = int(np.count_nonzero(self.numbers < 0))
            raise RuntimeError(f"{missing} vertices that tiles refer to are owned by no tile")

    def _look_up(self, own: npt.NDArray[np.uint64]) -> tuple[IntArray, IntArray]:
        """The shared keys that a tile owns: their indices among the shared keys
        and within ``own`` (the tile's owned keys, packed)."""
        sorter = None if len(own) < 2 or bool(np.all(own[:-1] <= own[1:])) else np.argsort(own, kind="stable")
        ordered = own if sorter is None else own[sorter]
        # The shared keys within the tile's range of keys only.
        first = int(np.searchsorted(self.shared, ordered[0], side="left"))
        last = int(np.searchsorted(self.shared, ordered[-1], side="right"))
        candidates = np.arange(first, last, dtype=np.int64)
        position = np.searchsorted(ordered, self.shared[candidates])
        position = np.minimum(position, len(ordered) - 1)
        hit = ordered[position] == self.shared[candidates]
        at = position[hit] if sorter is None else sorter[position[hit]]
        return candidates[hit], at.astype(np.int64, copy=False)

    @property
    def vertex_count(self) -> int:
        return int(self.offsets[-1])

    def faces(self, t: int, piece: Any, out: IntArray | None = None) -> IntArray:
        """The piece's faces in global vertex numbers (written into ``out`` when given)."""
        owned = np.asarray(piece.owned, dtype=bool)
        local = np.empty(len(owned), dtype=np.int64)
        local[owned] = self.offsets[t] + np.arange(int(np.count_nonzero(owned)), dtype=np.int64)
        if not owned.all():
            if self.packed:
                packed = _packed(piece.keys)
                assert packed is not None
                queries = packed[~owned]
                at = np.minimum(np.searchsorted(self.shared, queries), max(len(self.shared) - 1, 0))
                if len(self.shared) == 0 or np.any(self.shared[at] != queries):
                    raise RuntimeError(f"tile {t} refers to a vertex that no tile owns")
                local[~owned] = self.numbers[at]
            else:
                local[~owned] = self.numbers[_find_rows(self.shared, _rows(piece.keys)[~owned])]
        return np.take(local, np.asarray(piece.faces, dtype=np.int64), out=out)


def _own_rows(rows: Any, owned: npt.NDArray[np.bool_], count: int) -> Any:
    """A tile's own rows: its first ``count`` when they are the owned ones (as a
    _Tile lays them), else those ``owned`` marks."""
    return rows[:count] if owned[:count].all() else np.asarray(rows)[owned]


def _stitch(pieces: Sequence[Any]) -> tuple[FloatArray, IntArray, FloatArray | None]:
    numbering = _Numbering(lambda: iter(pieces))
    # Each tile's rows written into their place in the whole arrays.
    offsets = numbering.offsets
    with_normals = bool(pieces) and pieces[0].normals is not None
    vertices = np.empty((numbering.vertex_count, 3), dtype=np.float64)
    normals = np.empty((numbering.vertex_count, 3), dtype=np.float64) if with_normals else None
    face_offsets = np.concatenate([[0], np.cumsum([len(p.faces) for p in pieces], dtype=np.int64)])
    faces = np.empty((int(face_offsets[-1]), 3), dtype=np.int64)
    for t, p in enumerate(pieces):
        owned = np.asarray(p.owned, dtype=bool)
        first, last = int(offsets[t]), int(offsets[t + 1])
        vertices[first:last] = _own_rows(np.asarray(p.vertices), owned, last - first)
        if normals is not None:
            normals[first:last] = _own_rows(np.asarray(p.normals), owned, last - first)
        numbering.faces(t, p, out=faces[face_offsets[t]:face_offsets[t + 1]])
    return vertices, faces, normals


def _write_ply(output: str, paths: Sequence[str], coordinates: str) -> tuple[int, int]:
    """The PLY file assembled from part files, a tile at a time; returns its counts."""
    metas = {p: _Part(p).meta for p in paths}
    paths = sorted(paths, key=lambda p: tuple(metas[p]["first_key"]))
    numbering = _Numbering(lambda: (_Part(p) for p in paths))
    triangles = sum(metas[p]["triangles"] for p in paths)
    if numbering.vertex_count > np.iinfo(np.int32).max:
        raise ValueError("a PLY file holds vertex indices of at most 2**31 - 1")
    temporary = output + ".partial"
    with open(temporary, "wb") as out:
        out.write(ply_header(numbering.vertex_count, triangles, coordinates))
        for path in paths:
            part = _Part(path)
            out.write(np.ascontiguousarray(part.vertices[part.owned], dtype=PLY_COORDINATES[coordinates]).tobytes())
        for t, path in enumerate(paths):
            out.write(ply_face_rows(numbering.faces(t, _Part(path))).tobytes())
    os.replace(temporary, output)
    return numbering.vertex_count, triangles


# --- the entry point -------------------------------------------------------------------


def _pickled(field: Any) -> bytes:
    """The field as the workers get it: by cloudpickle, as Dask sends functions
    (importable ones by name, others by value)."""
    import cloudpickle  # type: ignore[import-untyped, unused-ignore]  # comes with Dask

    try:
        return bytes(cloudpickle.dumps(field, protocol=pickle.HIGHEST_PROTOCOL))
    except Exception as error:  # noqa: BLE001 - any pickling failure means the same
        raise TypeError(
            f"field {field!r} cannot be sent to the workers: {type(error).__name__}: {error}; "
            "use an importable function or a voxtrel.fields object"
        ) from error


def _job_token(blob: bytes, low: Any, high: Any, tile_depth: int, options: dict[str, Any], count: int) -> str:
    digest = hashlib.sha256(blob)
    digest.update(repr((__version__, low, high, tile_depth, sorted(options.items()), count)).encode())
    return digest.hexdigest()


def _prepare_parts(folder: str, token: str, count: int) -> list[bool]:
    """The part folder of this job, and which of its tiles are done already.
    Parts of another job (other arguments) are removed."""
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, _MANIFEST)
    try:
        with open(manifest) as handle:
            same = json.load(handle).get("job") == token
    except (OSError, ValueError):
        same = False
    if not same:
        for name in os.listdir(folder):
            if name.startswith("tile-"):
                os.remove(os.path.join(folder, name))
        with open(manifest, "w") as handle:
            json.dump({"job": token, "tiles": count}, handle)
    return [same and _part_complete(_part_path(folder, t), token) for t in range(count)]


def _part_path(folder: str, t: int) -> str:
    return os.path.join(folder, f"tile-{t:07d}.npz")


def _summed_stats(stats: Sequence[Any]) -> dict[str, Any]:
    total: dict[str, Any] = {"calls": 0, "points": 0, "field_seconds": 0.0}
    peak = 0
    for one in stats:
        for name in total:
            total[name] += one.get(name, 0) or 0
        peak = max(peak, one.get("peak_memory_bytes") or 0)
    total["initial_grid_crossed"] = any(one.get("initial_grid_crossed", True) for one in stats)
    # The tiles' own meshing time, added up over the tasks (on any worker).
    total["tile_seconds"] = sum(one.get("seconds", 0.0) or 0.0 for one in stats)
    total["tile_peak_memory_bytes"] = peak or None
    return total


def mesh_tiled(
    field: Callable[..., Any],
    bbox_min: Sequence[SupportsFloat] | npt.ArrayLike,
    bbox_max: Sequence[SupportsFloat] | npt.ArrayLike,
    *,
    tile_depth: SupportsIndex = 2,
    client: Any = None,
    output: str | os.PathLike[str] | None = None,
    progress: Callable[[int, int], bool | None] | None = None,
    **options: Any,
) -> Any:
    """Mesh like :func:`voxtrel.mesh`, one tile of the lattice per Dask task.

    The lattice of ``voxtrel.mesh(field, bbox_min, bbox_max, **options)`` is cut
    into the cells at depth ``tile_depth`` of each root cube (``8**tile_depth``
    tiles; ``tile_depth`` at most ``min_depth``), each meshed as a task on
    ``client``, a ``dask.distributed.Client`` (None: a ``LocalCluster`` of one
    worker process per core is started and closed afterwards). The result is
    :func:`voxtrel.mesh`'s with the same arguments, bit for bit, once both are in
    :func:`canonical_mesh` form, for a field that gives the same value for the
    same point in any batch. The field travels to the workers by pickling:
    an importable function, a :mod:`voxtrel.fields` object, a grid over a NumPy
    memory map, a zarr array or a dask array (read per tile, with its halo).

    Without ``output`` the stitched :class:`voxtrel.Mesh` is returned. With
    ``output`` (a ``.ply`` path) each task writes its tile into
    ``output + ".tiles"`` and the binary PLY (float64 vertices) is assembled
    from those parts a tile at a time, so no process holds the whole mesh; the
    parts are removed once the file is complete. A rerun after an interruption
    meshes only the tiles whose parts are missing. The whole-mesh steps need
    every triangle at once: ``keep="largest"`` is refused with ``output``, and the
    file holds the mesh as stitched, before :func:`voxtrel.mesh`'s collapse of
    turned-over slivers and removal of empty shells. Returns ``stats`` then.

    A worker lost during the run changes nothing: the scheduler runs its tiles
    again. ``progress(done, total)`` is called on this thread as tiles finish
    (returning False cancels the run and raises :class:`voxtrel.Cancelled`).
    """
    from . import meshing

    try:
        inspect.signature(meshing.mesh).bind(field, bbox_min, bbox_max, **options)
    except TypeError as error:
        raise TypeError(f"mesh_tiled: {error}") from None
    # Every argument checked, and whatever the field works out about itself
    # (a grid's Lipschitz bound) worked out here once, before it is pickled.
    request, adapted = meshing._request(field, bbox_min, bbox_max, **options)
    if request["adaptive"]:
        raise ValueError("adaptive=True cannot be meshed by tiles: balancing the octree reaches across the box")
    if request["tolerance"] >= 0.0:
        raise ValueError("tolerance cannot be meshed by tiles: simplification reaches across tiles")
    low, high = request["bbox_min"], request["bbox_max"]
    regions = meshing._tile_regions(low, high, tile_depth=tile_depth, min_depth=request["min_depth"],
                                    max_depth=request["max_depth"])
    depth = meshing._depth(tile_depth, "tile_depth")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, got {type(progress).__name__}")
    path = None if output is None else os.fspath(output)
    if path is not None:
        if os.path.splitext(path)[1].lower() != ".ply":
            raise ValueError(f"output must name a .ply file, got {path!r}")
        if request["keep_largest"]:
            raise ValueError(
                'keep="largest" needs the whole mesh at once: it cannot be used with output=; '
                "mesh without output and save the result, or keep every part"
            )
    distributed = _distributed()
    # What every tile must know of the whole call (how the field rounds its
    # values, whether it gives gradients), read here from one batch of the
    # initial grid, so that no tile asks the whole box for it.
    facts = meshing._tile_facts(field, bbox_min, bbox_max, **options)
    blob = _pickled(field)
    started = time.perf_counter()

    folder = None if path is None else path + PARTS_SUFFIX
    done_before = [False] * len(regions)
    job = None
    if folder is not None:
        job = _job_token(blob, low, high, depth, options, len(regions))
        done_before = _prepare_parts(folder, job, len(regions))

    own_cluster = None
    if client is None:
        own_cluster = distributed.LocalCluster(processes=True, threads_per_worker=1, dashboard_address=None)
        client = distributed.Client(own_cluster)
    try:
        pending = [t for t in range(len(regions)) if not done_before[t]]
        results: dict[int, Any] = {}
        if pending:
            loaded = client.submit(_load_field, blob, pure=False)
            futures = {
                client.submit(
                    _tile_task, loaded, low, high, regions[t], {**options, **facts},
                    None if folder is None else _part_path(folder, t), job, pure=False,
                ): t
                for t in pending
            }
            done = len(regions) - len(pending)
            try:
                for future in distributed.as_completed(list(futures)):
                    results[futures[future]] = future.result()
                    future.release()
                    done += 1
                    if progress is not None and progress(done, len(regions)) is False:
                        raise meshing.Cancelled(f"cancelled by the progress callback after {done} tiles")
            except BaseException:
                client.cancel(list(futures))
                raise
    finally:
        if own_cluster is not None:
            client.close()
            own_cluster.close()

    stats: dict[str, Any] = {
        "tiles": len(regions),
        "tiles_meshed": len(pending),
        "tiles_reused": len(regions) - len(pending),
    }
    # The batch of the initial grid read for the facts above counts too.
    facts_points = meshing._initial_grid_size(request)
    if folder is not None:
        paths = [_part_path(folder, t) for t in range(len(regions))]
        if not all(_part_complete(p, job) for p in paths):  # type: ignore[arg-type]
            # A task of an earlier, cancelled run of other arguments finished late.
            raise RuntimeError(f"parts in {folder} were overwritten by another run; run again to mesh them anew")
        stats.update(_summed_stats([_Part(p).stats for p in paths]))
        stats["calls"] += 1
        stats["points"] += facts_points
        vertex_count, triangles = _write_ply(path, paths, "float64")  # type: ignore[arg-type]
        for p in paths:
            os.remove(p)
        os.remove(os.path.join(folder, _MANIFEST))
        try:
            os.rmdir(folder)
        except OSError:
            pass
        stats.update(vertices=vertex_count, triangles=triangles, seconds=time.perf_counter() - started, output=path)
        return stats
    pieces = sorted((results[t] for t in range(len(regions))), key=_first_key)
    stats.update(_summed_stats([p.stats for p in pieces]))
    stats["calls"] += 1
    stats["points"] += facts_points
    stats["tasks_seconds"] = time.perf_counter() - started
    vertices, faces, normals = _stitch(pieces)
    # The whole-mesh steps of voxtrel.mesh, on the mesh in its own order.
    request["largest_pending"] = request["keep_largest"]
    finished = meshing._finish(vertices, faces, normals, stats, request, field=adapted)
    stats["seconds"] = time.perf_counter() - started
    return finished
