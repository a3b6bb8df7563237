// The extraction driver: the stages of Dual Contouring in the order they run.
// Field evaluations happen here on the calling thread, between the parallel
// stages, whose items each write only their own slot of the output.
#include "dc/extract.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include "dc/chunked.hpp"
#include "dc/crossings.hpp"
#include "dc/faces.hpp"
#include "dc/largest_component.hpp"
#include "dc/loops.hpp"
#include "dc/normals.hpp"
#include "dc/projection.hpp"
#include "dc/shared_crossings.hpp"
#include "dc/simplify.hpp"
#include "dc/surface_cells.hpp"
#include "dc/vertices.hpp"
#include "octree/lattice.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// The cell map depends on the cells alone, and the faces are the first to
// read it. It is built on a thread of its own meanwhile, most of which time
// the calling thread spends inside the field. Where no thread can be
// started, it is built when first needed. Either way it is the same map.
std::future<CellMap> start_cell_map(const std::vector<SurfaceCell>& cells) {
    const auto build = [&cells] { return build_cell_map(cells); };
    try {
        return std::async(std::launch::async, build);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, build);
    }
}

// Names the stage for the observer and for out-of-memory messages. What
// the last stage freed goes back to the system first, so that it is not
// resident beside what this one allocates. A tile keeps it: its lists are
// small, and the next stage (and the next tile) reuses that memory without
// asking the system for fresh pages, which costs more than the tile's work.
void stage(Evaluator& evaluator, const char* name, bool keep_freed = false) {
    if (!keep_freed) return_free_memory();
    evaluator.begin_stage(name);
    set_memory_step(std::string("extraction stage '") + name + "'");
}

// What extraction may hold per surface cell at its peak, for the memory
// budget: the cells, slots and cell map; the crossings, about 3.5 a cell;
// the vertices and triangles. Exact mode (measured 550 to 900 bytes): its
// crossing batches too (nine, with points, values, gradients and the
// field's temporaries) and the copies into NumPy arrays. Economical mode
// without a batch limit: its batches grow with the cells too; with one
// (measured 287 to 299 bytes a cell at max_depth 10 and 11, counted with a
// fifth more), a batch is at most the limit's points, each with its values,
// gradients and the field's temporaries.
constexpr double kExactBytesPerCell = 1400.0;
constexpr double kEconomicalBytesPerCell = 1000.0;
constexpr double kLimitedBytesPerCell = 360.0;
constexpr double kBatchBytesPerPoint = 128.0;
// Simplification's own lists per vertex of the finest mesh (its crossing
// planes are the extraction's, kept): vertex order, triangle lists, plane
// normals, cell index, representatives and errors, about 170 bytes with two
// triangles a vertex, counted with a fifth more.
constexpr double kSimplifyBytesPerVertex = 200.0;

// The estimate of what extraction adds to the cell list it already holds.
double extraction_bytes(std::size_t cells, Evaluation evaluation, std::size_t batch_limit) {
    const double n = static_cast<double>(cells);
    if (evaluation == Evaluation::Exact) return n * kExactBytesPerCell;
    if (batch_limit == 0) return n * kEconomicalBytesPerCell;
    // A batch has at most a point for each crossing edge or vertex, or
    // three for each in a finite-difference batch.
    const double batch_points = std::min(3.0 * n, static_cast<double>(batch_limit));
    return n * (kLimitedBytesPerCell - static_cast<double>(sizeof(SurfaceCell))) + batch_points * kBatchBytesPerPoint;
}

// A triangle of a tile with its key (Mesh::face_keys).
struct KeyedTriangle {
    Triangle triangle;
    std::array<std::uint64_t, 3> key;
};

std::array<std::uint64_t, 3> cell_key(const CellCoord& cell, std::uint8_t lattice_depth, std::uint64_t number) {
    const unsigned __int128 rank = depth_first_rank(cell, lattice_depth);
    return {static_cast<std::uint64_t>(rank >> 64), static_cast<std::uint64_t>(rank), number};
}

bool lowest_corner_in(const CellCoord& cell, std::uint8_t lattice_depth, const MeshOptions& options) {
    const CornerKey k = corner_key(cell, 0, lattice_depth);
    const std::uint32_t at[3] = {k.x, k.y, k.z};
    for (int a = 0; a < 3; ++a) {
        if (at[a] < options.region_lo[a] || at[a] >= options.region_hi[a]) return false;
    }
    return true;
}

