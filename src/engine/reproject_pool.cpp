/*
 * Defines the shared pool of reprojection worker contexts, keyed by size.
 */
#include "engine/reproject_pool.h"

namespace tarnvale {

WorkerPool<ReprojectKey> reproject_pool;

} // namespace tarnvale
