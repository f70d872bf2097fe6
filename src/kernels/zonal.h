#pragma once

// Launcher of the zonal reduction. Every pointer is a device address (device memory or the
// alias of mapped pinned memory); the launch enqueues on the stream and returns, its result
// being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// Adds pixel p (p < pixel_count) whose zone z = zones[p] lies in 1 .. max_zone to zone z's
// accumulators: 1 to count[z], values[p] to sum[z], its square to sum_sq[z], lowering min[z]
// and raising max[z]. Accumulators hold max_zone + 1 entries; the caller seeds them, and
// launches keep adding to them. A NaN value is counted and summed but never becomes a
// minimum or maximum in place of a number.
void launch_zonal_reduction(const float* values, const unsigned short* zones,
                            unsigned long pixel_count, int* count, float* sum, float* sum_sq,
                            float* min, float* max, int max_zone, GpuStream stream);

} // namespace tarnvale
