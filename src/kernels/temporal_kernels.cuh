#pragma once

// The temporal kernel: one pixel per thread around the shared per-pixel arithmetic. Compiled
// by nvcc for the device and by the host compiler under the device emulation.

#include "kernels/temporal_element.h"

namespace tarnvale {

__global__ void kernel_temporal(const float* const* scenes, float* out, unsigned long pixel_count,
                                int scene_count, int op, int t0, int t1, const float* time_values,
                                float trend_denominator) {
    const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < pixel_count) {
        temporal_element(scenes, out, i, scene_count, op, t0, t1, time_values, trend_denominator);
    }
}

} // namespace tarnvale
