#pragma once

// Topology of a triangle mesh: open and overused edges, pinched vertices,
// orientation, degenerate triangles, connected parts. Counts only.

#include <array>
#include <cstdint>
#include <span>

#include "support/vector3.hpp"

namespace voxtrel {

struct MeshTopology {
    std::uint64_t vertices = 0;               // used by at least one triangle
    std::uint64_t edges = 0;                  // distinct undirected edges
    std::uint64_t triangles = 0;
    std::uint64_t boundary_edges = 0;         // used by one triangle
    std::uint64_t non_manifold_edges = 0;     // used by three or more
    std::uint64_t non_manifold_vertices = 0;  // more than one fan, or on a non-manifold edge
    std::uint64_t inconsistent_edges = 0;     // used twice in the same direction
    std::uint64_t degenerate_triangles = 0;   // two equal corners, or exactly zero area
    std::uint64_t parts = 0;                  // connected through shared vertices
};

// Every index must be below vertices.size() (ValueError otherwise).
MeshTopology check_topology(std::span<const Vector3> vertices,
                            std::span<const std::array<std::int64_t, 3>> faces);

}  // namespace voxtrel
