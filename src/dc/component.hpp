#pragma once

// Corner components of a surface cell: the inside corners of a cell split
// into groups joined along cube edges, and each group gets its own dual
// vertex, so separate sheets of the surface passing through one cell are not
// merged into one vertex.

#include <array>
#include <cstdint>

namespace voxtrel {

struct ComponentEntry {
    std::array<std::int8_t, 8> ids{};  // component of each corner, -1 when outside
    std::uint8_t count = 0;            // number of components
};

// The vertex of each of a cell's 12 edges (meaningful on sign-changing
// edges) and the number of vertices: the manifold mode's alternative to the
// corner components (dc/loops.hpp).
struct EdgeVertices {
    std::array<std::uint8_t, 12> of_edge{};
    std::uint8_t count = 0;
};

using ComponentTable = std::array<ComponentEntry, 256>;

// The table indexed by sign_mask, built once on first use. Components are
// numbered in increasing order of the lowest corner they contain.
const ComponentTable& component_table();

// The component of the inside end of edge e; for a sign-changing edge it is
// never -1.
std::uint8_t component_of_edge(std::uint8_t mask, const std::array<std::int8_t, 8>& ids, int e);

}  // namespace voxtrel
