/*
 * Frees every pooled context's GPU resources, then empties the vector.
 */
#include "engine/worker_pool.h"

namespace tarnvale {

void release_contexts(std::vector<GpuWorkerContext>& contexts) noexcept {
    for (GpuWorkerContext& context : contexts) context.release();
    contexts.clear();
}

} // namespace tarnvale
