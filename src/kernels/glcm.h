#pragma once

// Launchers of the grey-level co-occurrence texture kernels. Every pointer is a device
// address (device memory or the alias of mapped pinned memory); a launch enqueues on the
// stream and returns, its result being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// Adds the 18 texture features of pixel offset (dx, dy) to the 18 planes of out, each plane
// plane_stride pixels after the previous one, in feature order (asm first). in holds
// in_width x in_height floats; every output pixel's window x window cells are taken around
// the input pixel at its position plus the centring offset, clamped into the input. Values
// quantise into levels grey levels over [val_min, val_max] (decibels when log_scale).
// feature_count is not read: every launch writes all 18 planes. A level count outside
// 1 .. 55 raises a runtime error that gives the range: more levels need more block-shared
// memory than a block may request. An empty output launches nothing.
void launch_glcm_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                        int out_height, int window, int levels, float val_min, float val_max,
                        int dx, int dy, int feature_count, unsigned long plane_stride,
                        bool log_scale, GpuStream stream);

// Divides plane_count planes of plane_pixels floats, laid one after another, by divisor;
// called with 4 after four direction passes so every plane holds their mean.
void launch_glcm_avg_divide(float* data, int plane_pixels, int plane_count, int divisor,
                            GpuStream stream);

} // namespace tarnvale
