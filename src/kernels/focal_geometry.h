#pragma once

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr int focal_block_width = 32;
inline constexpr int focal_block_height = 8;

// Radii with a tiled kernel of their own; every other radius reads device memory directly.
inline bool focal_radius_is_tiled(int radius) {
    return radius == 1 || radius == 2 || radius == 3 || radius == 5 || radius == 7 ||
           radius == 10 || radius == 15;
}

// Floats of a tiled kernel's block tile: the block's pixels and radius columns and rows
// around them.
inline constexpr int focal_tile_width(int radius) {
    return focal_block_width + 2 * radius;
}
inline constexpr int focal_tile_height(int radius) {
    return focal_block_height + 2 * radius;
}

inline LaunchGeometry focal_geometry(int out_width, int out_height, int radius) {
    LaunchGeometry g;
    g.grid_x = static_cast<uint32_t>(up(out_width, focal_block_width));
    g.grid_y = static_cast<uint32_t>(up(out_height, focal_block_height));
    g.block_x = focal_block_width;
    g.block_y = focal_block_height;
    if (focal_radius_is_tiled(radius)) {
        g.shared_bytes = static_cast<std::size_t>(focal_tile_width(radius)) *
                         static_cast<std::size_t>(focal_tile_height(radius)) * sizeof(float);
    }
    return g;
}

} // namespace tarnvale