// A tile's triangles, the faces of its own cells, with their keys: cell by
// cell.
UninitialisedVector<KeyedTriangle> piece_triangles(const std::vector<SurfaceCell>& cells,
                                                   const FaceInputs& face_inputs, const MeshOptions& options,
                                                   std::uint8_t lattice_depth) {
    return parallel_concat_chunked<KeyedTriangle>(
        cells.size(), kMaxTrianglesPerCell, [&](std::size_t i, std::vector<KeyedTriangle>& out) {
            if (!lowest_corner_in(cells[i].address, lattice_depth, options)) return;
            std::vector<Triangle> made;
            generate_faces(i, face_inputs, made);
            for (std::size_t j = 0; j < made.size(); ++j) {
                out.push_back({made[j], cell_key(cells[i].address, lattice_depth, j)});
            }
        });
}

// The same from the gathered quads (with their cells): a cell's quads are
// consecutive, x first, and give the triangles generate_faces gives, in its
// order. A cell's run of quads is made by the item of its first quad, which
// numbers the triangles within the cell as it goes; the run's other items
// add nothing.
UninitialisedVector<KeyedTriangle> piece_triangles(const std::vector<SurfaceCell>& cells, const EdgeQuads& quads,
                                                   std::span<const Vector3> positions, const MeshOptions& options,
                                                   std::uint8_t lattice_depth) {
    if (quads.owner_cells.size() != quads.owners.size()) throw InternalFailure("quads gathered without their cells");
    const std::size_t n = quads.owners.size();
    return parallel_concat_chunked<KeyedTriangle>(
        n, kMaxTrianglesPerQuad, [&](std::size_t j, std::vector<KeyedTriangle>& out) {
            const std::uint32_t cell = quads.owner_cells[j];
            if (cell >= cells.size()) throw InternalFailure("quad cell out of range");
            if (j > 0 && quads.owner_cells[j - 1] == cell) return;
            if (!lowest_corner_in(cells[cell].address, lattice_depth, options)) return;
            thread_local std::vector<Triangle> made;
            made.clear();
            for (std::size_t k = j; k < n && quads.owner_cells[k] == cell; ++k) {
                quad_faces(k, quads, positions, made, options.orient_quads);
            }
            for (std::size_t t = 0; t < made.size(); ++t) {
                out.push_back({made[t], cell_key(cells[cell].address, lattice_depth, t)});
            }
        });
}

// What a tile keeps of the mesh of its tree (MeshOptions::piece): the
// triangles of its own cells (`keyed`), its own cells' vertices and the other
// vertices those triangles use, in the order of the whole list, with their
// keys.
void keep_piece(Mesh& mesh, const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                const UninitialisedVector<KeyedTriangle>& keyed, const MeshOptions& options,
                std::uint8_t lattice_depth) {
    const std::size_t vertex_count = mesh.vertices.size();
    std::vector<std::uint8_t> keep(vertex_count, 0);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!lowest_corner_in(cells[i].address, lattice_depth, options)) continue;
        for (std::uint64_t c = 0; c < slots.vertex_count(i); ++c) keep[slots.first_slot[i] + c] = 2;
    }
    for (const KeyedTriangle& t : keyed) {
        for (const std::uint64_t v : t.triangle) {
            if (v >= vertex_count) throw InternalFailure("triangle vertex out of range");
            if (keep[v] == 0) keep[v] = 1;
        }
    }
    std::vector<std::uint64_t> renumbered(vertex_count, 0);
    VertexList vertices;
    VertexList normals;
    const bool with_normals = mesh.normals.size() == vertex_count && vertex_count > 0;
    const std::size_t kept = vertex_count - static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 0));
    vertices.reserve(kept);
    if (with_normals) normals.reserve(kept);
    mesh.vertex_keys.reserve(kept);
    mesh.owned.reserve(kept);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (std::uint64_t c = 0; c < slots.vertex_count(i); ++c) {
            const std::uint64_t v = slots.first_slot[i] + c;
            if (keep[v] == 0) continue;
            renumbered[v] = vertices.size();
            vertices.push_back(mesh.vertices[v]);
            if (with_normals) normals.push_back(mesh.normals[v]);
            mesh.vertex_keys.push_back(cell_key(cells[i].address, lattice_depth, c));
            mesh.owned.push_back(keep[v] == 2 ? 1 : 0);
        }
    }
    mesh.triangles.resize(keyed.size());
    mesh.face_keys.resize(keyed.size());
    for (std::size_t t = 0; t < keyed.size(); ++t) {
        for (int k = 0; k < 3; ++k) mesh.triangles[t][k] = renumbered[keyed[t].triangle[k]];
        mesh.face_keys[t] = keyed[t].key;
    }
    mesh.vertices = std::move(vertices);
    if (with_normals) mesh.normals = std::move(normals);
}

}  // namespace

