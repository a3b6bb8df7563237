#pragma once

// Running the engine's native stages without the interpreter lock: other
// Python threads (a Dask worker's, a user's progress bar) run meanwhile.
// Every touch of a Python object in those stages goes through an
// UnlockedEvaluator, which takes the lock back for it: the field's calls and
// the progress reports inside them, and the release of the NumPy arrays that
// keep a batch's points and results alive.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "eval/evaluator.hpp"

namespace voxtrel {

// The lock released for a scope, on the thread that held it; taken back when
// the scope ends (also when an exception leaves it). Not nested.
class LockReleased {
public:
    LockReleased() : saved_(PyEval_SaveThread()) {}
    ~LockReleased() { relock(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

    // Whether the lock is released now.
    bool released() const { return saved_ != nullptr; }
    void relock() {
        if (saved_ != nullptr) PyEval_RestoreThread(saved_);
        saved_ = nullptr;
    }
    void release() {
        if (saved_ == nullptr) saved_ = PyEval_SaveThread();
    }

private:
    PyThreadState* saved_;
};

// Holds the lock for a scope when `released` had let it go, and lets it go
// again at the end (also when an exception leaves the scope: the caller's
// state is the one it had).
class LockTaken {
public:
    explicit LockTaken(LockReleased* released) : released_(released != nullptr && released->released() ? released : nullptr) {
        if (released_ != nullptr) released_->relock();
    }
    ~LockTaken() {
        if (released_ != nullptr) released_->release();
    }
    LockTaken(const LockTaken&) = delete;
    LockTaken& operator=(const LockTaken&) = delete;

private:
    LockReleased* released_;
};

// Passes every call to `inner` (which touches Python) with the lock held
// (each of Evaluator's virtual functions is passed on),
// and wraps what keeps the batches alive so that they are released with
// the lock held too. Without a LockReleased in effect (`lock()` null) it
// only passes the calls on.
class UnlockedEvaluator final : public Evaluator {
public:
    explicit UnlockedEvaluator(Evaluator& inner) : inner_(inner) {}

    void set_lock(LockReleased* released) { released_ = released; }

    BatchResult evaluate_batch(const std::vector<Vector3>& points) override;
    PointBatch new_point_batch(std::size_t n) override;
    BatchSamples evaluate_point_batch(PointBatch batch) override;
    std::size_t batch_limit() const override { return inner_.batch_limit(); }
    bool forecasts_depth() const override { return inner_.forecasts_depth(); }
    void begin_stage(const char* name) override { inner_.begin_stage(name); }
    void expect_stage_points(std::size_t points) override { inner_.expect_stage_points(points); }

private:
    Evaluator& inner_;
    LockReleased* released_ = nullptr;
};

}  // namespace voxtrel
