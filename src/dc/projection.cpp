#include "dc/projection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dc/bracket.hpp"
#include "dc/crossings.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

void project_vertices(Evaluator& evaluator, std::span<Vector3> vertices, const VertexBoxes& boxes,
                      double iso_value, double fd_step) {
    const std::size_t n = vertices.size();
    if (n == 0) return;
    // Used only when the field returns no gradients; allocated once.
    UninitialisedVector<double> values;
    VertexList positions;
    for (int iteration = 0; iteration < 3; ++iteration) {
        // The positions go straight into the batch; values and gradients are
        // read where the field returned them.
        PointBatch batch = evaluator.new_point_batch(n);
        parallel_for_index(n, [&](std::size_t k) { batch.set(k, vertices[k]); });
        BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        if (samples.has_gradients()) {
            parallel_for_index(n, [&](std::size_t k) {
                projection_step_one(vertices[k], boxes, k, samples.value(k), samples.gradient(k), iso_value);
            });
            continue;
        }
        // The values are copied out before the field runs again for the
        // finite differences: it may reuse the arrays it returned. The
        // stencil is built from the positions themselves, since the field
        // may also have changed the array it was given.
        values.resize(n);
        positions.resize(n);
        parallel_for_index(n, [&](std::size_t k) {
            values[k] = samples.value(k);
            positions[k] = vertices[k];
        });
        samples = {};
        const std::vector<Vector3> gradients =
            estimate_gradients(evaluator, std::span<const Vector3>(positions.data(), n), fd_step,
                               StencilWork::Workers);
        parallel_for_index(n, [&](std::size_t k) {
            projection_step_one(vertices[k], boxes, k, values[k], gradients[k], iso_value);
        });
    }
}

}  // namespace voxtrel

namespace voxtrel {

namespace {

double box_scale(const ClampBox& box) {
    return std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z});
}

