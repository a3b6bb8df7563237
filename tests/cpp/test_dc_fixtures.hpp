/*
 * Turns plain functions into fields the extraction can evaluate, and samples them into octrees
 * without running the real octree builder. Values below the iso value are inside, in the fields
 * and in the leaf signs alike. The tree builder calls the value function directly and not
 * evaluate_batch, so building a tree leaves the call log untouched and cannot trigger the planned
 * failure.
 */
#pragma once

// Analytic fields and hand-built uniform octrees for the dual contouring tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "eval/evaluator.hpp"
#include "octree/lattice.hpp"
#include "octree/tree.hpp"
#include "support/vector3.hpp"

namespace voxtrel::testing {

// The length of batch_sizes is also the call counter, so clearing it restarts the numbering that
// fail_at_call refers to. It grows without a lock, so calls must not overlap. value has to be set
// before the first non-empty batch, since calling an empty std::function throws.
struct AnalyticField : Evaluator {
    std::function<double(const Vector3&)> value;
    std::function<Vector3(const Vector3&)> gradient;  // empty: the field returns no gradients
    std::vector<std::size_t> batch_sizes;             // points of every call, in order
    int fail_at_call = -1;                            // throw on this call (0-based)

    BatchResult evaluate_batch(const std::vector<Vector3>& points) override {
        if (static_cast<int>(batch_sizes.size()) == fail_at_call) {
            // Logged before the throw, so a failing call counts as made: fail_at_call = 2 leaves
            // three entries.
            batch_sizes.push_back(points.size());
            throw std::runtime_error("field failed");
        }
        batch_sizes.push_back(points.size());
        BatchResult r;
        for (const Vector3& p : points) r.values.push_back(value(p));
        if (gradient) {
            r.has_gradients = true;
            for (const Vector3& p : points) r.gradients.push_back(gradient(p));
        }
        return r;
    }
};

inline AnalyticField sphere_field(double radius, bool with_gradient) {
    AnalyticField f;
    f.value = [radius](const Vector3& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) - radius; };
    if (with_gradient) {
        f.gradient = [](const Vector3& p) {
            const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
            // The centre has no direction; the zero vector avoids 0 / 0, which would give NaN.
            return r > 0 ? Vector3{p.x / r, p.y / r, p.z / r} : Vector3{0, 0, 0};
        };
    }
    return f;
}

inline AnalyticField plane_field(double x0, bool with_gradient) {
    AnalyticField f;
    f.value = [x0](const Vector3& p) { return p.x - x0; };
    if (with_gradient) f.gradient = [](const Vector3&) { return Vector3{1, 0, 0}; };
    return f;
}

// Exact distance to an axis-aligned box of half-edge h centred at the origin.
inline AnalyticField box_field(double h) {
    AnalyticField f;
    // One of the two terms is zero at any point: the first measures the overshoot outside, the
    // second the depth inside. With h = 0.55, (0.65, 0, 0) gives 0.1 + 0 and (0.5, 0, 0) gives 0 -
    // 0.05.
    f.value = [h](const Vector3& p) {
        const double qx = std::abs(p.x) - h, qy = std::abs(p.y) - h, qz = std::abs(p.z) - h;
        const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0), oz = std::max(qz, 0.0);
        return std::sqrt(ox * ox + oy * oy + oz * oz) + std::min(std::max(qx, std::max(qy, qz)), 0.0);
    };
    return f;
}

// A tree refined everywhere to `depth`, every leaf made from the field's
// values at its corners (gradients attached when the field has them).
inline Octree uniform_octree(AnalyticField& field, Vector3 origin, double size, std::uint8_t depth,
                             double iso_value = 0.0) {
    Octree tree;
    tree.cube_origin = origin;
    tree.cube_size = size;
    tree.iso_value = iso_value;
    tree.min_depth = depth;
    tree.max_depth = depth;
    const double step = size / static_cast<double>(std::uint64_t{1} << depth);
    auto make_leaf = [&](const CellCoord& c) {
        SurfaceLeaf leaf;
        leaf.has_gradients = static_cast<bool>(field.gradient);
        for (int i = 0; i < 8; ++i) {
            const Vector3 p{origin.x + static_cast<double>(c.x + corner_dx(i)) * step,
                            origin.y + static_cast<double>(c.y + corner_dy(i)) * step,
                            origin.z + static_cast<double>(c.z + corner_dz(i)) * step};
            leaf.corner_values[i] = field.value(p);
            // Strict comparison: a corner exactly at the iso value, or NaN, counts as outside.
            if (leaf.corner_values[i] < iso_value) leaf.sign_mask |= static_cast<std::uint8_t>(1u << i);
        }
        OctreeNode node;
        if (leaf.sign_mask == 0) {
            node.kind = NodeKind::Empty;
        } else if (leaf.sign_mask == 255) {
            node.kind = NodeKind::Full;
        } else {
            node.kind = NodeKind::Surface;
            // Taken before the push, so it is the position the leaf is about to get.
            node.index = static_cast<std::uint32_t>(tree.surface_leaves.size());
            tree.surface_leaves.push_back(leaf);
        }
        return node;
    };
    // A std::function because the lambda has to call itself by name.
    std::function<OctreeNode(const CellCoord&)> build = [&](const CellCoord& c) -> OctreeNode {
        if (c.depth == depth) return make_leaf(c);
        ChildBlock block;
        for (int i = 0; i < 8; ++i) {
            block[i] = build(CellCoord{2 * c.x + corner_dx(i), 2 * c.y + corner_dy(i), 2 * c.z + corner_dz(i),
                                       static_cast<std::uint8_t>(c.depth + 1)});
        }
        // Pushed after its eight children are built, so child blocks have lower indices than their
        // parent and the root's block comes last. At depth 0 the root is itself a leaf and no
        // block is stored.
        tree.blocks.push_back(block);
        return OctreeNode{NodeKind::Interior, static_cast<std::uint32_t>(tree.blocks.size() - 1)};
    };
    tree.root = build(CellCoord{0, 0, 0, 0});
    return tree;
}

}  // namespace voxtrel::testing
