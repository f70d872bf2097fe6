/*
 * Defines the shared pool of pixelwise worker contexts, keyed by size.
 */
#include "engine/pixelwise_pool.h"

namespace tarnvale {

WorkerPool<PixelwiseKey> pixelwise_pool;

} // namespace tarnvale
