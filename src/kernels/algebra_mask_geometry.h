/*
 * Grid shapes of the algebra and mask kernels; the host backend passes them to host_check_launch
 * before running its loops.
 */
#pragma once

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr uint32_t algebra_block_threads = 256;
inline constexpr uint32_t mask_block_threads = 256;

// Four pixels per thread.
inline LaunchGeometry algebra_geometry(unsigned long pixel_count) {
    LaunchGeometry g;
    // Threads first, at four pixels each, then blocks of algebra_block_threads over those threads.
    g.grid_x = up_count(up_count(pixel_count, 4), algebra_block_threads);
    g.block_x = algebra_block_threads;
    return g;
}

inline LaunchGeometry mask_geometry(unsigned long pixel_count) {
    LaunchGeometry g;
    // One pixel per thread, so the grid counts blocks of 256 pixels.
    g.grid_x = up_count(pixel_count, mask_block_threads);
    g.block_x = mask_block_threads;
    return g;
}

} // namespace tarnvale
