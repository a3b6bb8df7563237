/*
 * Wraps a field so that batches sent through it are timed, counted and reported to an optional
 * Python callable. Batches above the limit are split: the points sit in memory owned here, go to
 * the field chunk by chunk, and the samples are gathered back into one result. Counters for the
 * whole call run beside per-stage ones, which begin_stage moves into the stage list and resets, so
 * finish must run last for the final stage to be recorded.
 */
#include "engine/observer.hpp"

#include <algorithm>
#include <fstream>
#include <memory>

#include "support/buffers.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace voxtrel {

// Runs one field call and updates the counters only once it has returned, so a call that throws is
// not counted. The report comes after the update and may itself throw, in which case the finished
// result is dropped.
template <class Call>
auto ObservedEvaluator::timed(std::size_t n, Call&& call) {
    // An empty batch never reaches the field.
    if (n == 0) return call();
    const Clock::time_point start = Clock::now();
    auto result = call();
    field_seconds_ += elapsed(start);
    ++calls_;
    points_ += n;
    stage_points_ += n;
    report();
    return result;
}

BatchResult ObservedEvaluator::evaluate_batch(const std::vector<Vector3>& points) {
    return timed(points.size(), [&] { return field_.evaluate_batch(points); });
}

namespace {

// The rows of a batch above the limit, and later its gathered results.
struct OwnedRows final : BatchStorage {
    UninitialisedVector<double> rows;
};
struct GatheredSamples final : BatchStorage {
    UninitialisedVector<double> values;
    UninitialisedVector<Vector3> gradients;
};

}  // namespace

PointBatch ObservedEvaluator::new_point_batch(std::size_t n) {
    if (batch_limit_ == 0 || n <= batch_limit_) return field_.new_point_batch(n);
    // Three doubles per point. The row pointer is taken before the storage moves into the batch;
    // moving the unique_ptr leaves the heap data where it is.
    auto storage = std::make_unique<OwnedRows>();
    storage->rows.resize(3 * n);
    double* rows = storage->rows.data();
    return PointBatch(rows, n, std::move(storage));
}

BatchSamples ObservedEvaluator::evaluate_point_batch(PointBatch batch) {
    // Read before the batch is moved from, since both paths below give it away.
    const std::size_t n = batch.size();
    if (batch_limit_ != 0 && n > batch_limit_) return evaluate_in_chunks(std::move(batch));
    return timed(n, [&] { return field_.evaluate_point_batch(std::move(batch)); });
}

BatchSamples ObservedEvaluator::evaluate_in_chunks(PointBatch batch) {
    const std::size_t n = batch.size();
    auto gathered = std::make_unique<GatheredSamples>();
    gathered->values.resize(n);
    bool has_gradients = false;
    // With a limit of 1000 and 2500 points the chunks start at 0, 1000 and 2000 and hold 1000,
    // 1000 and 500 points; each counts as one call and is reported separately.
    for (std::size_t start = 0; start < n; start += batch_limit_) {
        const std::size_t count = std::min(batch_limit_, n - start);
        PointBatch chunk = field_.new_point_batch(count);
        parallel_for_index(count, [&](std::size_t i) { chunk.set(i, batch.get(start + i)); });
        // Checked per chunk: a short result names the chunk's own size.
        const BatchSamples samples = timed(count, [&] { return evaluate_filled(field_, std::move(chunk)); });
        // The first chunk settles whether gradients exist, and the array is sized only then; later
        // chunks must agree, or part of it would stay uninitialised.
        if (start == 0) {
            has_gradients = samples.has_gradients();
            if (has_gradients) gathered->gradients.resize(n);
        } else if (samples.has_gradients() != has_gradients) {
            throw ValueError("the field returned gradients for some batches and none for others");
        }
        parallel_for_index(count, [&](std::size_t i) {
            gathered->values[start + i] = samples.value(i);
            if (has_gradients) gathered->gradients[start + i] = samples.gradient(i);
        });
    }
    // Both pointers are taken before ownership of the arrays passes to the result.
    const char* values = reinterpret_cast<const char*>(gathered->values.data());
    const char* gradients = reinterpret_cast<const char*>(gathered->gradients.data());
    BatchSamples out(values, n, std::move(gathered));
    if (has_gradients) {
        out.set_gradients(gradients, n, static_cast<std::ptrdiff_t>(sizeof(Vector3)),
                          static_cast<std::ptrdiff_t>(sizeof(double)));
    }
    return out;
}

long long process_peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The figure is in kB: "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152 bytes. Where the file
        // cannot be opened the loop never runs and -1 is returned.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// Closes the running stage and opens the named one. A stage entered again adds to its earlier time
// and points, while its peak is overwritten.
void ObservedEvaluator::begin_stage(const char* name) {
    const long long peak = track_peak_ ? process_peak_bytes() : -1;
    const Clock::time_point now = Clock::now();
    const double spent = std::chrono::duration<double>(now - stage_started_).count();
    bool found = false;
    for (Stage& stage : stages_) {
        if (stage.name == stage_) {
            stage.seconds += spent;
            stage.points += stage_points_;
            stage.peak_bytes = peak;
            found = true;
        }
    }
    if (!found) stages_.push_back({stage_, spent, stage_points_, peak});
    stage_points_ = 0;
    // An expected count therefore has to be set after the stage begins.
    stage_expected_ = 0;
    stage_ = name;
    stage_started_ = now;
}

void ObservedEvaluator::finish() { begin_stage("done"); }

void ObservedEvaluator::report() {
    if (progress_ == nullptr) return;
    // The callable decides whether to go on: a raised exception (the
    // package raises Cancelled for a False answer) ends the call here.
    // Also the stage's own points and the least it will send (None when
    // not known).
    PyRef expected(stage_expected_ != 0 ? PyLong_FromUnsignedLongLong(stage_expected_) : Py_NewRef(Py_None));
    if (!expected) throw_python_error();
    (void)checked(PyObject_CallFunction(progress_, "sKKdKO", stage_.c_str(), static_cast<unsigned long long>(calls_),
                                        static_cast<unsigned long long>(points_), seconds(),
                                        static_cast<unsigned long long>(stage_points_), expected.get()));
}

}  // namespace voxtrel
