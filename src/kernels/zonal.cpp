// Launcher of the zonal reduction, and its host-backend loop.

#include "kernels/zonal.h"

#include <algorithm>
#include <vector>

#include <omp.h>

#include "kernels/host_parallel.h"
#include "kernels/zonal_cuda.h"
#include "kernels/zonal_element.h"
#include "kernels/zonal_geometry.h"

namespace tarnvale {
namespace {

bool on_cuda() {
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

struct ZonalAccumulators {
    int* count;
    float* sum;
    float* sum_sq;
    float* min;
    float* max;
};

// Folds one piece's totals into the accumulators, by the same rules as the device's atomics.
void merge_partial(const ZonalAccumulators& a, int zone, const ZonalPartial& partial) {
    a.count[zone] += partial.count;
    a.sum[zone] += partial.sum;
    a.sum_sq[zone] += partial.sum_sq;
    if (zonal_replaces_min(partial.min, a.min[zone])) a.min[zone] = partial.min;
    if (zonal_replaces_max(partial.max, a.max[zone])) a.max[zone] = partial.max;
}

// Each piece of consecutive pixels sums into its own per-zone partials, which are then merged
// in piece order: no two threads write one zone, and the result does not depend on
// scheduling.
void host_zonal_reduction(const float* values, const unsigned short* zones,
                          unsigned long pixel_count, const ZonalAccumulators& a, int max_zone) {
    const uint64_t zone_slots = static_cast<uint64_t>(static_cast<unsigned short>(max_zone)) + 1;
    const uint64_t chunks = (pixel_count + host_items_per_chunk - 1) / host_items_per_chunk;
    const uint64_t pieces =
        std::min<uint64_t>(chunks, static_cast<uint64_t>(std::max(omp_get_max_threads(), 1)));
    const uint64_t per_piece = (pixel_count + pieces - 1) / pieces;
    std::vector<ZonalPartial> partials(pieces * zone_slots,
                                       ZonalPartial{0, 0.0f, 0.0f, 0.0f, 0.0f});
    host_parallel_for(
        pieces,
        [&](uint64_t piece) {
            ZonalPartial* own = partials.data() + piece * zone_slots;
            const uint64_t end = std::min<uint64_t>(pixel_count, (piece + 1) * per_piece);
            for (uint64_t p = piece * per_piece; p < end; ++p) {
                const unsigned short zone = zones[p];
                if (!zone_is_counted(zone, max_zone)) continue;
                ZonalPartial& partial = own[zone];
                if (partial.count == 0) {
                    partial = zonal_first(values[p]);
                } else {
                    zonal_add(partial, values[p]);
                }
            }
        },
        1);
    const ScopedFlushToZero flush;
    for (uint64_t piece = 0; piece < pieces; ++piece) {
        const ZonalPartial* own = partials.data() + piece * zone_slots;
        for (uint64_t zone = 1; zone < zone_slots; ++zone) {
            if (own[zone].count > 0) merge_partial(a, static_cast<int>(zone), own[zone]);
        }
    }
}

} // namespace

void launch_zonal_reduction(const float* values, const unsigned short* zones,
                            unsigned long pixel_count, int* count, float* sum, float* sum_sq,
                            float* min, float* max, int max_zone, GpuStream stream) {
    // An empty grid is a refused launch on the device; with no pixel there is nothing to add.
    if (pixel_count == 0) return;
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_zonal_reduction(values, zones, pixel_count, count, sum, sum_sq, min, max,
                                        max_zone, stream);
            return;
        }
    }
    host_check_launch(zonal_geometry(pixel_count));
    host_zonal_reduction(values, zones, pixel_count,
                         ZonalAccumulators{count, sum, sum_sq, min, max}, max_zone);
}

} // namespace tarnvale
