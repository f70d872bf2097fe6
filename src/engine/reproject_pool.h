/*
 * Declares the key for pooled reprojection contexts and the shared pool itself. Two keys are equal
 * only when all eight fields match.
 */
#pragma once

#include <cstdint>

#include "engine/worker_pool.h"

namespace tarnvale {

// Sizes the reprojection path's contexts are built for.
struct ReprojectKey {
    uint64_t band_bytes = 0;
    int32_t band_count = 0;
    int32_t worker_count = 0;
    // Unlike the pixelwise key, this key includes the clip flag. A context's span buffers depend
    // on it.
    bool clip = false;
    int32_t window_width = 0;
    int32_t window_height = 0;
    uint64_t strip_pixels = 0;
    int32_t resampling = 0;

    friend bool operator==(const ReprojectKey& a, const ReprojectKey& b) {
        return a.band_bytes == b.band_bytes && a.band_count == b.band_count &&
               a.worker_count == b.worker_count && a.clip == b.clip &&
               a.window_width == b.window_width && a.window_height == b.window_height &&
               a.strip_pixels == b.strip_pixels && a.resampling == b.resampling;
    }
};

extern WorkerPool<ReprojectKey> reproject_pool;

} // namespace tarnvale
