#include <cuda_runtime.h>

#include "kernels/temporal_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/temporal_cuda.h"
#include "kernels/temporal_geometry.h"

namespace tarnvale {

void cuda_launch_temporal_kernel(const float* const* scenes, float* out, unsigned long pixel_count,
                                 int scene_count, int op, int t0, int t1, const float* time_values,
                                 float trend_denominator, GpuStream stream) {
    const LaunchGeometry g = temporal_geometry(pixel_count);
    kernel_temporal<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                      stream>>>(scenes, out, pixel_count, scene_count, op, t0, t1, time_values,
                                trend_denominator);
    cuda_check_launch();
}

} // namespace tarnvale
