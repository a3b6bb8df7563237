/*
 * Groups triangles into connected parts with a union-find over vertex indices, so two parts that
 * share even a single vertex count as one. One routine cuts a mesh down to its part with the most
 * triangles, and another labels each triangle with its part, the largest being 0. Both check the
 * vertex indices first, because the union-find indexes its parent array without bounds checks.
 */
#include "dc/largest_component.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "support/errors.hpp"

namespace voxtrel {

DisjointSet::DisjointSet(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = i;
}

// Each step points x at its grandparent, which shortens the path for later calls: with the chain 3
// -> 2 -> 1 -> 0, find(3) relinks 3 to 1 and returns 0.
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

bool triangles_in_range(const TriangleList& triangles, std::size_t vertex_count) {
    for (const Triangle& t : triangles) {
        if (t[0] >= vertex_count || t[1] >= vertex_count || t[2] >= vertex_count) return false;
    }
    return true;
}

DisjointSet sets_of_triangles(const TriangleList& triangles, std::size_t vertex_count) {
    DisjointSet sets(vertex_count);
    for (const Triangle& t : triangles) {
        // Two unions join all three corners. A vertex in no triangle stays a set of its own.
        sets.unite(t[0], t[1]);
        sets.unite(t[0], t[2]);
    }
    return sets;
}

void keep_largest_component(VertexList& vertices, TriangleList& triangles, VertexList* normals) {
    const std::size_t v_count = vertices.size();
    if (!triangles_in_range(triangles, v_count)) throw InternalFailure("triangle vertex out of range");
    DisjointSet sets = sets_of_triangles(triangles, v_count);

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
        // With triangles of parts A, B, B, A in that order, B reaches 2 first and stays the
        // choice.
        if (++count[r] > best_count) {
            best_count = count[r];
            best_root = r;
        }
    }
    // Also taken for an empty list. Vertices that no triangle uses stay here, while the path below
    // drops them.
    if (best_count == triangles.size()) return;

    TriangleList kept;
    kept.reserve(best_count);
    constexpr std::uint64_t kUnused = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> new_index(v_count, kUnused);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (root_of[i] != best_root) continue;
        kept.push_back(triangles[i]);
        // Zero only marks the vertex as used; the loop over the vertices assigns the real index.
        for (std::uint64_t v : triangles[i]) new_index[v] = 0;
    }
    VertexList kept_vertices;
    VertexList kept_normals;
    // Ascending order keeps the vertices' relative order: used vertices 2, 5, 7 become 0, 1, 2.
    // Normals, when given, need an entry for every kept vertex.
    for (std::size_t v = 0; v < v_count; ++v) {
        if (new_index[v] == kUnused) continue;
        new_index[v] = kept_vertices.size();
        kept_vertices.push_back(vertices[v]);
        if (normals != nullptr) kept_normals.push_back((*normals)[v]);
    }
    if (normals != nullptr) *normals = std::move(kept_normals);
    for (Triangle& t : kept) {
        for (std::uint64_t& v : t) v = new_index[v];
    }
    vertices = std::move(kept_vertices);
    triangles = std::move(kept);
}

std::vector<std::uint64_t> connected_parts(const TriangleList& triangles, std::size_t vertex_count) {
    if (!triangles_in_range(triangles, vertex_count)) {
        throw ValueError("a face refers to a vertex that does not exist");
    }
    DisjointSet sets = sets_of_triangles(triangles, vertex_count);
    // Parts in order of their first triangle, with their sizes.
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> part_of_root(vertex_count, kNone);
    std::vector<std::uint64_t> part(triangles.size());
    std::vector<std::uint64_t> size;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        // A reference, so numbering a new part also records it for the root's later triangles.
        std::uint64_t& p = part_of_root[sets.find(triangles[i][0])];
        if (p == kNone) {
            p = size.size();
            size.push_back(0);
        }
        ++size[p];
        part[i] = p;
    }
    // Renumbered by decreasing size; the stable sort keeps first-seen order
    // among ties.
    std::vector<std::uint64_t> order(size.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return size[a] > size[b]; });
    std::vector<std::uint64_t> rank(size.size());
    // Inverts the order: sizes 3, 1, 5 give order 2, 0, 1 and rank 1, 2, 0.
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    for (std::uint64_t& p : part) p = rank[p];
    return part;
}

}  // namespace voxtrel
