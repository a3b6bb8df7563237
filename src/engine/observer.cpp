#include "engine/observer.hpp"

#include <fstream>

namespace voxtrel {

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

BatchSamples ObservedEvaluator::evaluate_point_batch(PointBatch batch) {
    const std::size_t n = batch.size();
    return timed(n, [&] { return field_.evaluate_point_batch(std::move(batch)); });
}

long long process_peak_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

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
    stage_ = name;
    stage_started_ = now;
}

void ObservedEvaluator::finish() { begin_stage("done"); }

void ObservedEvaluator::report() {
    if (progress_ == nullptr) return;
    // The callable decides whether to go on: a raised exception (the
    // package raises Cancelled for a False answer) ends the call here.
    (void)checked(PyObject_CallFunction(progress_, "sKKd", stage_.c_str(),
                                                 static_cast<unsigned long long>(calls_),
                                                 static_cast<unsigned long long>(points_), seconds()));
}

}  // namespace voxtrel
