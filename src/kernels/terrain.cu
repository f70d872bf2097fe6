// CUDA launcher of the terrain kernel.

#include <cuda_runtime.h>

#include "kernels/terrain_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/terrain_cuda.h"

namespace tarnvale {

// A refused launch raises at once; errors while a kernel runs surface at the stream's next
// synchronisation.
void cuda_launch_terrain_kernel(const float* in, float* out, int in_width, int in_height,
                                int out_width, int out_height, unsigned int metric_mask,
                                float cell_size_x, float cell_size_y, float sun_azimuth,
                                float sun_altitude, bool zevenbergen, int unit,
                                unsigned long plane_stride, GpuStream stream) {
    const LaunchGeometry g = terrain_geometry(out_width, out_height);
    kernel_terrain<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                     stream>>>(in, out, in_width, in_height, out_width, out_height, metric_mask,
                               cell_size_x, cell_size_y, sun_azimuth, sun_altitude, zevenbergen,
                               unit, plane_stride);
    cuda_check_launch();
}

} // namespace tarnvale
