/*
 * Fills already claimed corner samples by running the field over their points in one batch and
 * writing result k to cache index first + k. If the field returns no gradients and the cache wants
 * them estimated, a second finite-difference pass supplies them.
 */
#include "octree/sampling.hpp"

#include <span>
#include <utility>

#include "support/parallel.hpp"

namespace voxtrel {

void evaluate_into_cache(Evaluator& evaluator, CornerCache& cache, std::span<const Vector3> points,
                         std::uint32_t first, double fd_step, std::uint64_t& counter) {
    const std::size_t n = points.size();
    if (n == 0) return;
    PointBatch batch = evaluator.new_point_batch(n);
    parallel_for_index(n, [&](std::size_t k) { batch.set(k, points[k]); });
    // Declared outside the block because the choice below is made after the batch results have
    // gone out of scope.
    bool has_gradients = false;
    {
        // The results are read before the field is called again.
        const BatchSamples samples = evaluate_filled(evaluator, std::move(batch));
        counter += n;
        has_gradients = samples.has_gradients();
        if (has_gradients) cache.field_gradients = true;
        if (has_gradients) {
            parallel_for_index(n, [&](std::size_t k) {
                cache.set(first + static_cast<std::uint32_t>(k), CornerSample{samples.value(k), samples.gradient(k), true});
            });
        } else {
            parallel_for_index(n, [&](std::size_t k) { cache.set_value(first + static_cast<std::uint32_t>(k), samples.value(k)); });
        }
    }
    if (has_gradients || !cache.estimate_missing_gradients) return;
    const std::vector<Vector3> gradients = estimate_gradients(evaluator, points, fd_step);
    // Six more evaluations per point: 100 points without field gradients add 100 + 600 = 700.
    counter += 6 * n;
    parallel_for_index(n, [&](std::size_t k) { cache.set_gradient(first + static_cast<std::uint32_t>(k), gradients[k]); });
}

// Other code must not claim samples between the first add and this call, or front() + k would no
// longer match samples[k].
void evaluate_pending_corners(Evaluator& evaluator, const Octree& octree, CornerCache& cache,
                              const PendingCorners& pending, std::uint64_t& counter) {
    // Also keeps front() from being called on an empty vector.
    if (pending.samples.empty()) return;
    // Claims take the next free indices, one after another.
    evaluate_into_cache(evaluator, cache, pending.points, pending.samples.front(), 0.01 * lattice_step(octree),
                        counter);
}

}  // namespace voxtrel
