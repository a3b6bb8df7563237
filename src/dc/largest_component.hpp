#pragma once

#include <cstdint>
#include <vector>

#include "support/buffers.hpp"
#include "dc/faces.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// Union-find over vertex indices with path halving and no union by rank.
struct DisjointSet {
    std::vector<std::uint64_t> parent;
    explicit DisjointSet(std::size_t n);
    std::uint64_t find(std::uint64_t x);
    void unite(std::uint64_t a, std::uint64_t b);
};

// Whether every vertex index of the triangles is below vertex_count.
bool triangles_in_range(const TriangleList& triangles, std::size_t vertex_count);

// The sets of vertices joined by the triangles (indices checked in range).
DisjointSet sets_of_triangles(const TriangleList& triangles, std::size_t vertex_count);

// Keeps only the connected part (triangles sharing vertices) with the most
// triangles. When triangles are dropped, unused vertices go too and the rest
// are renumbered in their old order; otherwise both lists stay untouched.
// `normals`, when given, holds one row per vertex and is kept in step.
void keep_largest_component(VertexList& vertices, TriangleList& triangles, VertexList* normals = nullptr);

// The connected parts of a triangle list (triangles sharing vertices),
// numbered 0, 1, ... by decreasing triangle count; among equally large parts
// the one whose first triangle comes first gets the lower number. Returns
// the part of every triangle. Indices must be below vertex_count.
std::vector<std::uint64_t> connected_parts(const TriangleList& triangles, std::size_t vertex_count);

}  // namespace voxtrel
