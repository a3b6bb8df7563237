/*
 * Lets an evaluator that only implements evaluate_batch serve callers that fill batches in place,
 * and builds count checks and central differences on top. A filled batch is unpacked into a
 * vector, evaluated, and its results are parked in a storage object that the returned samples
 * point into. estimate_gradients sends its whole stencil as one batch, so row order alone ties a
 * returned value to its point and axis.
 */
#include <string>

#include "eval/evaluator.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

namespace {

// Storage of a point batch made by the default new_point_batch.
struct PointRows final : BatchStorage {
    // PointBatch keeps a raw pointer into this array, so the array must live as long as the batch;
    // moving the owning storage leaves its address unchanged.
    std::unique_ptr<double[]> rows;
};

// Storage of results that came back as a BatchResult.
struct CopiedResult final : BatchStorage {
    // The samples point into these vectors, so they must not be resized once the samples exist.
    BatchResult result;
};

// Surplus values or rows pass, since callers index by point and never reach them; too few would
// mean reads past the end.
void check_counts(std::size_t points, std::size_t values, bool has_gradients, std::size_t gradient_rows) {
    if (values < points) {
        throw ValueError("the field returned " + std::to_string(values) + " values for a batch of " +
                         std::to_string(points) + " points");
    }
    if (has_gradients && gradient_rows < points) {
        throw ValueError("the field returned " + std::to_string(gradient_rows) +
                         " gradient rows for a batch of " + std::to_string(points) + " points");
    }
}

}  // namespace

PointBatch Evaluator::new_point_batch(std::size_t n) {
    auto storage = std::make_unique<PointRows>();
    storage->rows = std::make_unique_for_overwrite<double[]>(3 * n);
    // Taken before the return statement, where the move of storage could otherwise happen before
    // the pointer is read.
    double* rows = storage->rows.get();
    return PointBatch(rows, n, std::move(storage));
}

BatchSamples Evaluator::evaluate_point_batch(PointBatch batch) {
    const std::size_t n = batch.size();
    if (n == 0) return {};
    std::vector<Vector3> points(n);
    for (std::size_t i = 0; i < n; ++i) points[i] = batch.get(i);
    // Frees the rows before the field runs, as the points are already copied.
    batch = {};
    auto storage = std::make_unique<CopiedResult>();
    storage->result = evaluate_batch(points);
    // Refers to the heap object, which stays put when storage is moved into the samples below.
    const BatchResult& r = storage->result;
    const auto* values = reinterpret_cast<const char*>(r.values.data());
    const std::size_t value_count = r.values.size();
    const auto* gradients = reinterpret_cast<const char*>(r.gradients.data());
    const std::size_t rows = r.gradients.size();
    const bool has_gradients = r.has_gradients;
    BatchSamples samples(values, value_count, std::move(storage));
    if (has_gradients) {
        // Strides are in bytes: with 24-byte rows, the y of gradient 2 is read at 2 * 24 + 8 = 56.
        samples.set_gradients(gradients, rows, static_cast<std::ptrdiff_t>(sizeof(Vector3)),
                              static_cast<std::ptrdiff_t>(sizeof(double)));
    }
    return samples;
}

BatchResult evaluate_points(Evaluator& evaluator, const std::vector<Vector3>& points) {
    BatchResult result = evaluator.evaluate_batch(points);
    check_counts(points.size(), result.values.size(), result.has_gradients, result.gradients.size());
    return result;
}

BatchSamples evaluate_filled(Evaluator& evaluator, PointBatch batch) {
    const std::size_t n = batch.size();
    BatchSamples samples = evaluator.evaluate_point_batch(std::move(batch));
    check_counts(n, samples.value_count(), samples.has_gradients(), samples.gradient_rows());
    return samples;
}

std::vector<Vector3> estimate_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                        double h) {
    return estimate_gradients(evaluator, std::span<const Vector3>(points), h);
}

std::vector<Vector3> estimate_gradients(Evaluator& evaluator, std::span<const Vector3> points, double h,
                                        StencilWork work) {
    const std::size_t n = points.size();
    std::vector<Vector3> gradients;
    if (n == 0) return gradients;

    // Stencil of point i at 6i..6i+5: +x, -x, +y, -y, +z, -z; only one
    // component of each copy is moved. Written straight into the batch.
    PointBatch stencil = evaluator.new_point_batch(6 * n);
    auto for_each_point = [&](auto&& body) {
        if (work == StencilWork::Workers) {
            parallel_for_index(n, body);
        } else {
            for (std::size_t i = 0; i < n; ++i) body(i);
        }
    };
    // Item i writes rows 6i to 6i + 5 only, so workers never share a row.
    for_each_point([&](std::size_t i) {
        set_central_stencil(stencil, 6 * i, points[i], h);
    });
    // Only the values are used: gradients the field may return for the
    // stencil are ignored, so their row count is not checked either.
    const BatchSamples v = evaluator.evaluate_point_batch(std::move(stencil));
    if (v.value_count() < 6 * n) {
        throw ValueError("the field returned " + std::to_string(v.value_count()) + " values for a batch of " +
                         std::to_string(6 * n) + " points");
    }

    // The two samples lie 2h apart, hence 0.5 / h: with h = 0.25, w is 2, and values 1.5 and 1.0
    // give a slope of 1. h must not be zero.
    const double w = 0.5 / h;
    gradients.resize(n);
    for_each_point([&](std::size_t i) {
        gradients[i].x = (v.value(6 * i) - v.value(6 * i + 1)) * w;
        gradients[i].y = (v.value(6 * i + 2) - v.value(6 * i + 3)) * w;
        gradients[i].z = (v.value(6 * i + 4) - v.value(6 * i + 5)) * w;
    });
    return gradients;
}

}  // namespace voxtrel
