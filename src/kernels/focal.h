#pragma once

// Launcher of the focal kernels. Every pointer is a device address (device memory or the
// alias of mapped pinned memory); a launch enqueues on the stream and returns, its result
// being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// out (out_width x out_height) gets one statistic per pixel over the window of `radius`
// around the input pixel at the same position plus the centring offset
// ((in_width - out_width) / 2, (in_height - out_height) / 2), window cells clamped into the
// input. stat: 0 mean, 1 sum, 2 min, 3 max, 4 std, 5 variance, 6 median, 7 range, others
// write 0. shape 0 is the square, any other the circle. Radii 1, 2, 3, 5, 7, 10 and 15 run
// tiled kernels, every other radius the direct kernel.
void launch_focal_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                         int out_height, int radius, int stat, int shape, GpuStream stream);

} // namespace tarnvale
