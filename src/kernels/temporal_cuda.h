/*
 * Declares the device entry that launch_temporal_kernel forwards its arguments to under the CUDA
 * backend, only after it has returned on zero pixels.
 */
#pragma once

// The CUDA launch behind launch_temporal_kernel.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_temporal_kernel(const float* const* scenes, float* out, unsigned long pixel_count,
                                 int scene_count, int op, int t0, int t1, const float* time_values,
                                 float trend_denominator, GpuStream stream);

} // namespace tarnvale
