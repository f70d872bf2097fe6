// Launcher of the temporal kernel, and its host-backend loop.

#include "kernels/temporal.h"

#include "kernels/host_parallel.h"
#include "kernels/temporal_cuda.h"
#include "kernels/temporal_element.h"
#include "kernels/temporal_geometry.h"

namespace tarnvale {

void launch_temporal_kernel(const float* const* scenes, float* out, unsigned long pixel_count,
                            int scene_count, int op, int t0, int t1, const float* time_values,
                            float trend_denominator, GpuStream stream) {
    // An empty grid is a refused launch on the device; with no pixel there is nothing to do.
    if (pixel_count == 0) return;
    if constexpr (TARNVALE_WITH_CUDA) {
        if (gpu_backend() == GpuBackendKind::cuda) {
            cuda_launch_temporal_kernel(scenes, out, pixel_count, scene_count, op, t0, t1,
                                        time_values, trend_denominator, stream);
            return;
        }
    }
    host_check_launch(temporal_geometry(pixel_count));
    host_parallel_for(pixel_count, [&](uint64_t i) {
        temporal_element(scenes, out, i, scene_count, op, t0, t1, time_values, trend_denominator);
    });
}

} // namespace tarnvale
