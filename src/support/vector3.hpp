#pragma once

#include <cmath>

namespace voxtrel {

// A point, gradient or normal in world coordinates.
struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct BoundingBox {
    Vector3 bbox_min;
    Vector3 bbox_max;
};

// The operations below keep one order of evaluation (x, then y, then z,
// summed left to right): every caller gets bit-identical results.

inline Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

inline Vector3 operator/(const Vector3& v, double s) { return {v.x / s, v.y / s, v.z / s}; }

inline double dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double length(const Vector3& v) { return std::sqrt(dot(v, v)); }

// v divided by its length when that length exceeds tiny, else fallback
// (a NaN length also gives the fallback).
inline Vector3 normalised_or(const Vector3& v, double tiny, const Vector3& fallback) {
    const double len = length(v);
    return len > tiny ? v / len : fallback;
}

// The cosine of an angle in degrees: the threshold that the dot product of
// two unit normals is compared against.
inline double cos_threshold_of(double angle_deg) { return std::cos(angle_deg * 3.141592653589793 / 180.0); }

}  // namespace voxtrel
