/*
 * Evaluates the interpolant and its gradient as a product of three one-axis stencils. For each
 * point, the world position becomes index units, axis_taps turns each axis into two or four
 * offsets with value and slope weights, and a nested sum over x, y and z applies them to the
 * samples. Points go through parallel_for_index and write just their own output slots.
 */
#include "volume/grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// The taps of one axis: indices (times the stride) and the weights of the
// value and of its derivative (per unit of distance).
struct AxisTaps {
    std::int64_t offset[4];
    double weight[4];
    double slope[4];
    int count;
};

// u is a position in index units and must not be NaN; size must be at least 2, or the cell index
// would go negative. Value and slope weights use the same fraction t, which makes the slopes the
// exact derivative of the weights.
AxisTaps axis_taps(double u, std::int64_t size, std::int64_t stride, double spacing, Interpolation kind) {
    AxisTaps taps{};
    const double last = static_cast<double>(size - 1);
    const bool inside = u >= 0.0 && u <= last;
    const double ua = std::clamp(u, 0.0, last);
    // The cap puts the last sample at the end of the last cell: with size 5 and u = 4, base is 3
    // and t is 1, so the linear taps are 3 and 4, not 4 and 5.
    const double base = std::min(std::floor(ua), static_cast<double>(size - 2));
    const double t = ua - base;
    const auto b = static_cast<std::int64_t>(base);
    if (kind == Interpolation::Linear) {
        taps.count = 2;
        taps.weight[0] = 1.0 - t;
        taps.weight[1] = t;
        taps.slope[0] = -1.0;
        taps.slope[1] = 1.0;
        for (int k = 0; k < 2; ++k) taps.offset[k] = (b + k) * stride;
    } else {
        taps.count = 4;
        const double t2 = t * t;
        const double t3 = t2 * t;
        double* w = taps.weight;
        double* d = taps.slope;
        w[0] = 0.5 * (-t3 + 2.0 * t2 - t);
        w[1] = 0.5 * (3.0 * t3 - 5.0 * t2 + 2.0);
        w[2] = 0.5 * (-3.0 * t3 + 4.0 * t2 + t);
        w[3] = 0.5 * (t3 - t2);
        d[0] = 0.5 * (-3.0 * t2 + 4.0 * t - 1.0);
        d[1] = 0.5 * (9.0 * t2 - 10.0 * t);
        d[2] = 0.5 * (-9.0 * t2 + 8.0 * t + 1.0);
        d[3] = 0.5 * (3.0 * t2 - 2.0 * t);
        // A ghost sample beyond a face is 2 f[near] - f[far]: its weight
        // moves onto the two samples it is made of.
        auto fold = [&](int ghost, int near, int far) {
            for (double* table : {w, d}) {
                const double moved = table[ghost];
                table[near] += 2.0 * moved;
                table[far] -= moved;
                table[ghost] = 0.0;
            }
        };
        // With size 2 both folds run, and neither touches the other's ghost. At t = 0.5 the
        // weights -0.0625, 0.5625, 0.5625, -0.0625 become 0, 0.4375, 0.625, -0.0625 after the
        // first fold and still sum to 1.
        if (b == 0) fold(0, 1, 2);
        if (b == size - 2) fold(3, 2, 1);
        // A folded ghost has zero weight but is still read, so its index is clamped to an existing
        // sample.
        for (int k = 0; k < 4; ++k) taps.offset[k] = std::clamp<std::int64_t>(b - 1 + k, 0, size - 1) * stride;
    }
    // Slopes were per index step until here. Outside the array u was clamped, so the value is
    // constant along this axis.
    for (int k = 0; k < taps.count; ++k) taps.slope[k] = inside ? taps.slope[k] / spacing : 0.0;
    return taps;
}

}  // namespace

template <class Sample>
void sample_volume(const SampledVolume<Sample>& volume, Interpolation interpolation,
                   std::span<const Vector3> points, double* values, Vector3* gradients) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    parallel_for_index(points.size(), [&](std::size_t i) {
        const Vector3& p = points[i];
        const double u[3] = {(p.x - volume.origin.x) / volume.spacing.x, (p.y - volume.origin.y) / volume.spacing.y,
                             (p.z - volume.origin.z) / volume.spacing.z};
        // A NaN would pass through the clamp in axis_taps and reach a conversion to integer, which
        // is undefined.
        if (std::isnan(u[0]) || std::isnan(u[1]) || std::isnan(u[2])) {
            values[i] = nan;
            gradients[i] = {nan, nan, nan};
            return;
        }
        const double spacing[3] = {volume.spacing.x, volume.spacing.y, volume.spacing.z};
        AxisTaps taps[3];
        for (int a = 0; a < 3; ++a) {
            taps[a] = axis_taps(u[a], volume.shape[a], volume.strides[a], spacing[a], interpolation);
        }
        const AxisTaps& tx = taps[0];
        const AxisTaps& ty = taps[1];
        const AxisTaps& tz = taps[2];
        double value = 0.0, gx = 0.0, gy = 0.0, gz = 0.0;
        for (int a = 0; a < tx.count; ++a) {
            double along_yz = 0.0, slope_y = 0.0, slope_z = 0.0;
            for (int b = 0; b < ty.count; ++b) {
                const Sample* row = volume.data + tx.offset[a] + ty.offset[b];
                double along_z = 0.0, row_slope_z = 0.0;
                for (int c = 0; c < tz.count; ++c) {
                    const double s = static_cast<double>(row[tz.offset[c]]);
                    along_z += s * tz.weight[c];
                    row_slope_z += s * tz.slope[c];
                }
                along_yz += along_z * ty.weight[b];
                slope_y += along_z * ty.slope[b];
                slope_z += row_slope_z * ty.weight[b];
            }
            // Each gradient component swaps the value weight for the slope weight on its own axis
            // and keeps the other two.
            value += along_yz * tx.weight[a];
            gx += along_yz * tx.slope[a];
            gy += slope_y * tx.weight[a];
            gz += slope_z * tx.weight[a];
        }
        values[i] = value;
        gradients[i] = {gx, gy, gz};
    });
}

#define VOXTREL_SAMPLE_VOLUME(T)                                                                       \
    template void sample_volume<T>(const SampledVolume<T>&, Interpolation, std::span<const Vector3>, \
                                   double*, Vector3*);
// The template body is visible just in this file, so a new sample type needs its own line here to
// link.
VOXTREL_SAMPLE_VOLUME(std::uint8_t)
VOXTREL_SAMPLE_VOLUME(std::int8_t)
VOXTREL_SAMPLE_VOLUME(std::uint16_t)
VOXTREL_SAMPLE_VOLUME(std::int16_t)
VOXTREL_SAMPLE_VOLUME(std::uint32_t)
VOXTREL_SAMPLE_VOLUME(std::int32_t)
VOXTREL_SAMPLE_VOLUME(std::uint64_t)
VOXTREL_SAMPLE_VOLUME(std::int64_t)
VOXTREL_SAMPLE_VOLUME(float)
VOXTREL_SAMPLE_VOLUME(double)
#undef VOXTREL_SAMPLE_VOLUME

}  // namespace voxtrel
