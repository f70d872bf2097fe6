/*
 * Declares the device launch that launch_warp_kernel forwards to under the CUDA backend, once it
 * has already returned on an empty target.
 */
#pragma once

// The CUDA launch behind launch_warp_kernel.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_warp_kernel(const float* grid_x, const float* grid_y, const GpuTexture* textures,
                             float* out, int src_width, int src_height, int dst_width,
                             int dst_height, int band_count, float nodata,
                             unsigned long plane_stride, GpuStream stream);

} // namespace tarnvale
