/*
 * Sizes the temporal launch as one-dimensional blocks of 256 threads, one pixel per thread, with
 * the grid counted from pixel_count.
 */
#pragma once

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr uint32_t temporal_block_threads = 256;

// One pixel per thread.
inline LaunchGeometry temporal_geometry(unsigned long pixel_count) {
    LaunchGeometry g;
    g.grid_x = up_count(pixel_count, temporal_block_threads);
    g.block_x = temporal_block_threads;
    return g;
}

} // namespace tarnvale
