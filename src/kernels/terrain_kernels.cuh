#pragma once

// The terrain kernel: each block stages its pixels and a one-cell border in block-shared
// memory, then every thread evaluates its window. Compiled by nvcc and, for the tests, by the
// host compiler against the device emulation.

#include <stddef.h>

#include "kernels/device_shared.h"
#include "kernels/focal_element.h"
#include "kernels/terrain_element.h"
#include "kernels/terrain_geometry.h"

namespace tarnvale {

__global__ void kernel_terrain(const float* in, float* out, int in_width, int in_height,
                               int out_width, int out_height, unsigned int metric_mask,
                               float cell_size_x, float cell_size_y, float sun_azimuth,
                               float sun_altitude, bool zevenbergen, int unit,
                               unsigned long plane_stride) {
    constexpr int tile_cells = terrain_tile_width * terrain_tile_height;
    TARNVALE_DYNAMIC_SHARED(float, tile);
    const int ox = (in_width - out_width) / 2;
    const int oy = (in_height - out_height) / 2;
    const int x0 = static_cast<int>(blockIdx.x) * terrain_block_width;
    const int y0 = static_cast<int>(blockIdx.y) * terrain_block_height;
    const int tx = static_cast<int>(threadIdx.x);
    const int ty = static_cast<int>(threadIdx.y);
    for (int k = ty * terrain_block_width + tx; k < tile_cells;
         k += terrain_block_width * terrain_block_height) {
        const int ix = focal_clamp(x0 + ox - 1 + k % terrain_tile_width, 0, in_width - 1);
        const int iy = focal_clamp(y0 + oy - 1 + k / terrain_tile_width, 0, in_height - 1);
        tile[k] = in[static_cast<size_t>(iy) * static_cast<size_t>(in_width) + ix];
    }
    __syncthreads();
    const int x = x0 + tx;
    const int y = y0 + ty;
    if (x >= out_width || y >= out_height) return;
    float z[9];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) z[r * 3 + c] = tile[(ty + r) * terrain_tile_width + tx + c];
    }
    const TerrainSettings settings{metric_mask,  cell_size_x, cell_size_y, sun_azimuth,
                                   sun_altitude, zevenbergen, unit};
    terrain_pixel(z, settings, out + (static_cast<size_t>(y) * static_cast<size_t>(out_width) + x),
                  plane_stride);
}

} // namespace tarnvale