double distance(const Vector3& a, const Vector3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Vector3 unit_or_zero(const Vector3& g) {
    const double len = length(g);
    if (!(len > 0.0) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
    return {g.x / len, g.y / len, g.z / len};
}

// How one vertex looks for the level set.
enum class Search : std::uint8_t {
    Step,          // Newton steps along the gradient (or, without gradients,
                   // a secant search along the vertex's line)
    WantsSegment,  // a step would leave the clamp box: a segment is set up
    Segment,       // a bracketed search from the vertex to a corner of its
                   // cell on the other side of the level set
    Done,
};

// The secant search along a vertex's line, kept only for fields without
// gradients: offset from the start, and the previous offset and value.
struct LineSearch {
    Vector3 start;
    double s = 0.0;
    double previous_s = 0.0;
    double previous_f = 0.0;
    bool has_previous = false;
};

struct SegmentSearch {
    Vector3 from;
    Vector3 to;
    BracketSearch bracket;
};

// Segments are searched to a fraction of their length that leaves the value
// at the vertex at the level of rounding.
constexpr double kSegmentTolerance = 1e-12;
constexpr int kSegmentBatches = 40;
constexpr std::uint32_t kNoSegment = 0xffffffffu;

Vector3 along(const Vector3& a, const Vector3& b, double t) { return point_on_edge(a, b, t); }

// An end of a sign-changing edge counts as at the level when the root of the
// line through the edge's values lies within this share of the edge of it.
constexpr double kLevelShare = 1.0 / 64.0;

// What an end of a vertex's segment is: clear of the level, or at it.
constexpr int kEndClear = 0;
constexpr int kEndAtLevel = 1;

// The corner of the vertex's cell nearest to `from` on the other side of the
// level set from `from` (whose value is on side `inside`), among the ends of
// the cell's sign-changing edges that belong to this vertex: the shortest
// segment, the least likely to cross another sheet of the surface on the
// way. An end at the level (its value within
// `level_band` of the iso value, zero included, which counts as outside, or
// within kLevelShare of its edge's rise) is taken only where there is no
// end clear of it: it lies on the level set itself, or next to it, and
// where it lies on the same face as the vertex (a box's corner beside a
// lattice point on one of its faces) the whole segment runs along the face
// with values at the level, and the search would walk the vertex off the
// corner to that lattice point. The search still ends on the level set
// when there is no other end. Returns kEndClear or kEndAtLevel for the end
// taken, or -1 when there is none.
int far_corner(const std::vector<SurfaceCell>& cells, const CellFrames& frames, const SlotAssignment& slots,
               std::size_t cell_index, std::uint64_t slot, const Vector3& from, bool inside, double iso_value,
               double level_band, Vector3& corner, double& value) {
    const SurfaceCell& cell = cells[cell_index];
    const CellFrame frame = frames(cell.address);
    const auto own = static_cast<std::uint8_t>(slot - slots.first_slot[cell_index]);
    double nearest = std::numeric_limits<double>::infinity();
    int taken = -1;
    for (int e = 0; e < 12; ++e) {
        const int a = EdgeTable[e][0];
        const int b = EdgeTable[e][1];
        const bool a_inside = cell.corner_values[a] < iso_value;
        if (a_inside == (cell.corner_values[b] < iso_value)) continue;
        if (slots.vertex_of_edge(cell_index, cell.sign_mask, e) != own) continue;
        const int pick = (a_inside != inside) ? a : b;
        const int other = pick == a ? b : a;
        const double candidate_value = cell.corner_values[pick] - iso_value;
        const double rise = std::fabs(cell.corner_values[pick] - cell.corner_values[other]);
        // A NaN value (outside) counts as clear, as any end did before.
        const bool at_level = std::fabs(candidate_value) <= std::max(level_band, kLevelShare * rise);
        const int kind = at_level ? kEndAtLevel : kEndClear;
        if (taken >= 0 && kind > taken) continue;
        const Vector3 candidate = cell_corner(frame, pick);
        const double d = distance(from, candidate);
        if (taken < 0 || kind < taken || d < nearest) {
            nearest = d;
            taken = kind;
            corner = candidate;
            value = candidate_value;
        }
    }
    return taken;
}

}  // namespace

void project_vertices_economical(Evaluator& evaluator, PlacedVertices& vertices,
                                 const std::vector<SurfaceCell>& cells, const SlotAssignment& slots,
                                 std::span<const SlotLine> lines, double iso_value, double fd_step,
                                 const CellFrames& frames, VertexList* normals, double value_rounding) {
    const std::size_t n = vertices.size();
    // Values within `level_band` of the iso value are on the level set as far
    // as the field's rounding lets anyone tell; a search that stops getting
    // nearer within `near_band` has reached the rounding of its values.
    const double level_band = value_rounding > 0.0 ? kRoundingMultiple * value_rounding : 0.0;
    const double near_band = value_rounding > 0.0 ? kNearRoundingMultiple * value_rounding : 0.0;
    const VertexBoxes boxes(cells, vertices, frames);
    VertexList& positions = vertices.positions;
    if (normals != nullptr) normals->assign(n, Vector3{});
    if (n == 0) return;
    if (!lines.empty() && lines.size() != n) throw InternalFailure("search lines do not match the vertices");
    evaluator.expect_stage_points(n);
    // Per vertex: its search, how many evaluations it had in it, and the last
    // value. The line searches, the segments and the points of the last
    // evaluation (for finite-difference normals) exist only where needed.
    std::vector<Search> search(n, Search::Step);
    std::vector<std::uint8_t> rounds(n, 0);
    std::vector<double> values(n);
    // The previous point of a vertex's steps and the value there (NaN: none).
    std::vector<double> previous_r(n, std::nan(""));
    VertexList previous_point(n);
    std::vector<LineSearch> line_searches;
    std::vector<std::uint32_t> segment_of;
    std::vector<SegmentSearch> segments;
    VertexList evaluated;
    std::vector<std::uint32_t> open(n);
    for (std::size_t k = 0; k < n; ++k) open[k] = static_cast<std::uint32_t>(k);
    bool has_gradients = false;
    bool known = false;  // whether has_gradients has been seen yet
    for (int round = 0; round < kProjectionMostSteps + kSegmentBatches && !open.empty(); ++round) {
        const std::size_t m = open.size();
        // Without gradients, a vertex stepping on a sharp feature gets six
        // central-difference points after the positions: a line search along
        // the mean of its crossings' normals would leave the crease.
        auto stencil_wanted = [&](std::uint32_t v) {
            return known && !has_gradients && lines[v].sharp && search[v] == Search::Step;
        };
        std::vector<std::size_t> stencil_at;
        std::size_t stencils = 0;
        if (known && !has_gradients) {
            stencil_at.resize(m);
            for (std::size_t k = 0; k < m; ++k) {
                stencil_at[k] = m + 6 * stencils;
                if (stencil_wanted(open[k])) ++stencils;
            }
        }
        PointBatch batch = evaluator.new_point_batch(m + 6 * stencils);
        parallel_for_index(m, [&](std::size_t k) {
            const std::uint32_t v = open[k];
            Vector3 p = positions[v];
            if (search[v] == Search::Segment) {
                const SegmentSearch& seg = segments[segment_of[v]];
                p = along(seg.from, seg.to, seg.bracket.t);
            }
            batch.set(k, p);
            if (stencils > 0 && stencil_wanted(v)) set_central_stencil(batch, stencil_at[k], p, fd_step);
        });
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        const bool first_round = !known;
        has_gradients = samples.has_gradients();
        known = true;
        if (first_round && !has_gradients) {
            if (lines.size() != n) throw InternalFailure("search lines do not match the vertices");
            line_searches.resize(n);
            parallel_for_index(n, [&](std::size_t v) { line_searches[v].start = positions[v]; });
            if (normals != nullptr) evaluated.resize(n);
        }
        parallel_for_index(m, [&](std::size_t k) {
            const std::uint32_t v = open[k];
            Vector3& position = positions[v];
            const ClampBox box = boxes(v);
            const double f = samples.value(k);
            const double r = f - iso_value;
            const double scale = box_scale(box);
            ++rounds[v];
            values[v] = f;
            if (has_gradients && normals != nullptr) (*normals)[v] = unit_or_zero(samples.gradient(k));

            if (search[v] == Search::Segment) {
                SegmentSearch& seg = segments[segment_of[v]];
                const Vector3 p = along(seg.from, seg.to, seg.bracket.t);
                if (!evaluated.empty()) evaluated[v] = p;
                double slope = std::nan("");
                if (has_gradients) slope = dot(samples.gradient(k), seg.to - seg.from);
                seg.bracket.take(r, slope, kSegmentTolerance);
                // The vertex is where the field was last evaluated.
                position = along(seg.from, seg.to, seg.bracket.last_t);
                const bool level = std::fabs(r) <= level_band;
                if (seg.bracket.done || level || rounds[v] >= kSegmentBatches) {
                    search[v] = Search::Done;
                } else if (std::fabs(seg.bracket.true_fa) <= near_band && std::fabs(seg.bracket.true_fb) <= near_band) {
                    // Both ends within the values' rounding of the level set:
                    // no point between them can be told nearer. The nearer end.
                    const bool a = std::fabs(seg.bracket.true_fa) <= std::fabs(seg.bracket.true_fb);
                    position = along(seg.from, seg.to, a ? seg.bracket.ta : seg.bracket.tb);
                    values[v] = (a ? seg.bracket.true_fa : seg.bracket.true_fb) + iso_value;
                    if (!evaluated.empty()) evaluated[v] = position;
                    search[v] = Search::Done;
                }
                return;
            }

            const Vector3 before = position;
            if (!evaluated.empty()) evaluated[v] = before;
            if (!std::isfinite(r) || std::fabs(r) <= level_band) {
                search[v] = Search::Done;  // no distance to go (or none to tell): stays
                return;
            }
            const double previous = previous_r[v];
            const Vector3& last = previous_point[v];
            const bool moved = !std::isnan(previous) && (last.x != before.x || last.y != before.y || last.z != before.z);
            if (moved && std::fabs(r) >= std::fabs(previous) && std::fabs(previous) <= near_band) {
                // No nearer than the point before, which was within the
                // values' rounding of the level set: back there, and stop.
                position = previous_point[v];
                values[v] = previous + iso_value;
                if (!evaluated.empty()) evaluated[v] = position;
                search[v] = Search::Done;
                return;
            }
            previous_r[v] = r;
            previous_point[v] = before;
            // Where an unclamped step would go; NaN when there is no step.
            Vector3 target{std::nan(""), 0.0, 0.0};
            Vector3 g{};
            bool have_g = false;
            if (has_gradients) {
                g = samples.gradient(k);
                have_g = true;
            } else if (!first_round && lines[v].sharp) {
                const std::size_t at = stencil_at[k];
                const double h2 = 2.0 * fd_step;
                g = {(samples.value(at) - samples.value(at + 1)) / h2,
                     (samples.value(at + 2) - samples.value(at + 3)) / h2,
                     (samples.value(at + 4) - samples.value(at + 5)) / h2};
                have_g = true;
            }
            if (have_g) {
                const double g2 = g.z * g.z + (g.y * g.y + g.x * g.x);
                if (g2 > 1e-20) {
                    const double step = r / g2;
                    target = {before.x - g.x * step, before.y - g.y * step, before.z - g.z * step};
                }
            } else if (!first_round || !lines[v].sharp) {
                // The secant search along the line; otherwise (no better step
                // along it) the segment search.
                LineSearch& line = line_searches[v];
                double next = line.s;
                bool go = false;
                if (line.has_previous && r != line.previous_f && std::fabs(r) < std::fabs(line.previous_f)) {
                    next = line.s - r * ((line.s - line.previous_s) / (r - line.previous_f));
                    go = true;
                } else if (!line.has_previous && lines[v].slope > 0.0) {
                    next = line.s - r / lines[v].slope;
                    go = true;
                }
                if (go && std::isfinite(next)) {
                    line.previous_s = line.s;
                    line.previous_f = r;
                    line.has_previous = true;
                    line.s = next;
                    const Vector3& d = lines[v].direction;
                    target = {line.start.x + d.x * next, line.start.y + d.y * next, line.start.z + d.z * next};
                }
            } else {
                return;  // a vertex on a sharp feature waits one round for its stencil
            }

            if (std::isnan(target.x)) {
                const bool close = have_g && std::fabs(r) / length(g) <= kProjectionTolerance * scale;
                search[v] = close ? Search::Done : Search::WantsSegment;
                return;
            }
            const Vector3 clamped = clamp_to_box(target, box);
            if (distance(clamped, target) > kProjectionTolerance * scale) {
                search[v] = Search::WantsSegment;  // the step would leave the clamp box
                return;
            }
            if (distance(before, clamped) <= kProjectionTolerance * scale) {
                position = clamped;  // the value after so small a step is of the order of its square
                search[v] = Search::Done;
                return;
            }
            if (rounds[v] >= kProjectionBatches) {
                // Still moving after its steps (a field far from linear here):
                // the segment search from where it was last evaluated. Unless
                // its segment could only end at a corner at the level and its
                // steps still at least halve its value: at a sharp corner the
                // differences blend the faces' gradients and the steps close
                // in on it by a constant factor (a third where three faces
                // meet at right angles), while a segment to such a corner on
                // one of the faces would run along that face, at the level
                // all the way, and take the vertex off the corner.
                const bool halving = !std::isnan(previous) && std::fabs(r) <= 0.5 * std::fabs(previous);
                Vector3 corner;
                double corner_value = 0.0;
                if (!halving || rounds[v] >= kProjectionMostSteps ||
                    far_corner(cells, frames, slots, vertices.cell_of[v], v, before, r < 0.0, iso_value, level_band,
                               corner, corner_value) != kEndAtLevel) {
                    search[v] = Search::WantsSegment;
                    return;
                }
            }
            position = clamped;
        });
        // The vertices that asked for a segment get one here, on the calling
        // thread: they are few. It runs from where the vertex was evaluated
        // to a corner of its cell on the other side, both inside its clamp
        // box, so the search ends on the level set inside the box.
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t v = open[k];
            if (search[v] != Search::WantsSegment) continue;
            const double r = values[v] - iso_value;
            Vector3 corner;
            double corner_value = 0.0;
            if (far_corner(cells, frames, slots, vertices.cell_of[v], v, positions[v], r < 0.0, iso_value,
                           level_band, corner, corner_value) < 0 ||
                (corner_value < 0.0) == (r < 0.0)) {
                search[v] = Search::Done;  // nothing on the other side: stays
                continue;
            }
            if (segment_of.empty()) segment_of.assign(n, kNoSegment);
            segment_of[v] = static_cast<std::uint32_t>(segments.size());
            SegmentSearch seg{positions[v], corner, BracketSearch{}};
            seg.bracket.accelerate = true;
            seg.bracket.start(r, corner_value);
            segments.push_back(seg);
            rounds[v] = 0;
            search[v] = Search::Segment;
        }
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
            if (search[open[k]] != Search::Done) open[kept++] = open[k];
        }
        open.resize(kept);
    }
    if (normals == nullptr || has_gradients) return;
    // Forward differences around the last evaluated points.
    const std::vector<Vector3> gradients =
        forward_gradients(evaluator, n, [&](std::size_t v) { return evaluated[v]; }, values, fd_step);
    parallel_for_index(n, [&](std::size_t v) { (*normals)[v] = unit_or_zero(gradients[v]); });
}

}  // namespace voxtrel
