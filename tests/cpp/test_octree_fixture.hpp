#pragma once

// Helpers shared by the octree tests: a field evaluator that records its
// batches, and hand-built octrees over the unit cube whose corner samples
// come from a field function.

#include <cmath>
#include <functional>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/corner_cache.hpp"
#include "octree/lattice.hpp"
#include "octree/navigation.hpp"
#include "octree/split.hpp"
#include "octree/tree.hpp"

namespace voxtrel::testing {

using Field = std::function<double(const Vector3&)>;

// Evaluates a field function and records every batch it was asked for.
struct RecordingEvaluator : Evaluator {
    Field field;
    bool gives_gradients = true;
    std::vector<std::vector<Vector3>> batches;

    explicit RecordingEvaluator(Field f, bool gradients = true) : field(std::move(f)), gives_gradients(gradients) {}

    BatchResult evaluate_batch(const std::vector<Vector3>& points) override {
        batches.push_back(points);
        BatchResult result;
        result.has_gradients = gives_gradients;
        for (const Vector3& p : points) {
            result.values.push_back(field(p));
            if (gives_gradients) result.gradients.push_back(gradient_at(p));
        }
        return result;
    }

    // Central differences of the field function, good enough for the tests.
    Vector3 gradient_at(const Vector3& p) const {
        const double h = 1e-6;
        return {(field({p.x + h, p.y, p.z}) - field({p.x - h, p.y, p.z})) / (2 * h),
                (field({p.x, p.y + h, p.z}) - field({p.x, p.y - h, p.z})) / (2 * h),
                (field({p.x, p.y, p.z + h}) - field({p.x, p.y, p.z - h})) / (2 * h)};
    }

    std::size_t evaluated_points() const {
        std::size_t n = 0;
        for (const auto& b : batches) n += b.size();
        return n;
    }
};

// An octree over the unit cube (iso value 0) grown by hand with
// subdivide_leaf; every split first caches the corners it needs.
struct HandTree {
    Octree octree;
    CornerCache cache;
    Field field;

    HandTree(std::uint8_t max_depth, Field f) : field(std::move(f)) {
        octree.cube_origin = {0.0, 0.0, 0.0};
        octree.cube_size = 1.0;
        octree.iso_value = 0.0;
        octree.min_depth = 0;
        octree.max_depth = max_depth;
        const CellCoord root{};
        std::array<std::uint32_t, 8> samples;
        for (int i = 0; i < 8; ++i) cache_key(corner_key(root, i, max_depth));
        for (int i = 0; i < 8; ++i) samples[i] = cache.find(corner_key(root, i, max_depth));
        octree.root = make_leaf(octree, cache, samples, 0.0);
    }

    void cache_key(const CornerKey& key) {
        if (cache.contains(key)) return;
        cache.insert_or_assign(key, CornerSample{field(key_world_point(octree, key)), {0.0, 0.0, 1.0}, true});
    }

    void split(const CellCoord& cell) {
        const std::uint32_t h = std::uint32_t{1} << (octree.max_depth - cell.depth - 1);
        const CornerKey k0 = corner_key(cell, 0, octree.max_depth);
        for (int p = 0; p < 27; ++p) cache_key(split_point_key(k0, h, p));
        subdivide_leaf(octree, cache, cell);
    }

    // Caches every lattice point, so that later passes need no evaluation.
    void cache_whole_lattice() {
        const std::uint32_t n = std::uint32_t{1} << octree.max_depth;
        for (std::uint32_t z = 0; z <= n; ++z)
            for (std::uint32_t y = 0; y <= n; ++y)
                for (std::uint32_t x = 0; x <= n; ++x) cache_key({x, y, z});
    }

    FoundNode at(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint8_t depth) const {
        return find_node(octree, {x, y, z, depth});
    }
};

// A field below zero only at one world point (within a hair), positive
// elsewhere: marks exactly one lattice corner as inside.
inline Field inside_only_at(Vector3 q, double inside = -1.0, double outside = 1.0) {
    return [=](const Vector3& p) {
        const bool hit = std::fabs(p.x - q.x) < 1e-9 && std::fabs(p.y - q.y) < 1e-9 && std::fabs(p.z - q.z) < 1e-9;
        return hit ? inside : outside;
    };
}

}  // namespace voxtrel::testing
