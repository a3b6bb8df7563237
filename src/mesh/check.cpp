#include "mesh/check.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Per-thread sums of the per-item counts: each item writes its own slot and
// the slots are added in order afterwards.
template <class Count>
std::uint64_t count_items(std::size_t n, Count&& count) {
    std::vector<std::uint8_t> hits(n);
    parallel_for_index(n, [&](std::size_t i) { hits[i] = count(i) ? 1 : 0; });
    std::uint64_t total = 0;
    for (std::uint8_t h : hits) total += h;
    return total;
}

// Offsets of a bucket list: bucket b holds entries offsets[b] .. offsets[b + 1].
std::vector<std::uint64_t> bucket_offsets(const std::vector<std::uint32_t>& sizes) {
    std::vector<std::uint64_t> offsets(sizes.size() + 1, 0);
    for (std::size_t b = 0; b < sizes.size(); ++b) offsets[b + 1] = offsets[b] + sizes[b];
    return offsets;
}

// The corners of the triangles around one vertex form fans: two corners are
// joined when their triangles share an edge at that vertex. A small
// union-find over the corners of the vertex.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
}

}  // namespace

MeshTopology check_topology(std::span<const Vector3> vertices,
                            std::span<const std::array<std::int64_t, 3>> faces) {
    const std::size_t nv = vertices.size();
    const std::size_t nf = faces.size();
    MeshTopology out;
    out.triangles = nf;
    for (const auto& f : faces) {
        for (std::int64_t v : f) {
            if (v < 0 || static_cast<std::uint64_t>(v) >= nv) {
                throw ValueError("a face refers to a vertex that does not exist");
            }
        }
    }
    if (nf == 0) return out;
    if (nv >= (std::uint64_t{1} << 32)) throw ValueError("meshes of 2^32 vertices or more cannot be checked");
    auto corner_vertex = [&](std::size_t h) {
        return static_cast<std::uint32_t>(faces[h / 3][h % 3]);
    };
    auto next_vertex = [&](std::size_t h) {
        return static_cast<std::uint32_t>(faces[h / 3][(h % 3 + 1) % 3]);
    };
    auto prev_vertex = [&](std::size_t h) {
        return static_cast<std::uint32_t>(faces[h / 3][(h % 3 + 2) % 3]);
    };
    const std::size_t nh = 3 * nf;

    // Half-edges bucketed by their smaller end point (a counting sort).
    std::vector<std::uint32_t> sizes(nv, 0);
    for (std::size_t h = 0; h < nh; ++h) ++sizes[std::min(corner_vertex(h), next_vertex(h))];
    std::vector<std::uint64_t> edge_at = bucket_offsets(sizes);
    std::vector<std::uint64_t> by_low(nh);
    {
        std::vector<std::uint64_t> fill(edge_at.begin(), edge_at.end() - 1);
        for (std::size_t h = 0; h < nh; ++h) by_low[fill[std::min(corner_vertex(h), next_vertex(h))]++] = h;
    }
    // Corners bucketed by their vertex.
    std::fill(sizes.begin(), sizes.end(), 0);
    for (std::size_t h = 0; h < nh; ++h) ++sizes[corner_vertex(h)];
    std::vector<std::uint64_t> corner_at = bucket_offsets(sizes);
    std::vector<std::uint64_t> by_vertex(nh);
    {
        std::vector<std::uint64_t> fill(corner_at.begin(), corner_at.end() - 1);
        for (std::size_t h = 0; h < nh; ++h) by_vertex[fill[corner_vertex(h)]++] = h;
    }
    sizes = {};

    // Edges per low end point: the bucket sorted by the other end, runs of one
    // end are one edge. A vertex on an edge used by three or more triangles
    // is marked pinched.
    struct EdgeCounts {
        std::uint32_t edges = 0, boundary = 0, crowded = 0, inconsistent = 0;
    };
    std::vector<EdgeCounts> per_vertex(nv);
    std::vector<std::atomic<std::uint8_t>> pinched(nv);
    parallel_for_index(nv, [&](std::size_t u) {
        const std::uint64_t begin = edge_at[u], end = edge_at[u + 1];
        if (begin == end) return;
        std::vector<std::uint64_t> bucket(by_low.begin() + static_cast<std::ptrdiff_t>(begin),
                                          by_low.begin() + static_cast<std::ptrdiff_t>(end));
        auto high_end = [&](std::uint64_t h) { return std::max(corner_vertex(h), next_vertex(h)); };
        std::sort(bucket.begin(), bucket.end(), [&](std::uint64_t a, std::uint64_t b) {
            const std::uint32_t ha = high_end(a), hb = high_end(b);
            return ha != hb ? ha < hb : a < b;
        });
        EdgeCounts& counts = per_vertex[u];
        for (std::size_t i = 0; i < bucket.size();) {
            std::size_t j = i + 1;
            while (j < bucket.size() && high_end(bucket[j]) == high_end(bucket[i])) ++j;
            ++counts.edges;
            const std::size_t uses = j - i;
            if (uses == 1) ++counts.boundary;
            if (uses > 2) {
                ++counts.crowded;
                pinched[u].store(1, std::memory_order_relaxed);
                pinched[high_end(bucket[i])].store(1, std::memory_order_relaxed);
            }
            if (uses == 2 && corner_vertex(bucket[i]) == corner_vertex(bucket[i + 1])) ++counts.inconsistent;
            i = j;
        }
    });
    for (const EdgeCounts& c : per_vertex) {
        out.edges += c.edges;
        out.boundary_edges += c.boundary;
        out.non_manifold_edges += c.crowded;
        out.inconsistent_edges += c.inconsistent;
    }
    per_vertex = {};
    by_low = {};
    edge_at = {};

    // Fans per vertex: corners whose triangles share an edge at the vertex
    // (the other end of one is an end of the other) are joined.
    out.vertices = count_items(nv, [&](std::size_t v) { return corner_at[v + 1] > corner_at[v]; });
    out.non_manifold_vertices = count_items(nv, [&](std::size_t v) {
        if (pinched[v].load(std::memory_order_relaxed)) return true;
        const std::uint64_t begin = corner_at[v], end = corner_at[v + 1];
        const std::size_t m = end - begin;
        if (m < 2) return false;
        // (other end point, corner) pairs sorted: corners that meet the same
        // other end point share that edge.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ends(2 * m);
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint64_t h = by_vertex[begin + i];
            ends[2 * i] = {next_vertex(h), static_cast<std::uint32_t>(i)};
            ends[2 * i + 1] = {prev_vertex(h), static_cast<std::uint32_t>(i)};
        }
        std::sort(ends.begin(), ends.end());
        std::vector<std::uint32_t> parent(m);
        for (std::uint32_t i = 0; i < m; ++i) parent[i] = i;
        std::size_t fans = m;
        for (std::size_t k = 1; k < ends.size(); ++k) {
            if (ends[k].first != ends[k - 1].first) continue;
            const std::uint32_t ri = find_root(parent, ends[k - 1].second);
            const std::uint32_t rj = find_root(parent, ends[k].second);
            if (ri != rj) {
                parent[std::max(ri, rj)] = std::min(ri, rj);
                --fans;
            }
        }
        return fans > 1;
    });

    // Zero area: two equal corners, or a cross product of exactly zero.
    out.degenerate_triangles = count_items(nf, [&](std::size_t t) {
        const auto& f = faces[t];
        if (f[0] == f[1] || f[1] == f[2] || f[0] == f[2]) return true;
        const Vector3& a = vertices[static_cast<std::size_t>(f[0])];
        const Vector3& b = vertices[static_cast<std::size_t>(f[1])];
        const Vector3& c = vertices[static_cast<std::size_t>(f[2])];
        const double ex1 = b.x - a.x, ey1 = b.y - a.y, ez1 = b.z - a.z;
        const double ex2 = c.x - a.x, ey2 = c.y - a.y, ez2 = c.z - a.z;
        return ey1 * ez2 == ez1 * ey2 && ez1 * ex2 == ex1 * ez2 && ex1 * ey2 == ey1 * ex2;
    });

    // Parts: union-find over the vertices along every triangle.
    std::vector<std::uint32_t> parent(nv);
    for (std::uint32_t v = 0; v < nv; ++v) parent[v] = v;
    for (const auto& f : faces) {
        const std::uint32_t a = find_root(parent, static_cast<std::uint32_t>(f[0]));
        for (int k = 1; k < 3; ++k) {
            const std::uint32_t b = find_root(parent, static_cast<std::uint32_t>(f[k]));
            if (a != b) parent[b] = a;
        }
    }
    for (std::size_t v = 0; v < nv; ++v) {
        if (corner_at[v + 1] > corner_at[v] && parent[v] == v) ++out.parts;
    }
    return out;
}

}  // namespace voxtrel
