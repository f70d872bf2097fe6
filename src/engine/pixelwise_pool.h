#pragma once

#include <cstdint>

#include "engine/worker_pool.h"

namespace tarnvale {

// Sizes the pixelwise path's contexts are built for. Whether the execution clips is not part
// of it: span buffers are added to or dropped from the contexts as they stand, so chains with
// and without a clip share the band buffers.
struct PixelwiseKey {
    uint64_t band_bytes = 0;
    int32_t band_count = 0;
    int32_t worker_count = 0;
    int32_t strip_rows = 0;

    friend bool operator==(const PixelwiseKey& a, const PixelwiseKey& b) {
        return a.band_bytes == b.band_bytes && a.band_count == b.band_count &&
               a.worker_count == b.worker_count && a.strip_rows == b.strip_rows;
    }
};

extern WorkerPool<PixelwiseKey> pixelwise_pool;

} // namespace tarnvale
