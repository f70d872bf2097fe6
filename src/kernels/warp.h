#pragma once

// Launcher of the warp kernel, which resamples the bands of a source window onto one strip of
// a reprojection's target grid. Every pointer is a device address; the launch enqueues on
// the stream and returns, its result being visible once the stream synchronises.

#include "kernels/gpu_runtime.h"

namespace tarnvale {

// grid_x and grid_y: 32 x 32 source-window coordinates (texel k centred at coordinate k) of
// the control points spread evenly over the dst_width x dst_height strip, row-major.
// textures: band_count texture objects over arrays holding the src_width x src_height window.
// Band b of target pixel (x, y) is written to out[y * dst_width + x + b * plane_stride]: the
// band's sample at the interpolated position, or nodata where that position lies off the
// window's texels, outside [-0.5, src_width - 0.5) x [-0.5, src_height - 0.5). An empty
// target launches nothing.
void launch_warp_kernel(const float* grid_x, const float* grid_y, const GpuTexture* textures,
                        float* out, int src_width, int src_height, int dst_width, int dst_height,
                        int band_count, float nodata, unsigned long plane_stride, GpuStream stream);

} // namespace tarnvale
