#pragma once

// The focal kernels: a tiled kernel per common radius, whose block stages its input once in
// block-shared memory, and a direct kernel for every other radius. Compiled by nvcc and, for
// the tests, by the host compiler against the device emulation.

#include <stddef.h>

#include "kernels/device_shared.h"
#include "kernels/focal_element.h"
#include "kernels/focal_geometry.h"

namespace tarnvale {

template <int R, int BlockWidth, int BlockHeight>
__global__ void kernel_focal(const float* in, float* out, int in_width, int in_height,
                             int out_width, int out_height, int stat, int shape) {
    constexpr int tile_width = BlockWidth + 2 * R;
    constexpr int tile_cells = tile_width * (BlockHeight + 2 * R);
    static_assert(tile_cells * sizeof(float) <= 48 * 1024, "tile beyond block-shared memory");
    TARNVALE_DYNAMIC_SHARED(float, tile);
    const int ox = (in_width - out_width) / 2;
    const int oy = (in_height - out_height) / 2;
    const int x0 = static_cast<int>(blockIdx.x) * BlockWidth;
    const int y0 = static_cast<int>(blockIdx.y) * BlockHeight;
    const int tx = static_cast<int>(threadIdx.x);
    const int ty = static_cast<int>(threadIdx.y);
    // Every thread loads, also those past the output's edge, before the barrier.
    for (int k = ty * BlockWidth + tx; k < tile_cells; k += BlockWidth * BlockHeight) {
        const int ix = focal_clamp(x0 + ox - R + k % tile_width, 0, in_width - 1);
        const int iy = focal_clamp(y0 + oy - R + k / tile_width, 0, in_height - 1);
        tile[k] = in[static_cast<size_t>(iy) * static_cast<size_t>(in_width) + ix];
    }
    __syncthreads();
    const int x = x0 + tx;
    const int y = y0 + ty;
    if (x >= out_width || y >= out_height) return;
    const float* centre = tile + (ty + R) * tile_width + tx + R;
    const auto fetch = [centre](int dx, int dy) { return centre[dy * tile_width + dx]; };
    out[static_cast<size_t>(y) * static_cast<size_t>(out_width) + x] =
        focal_value(fetch, R, stat, shape, R == 1);
}

__global__ void kernel_focal_generic(const float* in, float* out, int in_width, int in_height,
                                     int out_width, int out_height, int radius, int stat,
                                     int shape) {
    const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= out_width || y >= out_height) return;
    const int cx = x + (in_width - out_width) / 2;
    const int cy = y + (in_height - out_height) / 2;
    const auto fetch = [=](int dx, int dy) {
        const int ix = focal_clamp(cx + dx, 0, in_width - 1);
        const int iy = focal_clamp(cy + dy, 0, in_height - 1);
        return in[static_cast<size_t>(iy) * static_cast<size_t>(in_width) + ix];
    };
    out[static_cast<size_t>(y) * static_cast<size_t>(out_width) + x] =
        focal_value(fetch, radius, stat, shape, false);
}

} // namespace tarnvale
