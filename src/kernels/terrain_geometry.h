/*
 * Sizes the terrain launch as 32 x 16 thread blocks over the output, one thread per output pixel,
 * with shared memory for one float per tile cell, 34 x 18 = 612 floats per block.
 */
#pragma once

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr int terrain_block_width = 32;
inline constexpr int terrain_block_height = 16;
// The block's pixels with one column and one row around them.
inline constexpr int terrain_tile_width = terrain_block_width + 2;
inline constexpr int terrain_tile_height = terrain_block_height + 2;

inline LaunchGeometry terrain_geometry(int out_width, int out_height) {
    LaunchGeometry g;
    g.grid_x = static_cast<uint32_t>(up(out_width, terrain_block_width));
    g.grid_y = static_cast<uint32_t>(up(out_height, terrain_block_height));
    g.block_x = terrain_block_width;
    g.block_y = terrain_block_height;
    g.shared_bytes =
        static_cast<std::size_t>(terrain_tile_width) * terrain_tile_height * sizeof(float);
    return g;
}

} // namespace tarnvale
