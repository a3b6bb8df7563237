#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "support/parallel.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// What one batch of the field returned, copied out of the Python objects.
// The counts are whatever the field returned; evaluate_points checks them.
struct BatchResult {
    std::vector<double> values;
    std::vector<Vector3> gradients;
    bool has_gradients = false;
};

// Whatever keeps the memory of a point batch or of a batch's results alive
// (vectors, or the Python objects themselves). Released on the calling
// thread only.
struct BatchStorage {
    virtual ~BatchStorage() = default;
};

// Room for the points of one batch, row i holding x, y, z of point i. The
// evaluator hands it out empty and takes it back to evaluate it; in between,
// the caller fills every row in place, from any thread (each row written by
// one item only), so the points go straight to where the field reads them.
class PointBatch {
public:
    PointBatch() = default;
    PointBatch(double* rows, std::size_t size, std::unique_ptr<BatchStorage> storage)
        : rows_(rows), size_(size), storage_(std::move(storage)) {}

    std::size_t size() const { return size_; }
    void set(std::size_t i, const Vector3& p) const {
        double* row = rows_ + 3 * i;
        row[0] = p.x;
        row[1] = p.y;
        row[2] = p.z;
    }
    Vector3 get(std::size_t i) const {
        const double* row = rows_ + 3 * i;
        return {row[0], row[1], row[2]};
    }
    BatchStorage* storage() const { return storage_.get(); }
    double* rows() const { return rows_; }
    // Hands over what keeps the rows alive (to be wrapped and given back).
    std::unique_ptr<BatchStorage> take_storage() { return std::move(storage_); }
    void give_storage(std::unique_ptr<BatchStorage> storage) { storage_ = std::move(storage); }

private:
    double* rows_ = nullptr;
    std::size_t size_ = 0;
    std::unique_ptr<BatchStorage> storage_;
};

// What one batch returned, read where it lies: the values as a packed
// vector of doubles, the gradients through their row and column strides (in
// bytes, any sign). Nothing is copied: any thread may read it while the
// calling thread keeps it, but only until the field is called again, since
// the field may reuse the arrays it returned. Elements are read with memcpy,
// since nothing promises that the field's arrays are aligned.
class BatchSamples {
public:
    BatchSamples() = default;
    BatchSamples(const char* values, std::size_t value_count, std::unique_ptr<BatchStorage> storage)
        : values_(values), value_count_(value_count), storage_(std::move(storage)) {}
    void set_gradients(const char* base, std::size_t rows, std::ptrdiff_t row_stride,
                       std::ptrdiff_t column_stride) {
        gradients_ = base;
        gradient_rows_ = rows;
        row_stride_ = row_stride;
        column_stride_ = column_stride;
        has_gradients_ = true;
    }

    // Hands over what keeps the results alive (to be wrapped and given back).
    std::unique_ptr<BatchStorage> take_storage() { return std::move(storage_); }
    void give_storage(std::unique_ptr<BatchStorage> storage) { storage_ = std::move(storage); }

    std::size_t value_count() const { return value_count_; }
    bool has_gradients() const { return has_gradients_; }
    std::size_t gradient_rows() const { return gradient_rows_; }

    double value(std::size_t i) const {
        double v;
        std::memcpy(&v, values_ + i * sizeof(double), sizeof(double));
        return v;
    }
    Vector3 gradient(std::size_t i) const {
        const char* row = gradients_ + static_cast<std::ptrdiff_t>(i) * row_stride_;
        Vector3 g;
        std::memcpy(&g.x, row, sizeof(double));
        std::memcpy(&g.y, row + column_stride_, sizeof(double));
        std::memcpy(&g.z, row + 2 * column_stride_, sizeof(double));
        return g;
    }

private:
    const char* values_ = nullptr;
    std::size_t value_count_ = 0;
    const char* gradients_ = nullptr;
    std::size_t gradient_rows_ = 0;
    std::ptrdiff_t row_stride_ = 0;
    std::ptrdiff_t column_stride_ = 0;
    bool has_gradients_ = false;
    std::unique_ptr<BatchStorage> storage_;
};

// How many points the field is asked for. Exact: the fixed batches of
// `_voxtrel.extract_mesh`. Economical: the octree refines only where the
// surface can be and takes no finite differences (its tests read differences
// of the corner values instead), every sign-changing edge is searched once
// with a root finder that stops when converged, vertices are projected until
// they stop moving, and normals come from points already evaluated.
enum class Evaluation { Exact, Economical };

