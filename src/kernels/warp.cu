// Device side of the warp kernel.

#include <cuda_runtime.h>

#include "kernels/warp_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/warp_cuda.h"
#include "kernels/warp_geometry.h"

namespace tarnvale {

void cuda_launch_warp_kernel(const float* grid_x, const float* grid_y, const GpuTexture* textures,
                             float* out, int src_width, int src_height, int dst_width,
                             int dst_height, int band_count, float nodata,
                             unsigned long plane_stride, GpuStream stream) {
    const LaunchGeometry g = warp_geometry(dst_width, dst_height);
    kernel_warp<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes, stream>>>(
        grid_x, grid_y, textures, out, src_width, src_height, dst_width, dst_height, band_count,
        nodata, plane_stride);
    cuda_check_launch();
}

} // namespace tarnvale
