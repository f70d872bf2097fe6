// CUDA launches of the texture kernels.

#include <cuda_runtime.h>

#include "kernels/glcm_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/glcm_cuda.h"

namespace tarnvale {

// A refused launch raises at once; errors while a kernel runs surface at the stream's next
// synchronisation.
void cuda_launch_glcm_kernel(const float* in, float* out, int in_width, int in_height,
                             int out_width, int out_height, int window, int levels, float val_min,
                             float inv_range, int dx, int dy, int plane_stride, bool log_scale,
                             GpuStream stream) {
    const LaunchGeometry g = glcm_geometry(out_width, out_height, levels);
    kernel_glcm<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes, stream>>>(
        in, out, in_width, in_height, out_width, out_height, window, levels, val_min, inv_range, dx,
        dy, plane_stride, log_scale);
    cuda_check_launch();
}

void cuda_launch_glcm_avg_divide(float* data, int plane_pixels, int plane_count, float factor,
                                 GpuStream stream) {
    const LaunchGeometry g = glcm_divide_geometry(plane_pixels);
    kernel_glcm_avg_divide<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                             stream>>>(data, plane_pixels, plane_count, factor);
    cuda_check_launch();
}

} // namespace tarnvale