// The field as the native core sees it: points in, values and optional
// gradients out. The Python bridge is the only real implementation; tests of
// the core supply their own. Throws PythonError when the field fails.
//
// Two ways to evaluate: evaluate_batch on a list of points, returning
// copies; or new_point_batch, filled in place by the caller, then
// evaluate_point_batch, whose results are read in place. Both make exactly
// one call of the field with the same points. The defaults of the second way
// go through evaluate_batch, so an evaluator need only supply that.
class Evaluator {
public:
    virtual ~Evaluator() = default;
    virtual BatchResult evaluate_batch(const std::vector<Vector3>& points) = 0;

    // Room for n points; its rows are not initialised.
    virtual PointBatch new_point_batch(std::size_t n);
    // One call of the field on the filled batch (none when it is empty).
    // Throws PythonError when the field fails.
    virtual BatchSamples evaluate_point_batch(PointBatch batch);

    // The most points the pipeline should put into one batch where its
    // batches are its own to cut (economical mode); 0: no limit, every batch
    // as the pipeline makes it.
    virtual std::size_t batch_limit() const { return 0; }

    // Whether a uniform construction should refuse a max_depth that its
    // levels so far forecast not to fit (octree/forecast.hpp), before the
    // deep levels are built. The package's calls do; `_voxtrel` keeps its
    // per-step checks and their messages.
    virtual bool forecasts_depth() const { return false; }

    // The pipeline says which stage runs from here on (a short static name).
    // Observers use it for timing and progress; it never changes a batch.
    virtual void begin_stage(const char* /*name*/) {}

    // The pipeline says how many points the current stage will send at
    // least, where it knows (one per edge to search, one per vertex to
    // project), for progress reports. It never changes a batch.
    virtual void expect_stage_points(std::size_t /*points*/) {}
};

// One batch whose results the caller will index by point: raises ValueError
// when the field returned fewer values, or fewer gradient rows, than points.
BatchResult evaluate_points(Evaluator& evaluator, const std::vector<Vector3>& points);

// The same count check for a batch evaluated in place.
BatchSamples evaluate_filled(Evaluator& evaluator, PointBatch batch);

// The six central-difference points of p with step h, written into rows
// row .. row + 5 of a batch: +x, -x, +y, -y, +z, -z.
inline void set_central_stencil(const PointBatch& batch, std::size_t row, const Vector3& p, double h) {
    batch.set(row, {p.x + h, p.y, p.z});
    batch.set(row + 1, {p.x - h, p.y, p.z});
    batch.set(row + 2, {p.x, p.y + h, p.z});
    batch.set(row + 3, {p.x, p.y - h, p.z});
    batch.set(row + 4, {p.x, p.y, p.z + h});
    batch.set(row + 5, {p.x, p.y, p.z - h});
}

// Forward differences for n points whose values are known: point_of(i) gives
// point i and values[i] its value; the 3n stencil points (x, y, z steps of
// h) go to the field in one batch, written by the worker pool.
template <class PointOf>
std::vector<Vector3> forward_gradients(Evaluator& evaluator, std::size_t n, PointOf&& point_of,
                                       std::span<const double> values, double h);

// Central differences for every point, all 6N stencil points in one batch.
std::vector<Vector3> estimate_gradients(Evaluator& evaluator, const std::vector<Vector3>& points,
                                        double h);
// Who writes the stencil rows and computes the differences: the calling
// thread (construction and balancing, whose batches are small next to the
// field's own work), or the worker pool as per-point parallel loops
// (extraction). The field is called on the calling thread either way, and
// the results are the same.
enum class StencilWork { CallingThread, Workers };
std::vector<Vector3> estimate_gradients(Evaluator& evaluator, std::span<const Vector3> points, double h,
                                        StencilWork work = StencilWork::CallingThread);

template <class PointOf>
std::vector<Vector3> forward_gradients(Evaluator& evaluator, std::size_t n, PointOf&& point_of,
                                       std::span<const double> values, double h) {
    std::vector<Vector3> gradients(n);
    if (n == 0) return gradients;
    PointBatch stencil = evaluator.new_point_batch(3 * n);
    parallel_for_index(n, [&](std::size_t i) {
        const Vector3 p = point_of(i);
        stencil.set(3 * i, {p.x + h, p.y, p.z});
        stencil.set(3 * i + 1, {p.x, p.y + h, p.z});
        stencil.set(3 * i + 2, {p.x, p.y, p.z + h});
    });
    const BatchSamples samples = evaluate_filled(evaluator, std::move(stencil));
    parallel_for_index(n, [&](std::size_t i) {
        const double f = values[i];
        gradients[i] = {(samples.value(3 * i) - f) / h, (samples.value(3 * i + 1) - f) / h,
                        (samples.value(3 * i + 2) - f) / h};
    });
    return gradients;
}

}  // namespace voxtrel
