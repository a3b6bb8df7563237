// Times the four per-item stages of the extraction (crossings per cell,
// vertex placement per cell, projection step per vertex, faces per cell) on a
// sphere of radius 0.8, uniform band to the given depth, with the worker pool
// limited to the given number of threads. Prints seconds per stage as JSON
// (best of five runs, each into freshly allocated output). Built and run by
// bench_extract.py.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <tbb/global_control.h>

#include "dc/chunked.hpp"
#include "dc/crossings.hpp"
#include "dc/faces.hpp"
#include "dc/projection.hpp"
#include "dc/surface_cells.hpp"
#include "dc/vertices.hpp"
#include "octree/build.hpp"

using namespace voxtrel;

namespace {

struct Sphere : Evaluator {
    BatchResult evaluate_batch(const std::vector<Vector3>& points) override {
        BatchResult r;
        r.has_gradients = true;
        r.values.reserve(points.size());
        r.gradients.reserve(points.size());
        for (const Vector3& p : points) {
            const double len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            r.values.push_back(len - 0.8);
            r.gradients.push_back(len > 0 ? Vector3{p.x / len, p.y / len, p.z / len} : Vector3{});
        }
        return r;
    }
};

template <class F>
double time_once(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// Best of five runs of f; reset() runs before each, outside the timed part
// (it frees the previous run's output, which is not part of the stage).
template <class Reset, class F>
double best_of_five(Reset&& reset, F&& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 5; ++i) {
        reset();
        best = std::min(best, time_once(f));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int depth = argc > 1 ? std::atoi(argv[1]) : 8;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    Sphere field;
    const BuildResult built = build_octree(field, {{-1, -1, -1}, {1, 1, 1}}, 4,
                                           static_cast<std::uint8_t>(depth), 0.0, 30.0, false);
    const Octree& tree = built.octree;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);

    const ExtractionParams params = extraction_params(tree, 30.0);
    const std::vector<SurfaceCell> cells = collect_surface_cells(tree);
    const CellMap map = build_cell_map(cells);
    const SlotAssignment slots = assign_slots(cells);

    CountedList<EdgeCrossing> crossings;
    const double t_crossings = best_of_five([&] { crossings = {}; }, [&] {
        crossings = parallel_fill_counted<EdgeCrossing>(
            cells.size(), [&](std::size_t i) { return count_edge_crossings(cells[i], tree.iso_value); },
            [&](std::size_t i, EdgeCrossing* out) {
                edge_crossings(cells[i], *slots.components[i], static_cast<std::uint32_t>(i), tree.iso_value, out);
            });
    });
    const RefinedCrossings refined = refine_crossings(field, cells, crossings.items, tree.iso_value, params.fd_step);

    PlacedVertices solved;
    const double t_solve = best_of_five([&] { solved = {}; }, [&] {
        solved = place_vertices(cells, slots, crossings.offsets, crossings.items, refined, params.cos_threshold,
                                tree.cube_size);
    });

    std::vector<Vector3> positions(solved.positions.begin(), solved.positions.end());
    // The sphere gives gradients: one batch gives all that the step reads.
    const BatchResult samples = evaluate_points(field, positions);
    const VertexBoxes boxes(cells, solved, tree.cube_size);
    // The step moves vertices in place: each run starts from a fresh copy,
    // made outside the timed part.
    double t_project = std::numeric_limits<double>::infinity();
    for (int run = 0; run < 5; ++run) {
        solved.positions.assign(positions.begin(), positions.end());
        t_project = std::min(t_project, time_once([&] {
            parallel_for_index(solved.size(), [&](std::size_t k) {
                projection_step_one(solved.positions[k], boxes, k, samples.values[k], samples.gradients[k],
                                    tree.iso_value);
            });
        }));
    }

    positions.assign(solved.positions.begin(), solved.positions.end());
    const FaceInputs inputs{cells, map, slots, positions, tree.iso_value};
    TriangleList triangles;
    const double t_faces = best_of_five([&] { triangles = {}; }, [&] {
        triangles = parallel_concat_chunked<Triangle>(cells.size(), kMaxTrianglesPerCell,
                                                      [&](std::size_t i, auto& out) { generate_faces(i, inputs, out); });
    });

    std::printf("{\"crossings\": %.6f, \"vertex placement\": %.6f, \"projection step\": %.6f, \"faces\": %.6f, "
                "\"all four\": %.6f}\n",
                t_crossings, t_solve, t_project, t_faces, t_crossings + t_solve + t_project + t_faces);
    return 0;
}