Mesh dual_contour(Evaluator& evaluator, Octree octree, double angle_threshold_deg,
                  const MeshOptions& options, OctreeStats* octree_stats) {
    const ExtractionParams params = extraction_params(octree, angle_threshold_deg);
    const double iso_value = octree.iso_value;

    // The flat view: surface cells and their vertex slots.
    stage(evaluator, "cells", options.piece);
    std::vector<SurfaceCell> cells = collect_surface_cells(octree, octree_stats);
    if (octree.active.limited) {
        // Leaves outside the active box (made by splits of cells at its
        // border) are left out, like those beyond the cube.
        std::erase_if(cells, [&](const SurfaceCell& cell) { return !is_active(octree, cell.address); });
    }
    const CellFrames frames(octree.cube_origin, octree.cube_size, octree.max_depth);
    const std::uint8_t lattice_depth = octree.max_depth;
    const bool field_gradients = octree.field_gradients;
    // Economical crossings of a field with gradients read the field's
    // gradients at each cell's corners, kept by the construction per leaf.
    std::vector<CornerGradients> leaf_gradients;
    if (options.evaluation == Evaluation::Economical && field_gradients &&
        octree.surface_gradients.size() == octree.surface_leaves.size()) {
        leaf_gradients = std::move(octree.surface_gradients);
    }
    octree = {};  // the cells hold all that the later stages read
    const bool tile = options.piece;
    if (!tile) return_free_memory();
    Mesh mesh;
    if (cells.empty()) return mesh;
    require_memory("extracting the surface of " + grouped(cells.size()) + " cells",
                   extraction_bytes(cells.size(), options.evaluation, evaluator.batch_limit()));
    SlotAssignment slots = options.manifold ? assign_loop_slots(cells) : assign_slots(cells);
    const bool economical = options.evaluation == Evaluation::Economical;
    // Waited for when the call ends early (the cells outlive it). Exact mode
    // builds the map while the crossings' batches run. Economical mode reads
    // its quads from the crossings it numbered by edge; should they not fit
    // the packed form, it builds the map while the projection's batches run,
    // once the crossings are freed (its extraction peak comes with them).
    std::future<CellMap> pending_cell_map;
    if (!economical) pending_cell_map = start_cell_map(cells);

    // Crossings per cell (parallel), then bisection and normals (batched).
    stage(evaluator, "crossings", tile);
    CountedList<EdgeCrossing> crossings = parallel_fill_counted<EdgeCrossing>(
        cells.size(), [&](std::size_t i) { return count_edge_crossings(cells[i], iso_value); },
        [&](std::size_t i, EdgeCrossing* out) {
            const ComponentEntry& components =
                slots.loops.empty() ? *slots.components[i] : component_table()[cells[i].sign_mask];
            edge_crossings(cells[i], components, static_cast<std::uint32_t>(i), iso_value, out,
                           slots.loops.empty() ? nullptr : slots.loops[i]);
        });
    // Economical mode gathers its quads while the search waits for the field.
    EdgeQuads quads;
    bool have_quads = false;
    const EdgesNumbered gather = [&](std::span<const std::uint32_t> edge_of, std::size_t edges) {
        // A tile keeps each quad's cell, to tell its own triangles and key them.
        have_quads = gather_edge_quads(crossings.items, edge_of, edges, slots, quads, options.piece);
    };
    RefinedCrossings refined =
        economical ? refine_shared_crossings(evaluator, cells, frames, crossings.items, iso_value, params.fd_step, lattice_depth,
                                             cos_threshold_of(0.5 * angle_threshold_deg), !field_gradients,
                                             leaf_gradients, gather)
                   : refine_crossings(evaluator, cells, frames, crossings.items, iso_value, params.fd_step);
    leaf_gradients = {};

    // Vertex placement: per cell, sums in crossing order and one solve per slot.
    stage(evaluator, "vertices", tile);
    std::vector<SlotLine> lines;
    if (economical && !refined.field_gradients) {
        lines = slot_lines(cells, slots, crossings.offsets, crossings.items, refined, params.cos_threshold);
    }
    refined.slopes = {};  // read by the search lines alone
    PlacedVertices placed = place_vertices(cells, slots, crossings.offsets, crossings.items, refined,
                                           params.cos_threshold, frames, options.grow_at_corners_only);
    // Simplification reads each vertex's crossing planes and finest cell.
    const bool simplify = options.tolerance >= 0.0;
    VertexPlanes planes;
    std::vector<LatticeCell> vertex_cells;
    if (simplify) {
        planes = collect_vertex_planes(cells, slots, crossings.offsets, crossings.items, refined);
        vertex_cells = vertex_lattice_cells(cells, {placed.cell_of.data(), placed.cell_of.size()}, lattice_depth);
    }
    crossings = {};
    refined = {};

    stage(evaluator, "projection", tile);
    if (economical && !have_quads) pending_cell_map = start_cell_map(cells);
    if (economical) {
        // The normals come from the projection's own evaluations.
        project_vertices_economical(evaluator, placed, cells, slots, lines, iso_value, params.fd_step, frames,
                                    options.normals ? &mesh.normals : nullptr, options.value_rounding);
        lines = {};
    } else {
        project_vertices(evaluator, placed.positions, VertexBoxes(cells, placed, frames), iso_value,
                         params.fd_step);
    }
    // The positions are the mesh's vertices as they stand.
    mesh.vertices = std::move(placed.positions);
    placed = {};
    if (options.normals && !economical) {
        stage(evaluator, "normals", tile);
        mesh.normals = vertex_normals(evaluator, mesh.vertices, params.fd_step);
    }

    stage(evaluator, "faces", tile);
    if (have_quads && options.piece) {
        const UninitialisedVector<KeyedTriangle> keyed =
            piece_triangles(cells, quads, mesh.vertices, options, lattice_depth);
        keep_piece(mesh, cells, slots, keyed, options, lattice_depth);
        return mesh;
    }
    if (have_quads) {
        mesh.triangles = parallel_concat_chunked<Triangle>(
            quads.owners.size(), kMaxTrianglesPerQuad,
            [&](std::size_t j, std::vector<Triangle>& out) {
                quad_faces(j, quads, mesh.vertices, out, options.orient_quads);
            });
    } else {
        const CellMap cell_map = pending_cell_map.valid() ? pending_cell_map.get() : build_cell_map(cells);
        const FaceInputs face_inputs{cells, cell_map, slots, mesh.vertices, iso_value, options.orient_quads};
        if (options.piece) {
            keep_piece(mesh, cells, slots, piece_triangles(cells, face_inputs, options, lattice_depth), options,
                       lattice_depth);
            return mesh;
        }
        mesh.triangles =
            parallel_concat_chunked<Triangle>(cells.size(), kMaxTrianglesPerCell,
                                              [&](std::size_t i, std::vector<Triangle>& out) {
                generate_faces(i, face_inputs, out);
            });
    }

    if (simplify) {
        stage(evaluator, "simplify", tile);
        require_memory("simplifying " + grouped(mesh.triangles.size()) + " triangles",
                       static_cast<double>(mesh.vertices.size()) * kSimplifyBytesPerVertex);
        mesh.finest_median_edge =
            simplify_mesh(mesh.vertices, mesh.triangles, options.normals ? &mesh.normals : nullptr, planes,
                          vertex_cells, frames(CellCoord{0, 0, 0, lattice_depth}), options.tolerance)
                .finest_median_edge;
        planes = {};
        vertex_cells = {};
    }

    if (options.keep_largest && !mesh.triangles.empty()) {
        stage(evaluator, "largest part", tile);
        keep_largest_component(mesh.vertices, mesh.triangles, options.normals ? &mesh.normals : nullptr);
    }
    return mesh;
}

}  // namespace voxtrel
