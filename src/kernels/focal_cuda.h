#pragma once

// The CUDA launch behind launch_focal_kernel.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_focal_kernel(const float* in, float* out, int in_width, int in_height,
                              int out_width, int out_height, int radius, int stat, int shape,
                              GpuStream stream);

} // namespace tarnvale
