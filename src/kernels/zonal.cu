// CUDA launch of the zonal reduction.

#include <cuda_runtime.h>

#include "kernels/zonal_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/zonal_cuda.h"

namespace tarnvale {

// A refused launch raises at once; errors while the kernel runs surface at the stream's next
// synchronisation.
void cuda_launch_zonal_reduction(const float* values, const unsigned short* zones,
                                 unsigned long pixel_count, int* count, float* sum, float* sum_sq,
                                 float* min, float* max, int max_zone, GpuStream stream) {
    const LaunchGeometry g = zonal_geometry(pixel_count);
    kernel_zonal_reduction<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                             stream>>>(values, zones, pixel_count, count, sum, sum_sq, min, max,
                                       max_zone);
    cuda_check_launch();
}

} // namespace tarnvale
