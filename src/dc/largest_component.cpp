#include "dc/largest_component.hpp"

#include <limits>

#include "support/errors.hpp"

namespace voxtrel {

DisjointSet::DisjointSet(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
}

std::uint64_t DisjointSet::find(std::uint64_t x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

void DisjointSet::unite(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t ra = find(a);
    const std::uint64_t rb = find(b);
    if (ra != rb) parent[rb] = ra;
}

void keep_largest_component(VertexList& vertices, TriangleList& triangles) {
    const std::size_t v_count = vertices.size();
    for (const Triangle& t : triangles) {
        if (t[0] >= v_count || t[1] >= v_count || t[2] >= v_count) {
            throw InternalFailure("triangle vertex out of range");
        }
    }

    DisjointSet sets(v_count);
    for (const Triangle& t : triangles) {
        sets.unite(t[0], t[1]);
        sets.unite(t[0], t[2]);
    }

    // Triangles per root, counted in triangle order. Among equally large
    // parts the one whose count reached the maximum first wins (a later part
    // must be strictly larger to replace it), so the choice is repeatable.
    std::vector<std::uint64_t> root_of(triangles.size());
    std::vector<std::uint64_t> count(v_count, 0);
    std::uint64_t best_root = 0;
    std::uint64_t best_count = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const std::uint64_t r = sets.find(triangles[i][0]);
        root_of[i] = r;
        if (++count[r] > best_count) {
            best_count = count[r];
            best_root = r;
        }
    }
    if (best_count == triangles.size()) return;

    TriangleList kept;
    kept.reserve(best_count);
    constexpr std::uint64_t kUnused = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> new_index(v_count, kUnused);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (root_of[i] != best_root) continue;
        kept.push_back(triangles[i]);
        for (std::uint64_t v : triangles[i]) new_index[v] = 0;
    }
    VertexList kept_vertices;
    for (std::size_t v = 0; v < v_count; ++v) {
        if (new_index[v] == kUnused) continue;
        new_index[v] = kept_vertices.size();
        kept_vertices.push_back(vertices[v]);
    }
    for (Triangle& t : kept) {
        for (std::uint64_t& v : t) v = new_index[v];
    }
    vertices = std::move(kept_vertices);
    triangles = std::move(kept);
}

}  // namespace voxtrel
