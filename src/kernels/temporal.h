#pragma once

// Launcher of the temporal reduction kernel. Every pointer is a device address; the launch
// enqueues on the stream and returns, its result being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// out[i] = the reduction `op` (a TemporalOp code) of scenes[0][i] .. scenes[scene_count-1][i]
// for every i < pixel_count. t0 and t1 must be scene indices for the operations that read
// them; time_values holds scene_count values for "trend" and may be null otherwise. An
// unknown op leaves out unwritten.
void launch_temporal_kernel(const float* const* scenes, float* out, unsigned long pixel_count,
                            int scene_count, int op, int t0, int t1, const float* time_values,
                            float trend_denominator, GpuStream stream);

} // namespace tarnvale
