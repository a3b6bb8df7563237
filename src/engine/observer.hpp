#pragma once

// The engine's view of one call: every batch goes through an
// ObservedEvaluator, which counts calls and points, times the field and the
// stages, and reports progress to Python between batches.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binding/bridge.hpp"

namespace voxtrel {

// The peak resident memory of the process (VmHWM), or -1 where it cannot
// be read.
long long process_peak_bytes();

class ObservedEvaluator final : public Evaluator {
public:
    using Clock = std::chrono::steady_clock;

    // `progress` may be null (no reports); it is borrowed for the call.
    ObservedEvaluator(FieldEvaluator& field, PyObject* progress)
        : field_(field), progress_(progress), started_(Clock::now()), stage_started_(started_) {}

    BatchResult evaluate_batch(const std::vector<Vector3>& points) override;
    // A batch above the batch limit (when set) lives in memory of its own and
    // goes to the field in chunks of at most that many points; the results
    // are gathered into one list. The field's own temporaries then grow with
    // a chunk, not with the whole batch.
    PointBatch new_point_batch(std::size_t n) override;
    BatchSamples evaluate_point_batch(PointBatch batch) override;

    // The most points one call of the field gets from an in-place batch; 0:
    // no limit. `pipeline_cuts`: whether the pipeline is told the limit, to
    // cut its own batches by it (economical mode); otherwise (exact mode) the
    // pipeline's batches stay as they are and only go in chunks.
    void limit_batches(std::size_t points, bool pipeline_cuts) {
        batch_limit_ = points;
        pipeline_cuts_ = pipeline_cuts;
    }
    std::size_t batch_limit() const override { return pipeline_cuts_ ? batch_limit_ : 0; }
    bool forecasts_depth() const override { return true; }
    void begin_stage(const char* name) override;
    void expect_stage_points(std::size_t points) override { stage_expected_ = points; }

    // Closes the current stage; called once when the pipeline has finished.
    void finish();

    // Whether each stage records the peak resident memory at its end.
    void track_peak_memory(bool on) { track_peak_ = on; }

    std::uint64_t calls() const { return calls_; }
    std::uint64_t points() const { return points_; }
    double field_seconds() const { return field_seconds_; }
    double seconds() const { return elapsed(started_); }
    // Per stage in the order the stages first ran: wall time, and the points
    // sent to the field.
    struct Stage {
        std::string name;
        double seconds = 0.0;
        std::uint64_t points = 0;
        long long peak_bytes = -1;  // the process's peak resident memory when the stage ended
    };
    const std::vector<Stage>& stages() const { return stages_; }

private:
    static double elapsed(Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    }
    template <class Call>
    auto timed(std::size_t n, Call&& call);
    BatchSamples evaluate_in_chunks(PointBatch batch);
    void report();

    FieldEvaluator& field_;
    PyObject* progress_;
    Clock::time_point started_;
    Clock::time_point stage_started_;
    std::string stage_ = "octree";
    std::vector<Stage> stages_;
    std::uint64_t stage_points_ = 0;
    std::uint64_t stage_expected_ = 0;  // 0: not known
    bool track_peak_ = false;
    std::size_t batch_limit_ = 0;
    bool pipeline_cuts_ = true;
    std::uint64_t calls_ = 0;
    std::uint64_t points_ = 0;
    double field_seconds_ = 0.0;
};

}  // namespace voxtrel
