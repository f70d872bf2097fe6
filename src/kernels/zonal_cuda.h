/*
 * Declares the CUDA entry behind launch_zonal_reduction; it takes the same arguments and, like
 * that launcher, enqueues on the given stream.
 */
#pragma once

// The CUDA launch behind launch_zonal_reduction.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_zonal_reduction(const float* values, const unsigned short* zones,
                                 unsigned long pixel_count, int* count, float* sum, float* sum_sq,
                                 float* min, float* max, int max_zone, GpuStream stream);

} // namespace tarnvale
