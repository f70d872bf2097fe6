#pragma once

#include "kernels/launch_geometry.h"
#include "kernels/warp_element.h"

namespace tarnvale {

inline constexpr int warp_block_side = 16;
// Both lattices, grid_x first.
inline constexpr std::size_t warp_shared_bytes = 2 * warp_lattice_entries * sizeof(float);

// One thread per target pixel in 16 x 16 blocks. Negative sizes give an empty grid, which
// the device refuses like a zero one.
inline LaunchGeometry warp_geometry(int dst_width, int dst_height) {
    LaunchGeometry g;
    g.grid_x = static_cast<uint32_t>(dst_width > 0 ? up(dst_width, warp_block_side) : 0);
    g.grid_y = static_cast<uint32_t>(dst_height > 0 ? up(dst_height, warp_block_side) : 0);
    g.block_x = warp_block_side;
    g.block_y = warp_block_side;
    g.shared_bytes = warp_shared_bytes;
    return g;
}

} // namespace tarnvale
