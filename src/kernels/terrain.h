#pragma once

// Launcher of the terrain kernel. Every pointer is a device address (device memory or the
// alias of mapped pinned memory); a launch enqueues on the stream and returns, its result
// being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// Writes the metrics selected in metric_mask (1 slope, 2 aspect, 4 hillshade, 8 tri, 16 tpi,
// 32 roughness, 64 profile, 128 plan, 256 total curvature) of every output pixel from the
// 3 x 3 window around the input pixel at its position plus the centring offset, clamped into
// the input; the k-th selected metric, in bit order, goes to plane k, plane_stride pixels
// after plane k - 1. Sun angles are in radians; unit 0 gives slope in degrees, 2 in percent,
// any other value in radians. zevenbergen selects that gradient over Horn's.
void launch_terrain_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                           int out_height, unsigned int metric_mask, float cell_size_x,
                           float cell_size_y, float sun_azimuth, float sun_altitude,
                           bool zevenbergen, int unit, unsigned long plane_stride,
                           GpuStream stream);

} // namespace tarnvale
