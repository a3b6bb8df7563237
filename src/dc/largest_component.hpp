#pragma once

#include <cstdint>
#include <vector>

#include "dc/buffers.hpp"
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

// Keeps only the connected part (triangles sharing vertices) with the most
// triangles. When triangles are dropped, unused vertices go too and the rest
// are renumbered in their old order; otherwise both lists stay untouched.
void keep_largest_component(VertexList& vertices, TriangleList& triangles);

}  // namespace voxtrel
