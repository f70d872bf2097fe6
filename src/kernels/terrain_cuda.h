/*
 * Declares the device entry that launch_terrain_kernel forwards all its arguments to when built
 * with CUDA and that backend is active; the host row loop is skipped then.
 */
#pragma once

// The CUDA launch behind launch_terrain_kernel.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_terrain_kernel(const float* in, float* out, int in_width, int in_height,
                                int out_width, int out_height, unsigned int metric_mask,
                                float cell_size_x, float cell_size_y, float sun_azimuth,
                                float sun_altitude, bool zevenbergen, int unit,
                                unsigned long plane_stride, GpuStream stream);

} // namespace tarnvale
