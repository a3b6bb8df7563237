#pragma once

// Interpolation of a sampled volume: the values and exact gradients of the
// trilinear or the tricubic (Catmull-Rom) interpolant of a 3-D array, at a
// batch of points, on the worker pool.
//
// Sample (i, j, k) lies at origin + (i * spacing.x, j * spacing.y,
// k * spacing.z). Beyond the array the interpolant keeps the value at the
// nearest point of the array (its slope across the face is zero). The cubic
// extends the array by one ghost sample per face, extrapolated linearly
// (f[-1] = 2 f[0] - f[1]), so linear data stays exact up to the faces. A
// point with a NaN coordinate gets NaN.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/vector3.hpp"

namespace voxtrel {

template <class Sample>
struct SampledVolume {
    const Sample* data = nullptr;
    std::array<std::int64_t, 3> shape{};    // at least 2 along every axis
    std::array<std::int64_t, 3> strides{};  // in elements, any sign
    Vector3 origin;
    Vector3 spacing;                         // positive
};

enum class Interpolation { Linear, Cubic };

// values[i] and gradients[i] for points[i]; both outputs hold points.size().
template <class Sample>
void sample_volume(const SampledVolume<Sample>& volume, Interpolation interpolation,
                   std::span<const Vector3> points, double* values, Vector3* gradients);

}  // namespace voxtrel
