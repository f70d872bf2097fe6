#pragma once

// The CUDA launches behind launch_glcm_kernel and launch_glcm_avg_divide; the launchers have
// checked the level count and turned the value range into its scale.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_glcm_kernel(const float* in, float* out, int in_width, int in_height,
                             int out_width, int out_height, int window, int levels, float val_min,
                             float inv_range, int dx, int dy, int plane_stride, bool log_scale,
                             GpuStream stream);
void cuda_launch_glcm_avg_divide(float* data, int plane_pixels, int plane_count, float factor,
                                 GpuStream stream);

} // namespace tarnvale
