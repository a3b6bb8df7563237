#include "mesh/check.hpp"

#include <algorithm>
#include <atomic>
#include <span>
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
    if (nv >= (std::uint64_t{1} << 32) || 3 * nf >= (std::uint64_t{1} << 32)) {
        throw ValueError("meshes of 2^32 vertices or 2^32 / 3 triangles or more cannot be checked");
    }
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

    // Corners bucketed by their vertex (a counting sort).
    std::vector<std::uint32_t> sizes(nv, 0);
    for (std::size_t h = 0; h < nh; ++h) ++sizes[corner_vertex(h)];
    std::vector<std::uint64_t> corner_at = bucket_offsets(sizes);
    sizes = {};
    std::vector<std::uint32_t> by_vertex(nh);
    {
        std::vector<std::uint64_t> fill(corner_at.begin(), corner_at.end() - 1);
        for (std::size_t h = 0; h < nh; ++h) by_vertex[fill[corner_vertex(h)]++] = static_cast<std::uint32_t>(h);
    }

    // Everything else is read per vertex u from its corners alone. Corner h
    // at u has the half-edge u -> next(h) leaving u and prev(h) -> u arriving,
    // so the list of (other end, direction, corner) over u's corners, sorted
    // by the other end, holds every half-edge at u in runs of one edge:
    //  - an edge is counted at its smaller end: its run's length is how many
    //    triangles use it, and two uses in the same direction disagree in
    //    orientation; on an edge of three or more uses both ends are pinched;
    //  - the corners in one run share that edge at u: joined, they form u's
    //    fans, and more than one fan pinches u.
    struct VertexCounts {
        std::uint32_t edges = 0, boundary = 0, crowded = 0, inconsistent = 0;
        bool split_fan = false;
    };
    std::vector<VertexCounts> per_vertex(nv);
    std::vector<std::atomic<std::uint8_t>> pinched(nv);
    struct EndEntry {
        std::uint32_t other;
        std::uint32_t corner;  // index into u's corner list
        bool leaving;
        bool operator<(const EndEntry& e) const {
            if (other != e.other) return other < e.other;
            if (corner != e.corner) return corner < e.corner;
            return leaving < e.leaving;
        }
    };
    parallel_for_index(nv, [&](std::size_t u) {
        const std::uint64_t begin = corner_at[u];
        const std::size_t m = corner_at[u + 1] - begin;
        if (m == 0) return;
        // Scratch lists of this worker thread, reused from vertex to vertex.
        thread_local std::vector<EndEntry> ends;
        thread_local std::vector<std::uint32_t> parent;
        ends.resize(2 * m);
        parent.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t h = by_vertex[begin + i];
            ends[2 * i] = {next_vertex(h), static_cast<std::uint32_t>(i), true};
            ends[2 * i + 1] = {prev_vertex(h), static_cast<std::uint32_t>(i), false};
            parent[i] = static_cast<std::uint32_t>(i);
        }
        std::sort(ends.begin(), ends.end());
        VertexCounts& counts = per_vertex[u];
        std::size_t fans = m;
        for (std::size_t i = 0; i < ends.size();) {
            std::size_t j = i + 1;
            while (j < ends.size() && ends[j].other == ends[i].other) ++j;
            for (std::size_t k = i + 1; k < j; ++k) {
                const std::uint32_t ri = find_root(parent, ends[k - 1].corner);
                const std::uint32_t rj = find_root(parent, ends[k].corner);
                if (ri != rj) {
                    parent[std::max(ri, rj)] = std::min(ri, rj);
                    --fans;
                }
            }
            const std::uint32_t w = ends[i].other;
            if (w >= u) {
                // A half-edge from u to u itself (a triangle with a repeated
                // corner) is listed twice at u, leaving and arriving; all of
                // its uses run the same way.
                const std::size_t uses = w == u ? (j - i) / 2 : j - i;
                ++counts.edges;
                if (uses == 1) ++counts.boundary;
                if (uses > 2) {
                    ++counts.crowded;
                    pinched[u].store(1, std::memory_order_relaxed);
                    pinched[w].store(1, std::memory_order_relaxed);
                }
                if (uses == 2 && (w == u || ends[i].leaving == ends[i + 1].leaving)) ++counts.inconsistent;
            }
            i = j;
        }
        counts.split_fan = fans > 1;
    });
    for (const VertexCounts& c : per_vertex) {
        out.edges += c.edges;
        out.boundary_edges += c.boundary;
        out.non_manifold_edges += c.crowded;
        out.inconsistent_edges += c.inconsistent;
    }
    out.vertices = count_items(nv, [&](std::size_t v) { return corner_at[v + 1] > corner_at[v]; });
    out.non_manifold_vertices = count_items(nv, [&](std::size_t v) {
        return per_vertex[v].split_fan || pinched[v].load(std::memory_order_relaxed) != 0;
    });
    per_vertex = {};
    by_vertex = {};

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
