#include "engine/unlocked.hpp"

#include <utility>

namespace voxtrel {

namespace {

// The inner storage of a batch, released with the lock held.
struct LockedStorage final : BatchStorage {
    LockedStorage(std::unique_ptr<BatchStorage> held, LockReleased* released)
        : inner(std::move(held)), lock(released) {}
    ~LockedStorage() override {
        LockTaken taken(lock);
        inner.reset();
    }
    std::unique_ptr<BatchStorage> inner;
    LockReleased* lock;
};

}  // namespace

BatchResult UnlockedEvaluator::evaluate_batch(const std::vector<Vector3>& points) {
    LockTaken taken(released_);
    return inner_.evaluate_batch(points);
}

PointBatch UnlockedEvaluator::new_point_batch(std::size_t n) {
    LockTaken taken(released_);
    PointBatch batch = inner_.new_point_batch(n);
    batch.give_storage(std::make_unique<LockedStorage>(batch.take_storage(), released_));
    return batch;
}

BatchSamples UnlockedEvaluator::evaluate_point_batch(PointBatch batch) {
    LockTaken taken(released_);
    // The inner evaluator gets its own storage back: it reads the array from it.
    std::unique_ptr<BatchStorage> storage = batch.take_storage();
    if (auto* locked = dynamic_cast<LockedStorage*>(storage.get())) {
        batch.give_storage(std::move(locked->inner));
    } else {
        batch.give_storage(std::move(storage));
    }
    BatchSamples samples = inner_.evaluate_point_batch(std::move(batch));
    samples.give_storage(std::make_unique<LockedStorage>(samples.take_storage(), released_));
    return samples;
}

}  // namespace voxtrel
