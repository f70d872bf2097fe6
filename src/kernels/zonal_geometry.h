/*
 * Sizes the zonal reduction's launch: blocks of 256 threads, which must be whole warps, with
 * enough blocks to give every pixel a thread.
 */
#pragma once

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr uint32_t zonal_block_threads = 256;
inline constexpr int zonal_warp_lanes = 32;
// Keeps each block a whole number of warps if the thread count changes.
static_assert(zonal_block_threads % zonal_warp_lanes == 0, "warps must be whole");

// One pixel per thread.
inline LaunchGeometry zonal_geometry(unsigned long pixel_count) {
    LaunchGeometry g;
    g.grid_x = up_count(pixel_count, zonal_block_threads);
    g.block_x = zonal_block_threads;
    return g;
}

} // namespace tarnvale
