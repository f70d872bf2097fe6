#pragma once

#include <string>

#include "kernels/launch_geometry.h"

namespace tarnvale {

inline constexpr uint32_t glcm_warp_threads = 32;
inline constexpr uint32_t glcm_pixels_per_block = 4; // one warp per output pixel
inline constexpr uint32_t glcm_block_threads = glcm_warp_threads * glcm_pixels_per_block;
inline constexpr uint32_t glcm_divide_block_threads = 256;

// Grey levels a launch accepts: each of a block's four warps keeps levels x levels 32-bit
// counts in block-shared memory, within what a block may request without opting in.
inline constexpr int glcm_min_levels = 1;
inline constexpr int glcm_max_levels = 55;
static_assert(std::size_t{glcm_max_levels} * glcm_max_levels * 4 * glcm_pixels_per_block <=
                  max_dynamic_shared_bytes &&
              std::size_t{glcm_max_levels + 1} * (glcm_max_levels + 1) * 4 * glcm_pixels_per_block >
                  max_dynamic_shared_bytes);

inline bool glcm_levels_accepted(int levels) {
    return levels >= glcm_min_levels && levels <= glcm_max_levels;
}

// The refusal of a level count outside the range above.
inline std::string glcm_levels_message(int levels) {
    return "Texture levels must be between " + std::to_string(glcm_min_levels) + " and " +
           std::to_string(glcm_max_levels) + ", got " + std::to_string(levels);
}

// The scale of the value range, in single precision: a range that is empty, reversed or NaN
// scales by 1.
inline float glcm_inv_range(float val_min, float val_max) {
    return val_max > val_min ? 1.0f / (val_max - val_min) : 1.0f;
}

// Levels outside 1 .. 55 must not reach this: below 1 the size wraps or is zero.
inline LaunchGeometry glcm_geometry(int out_width, int out_height, int levels) {
    LaunchGeometry g;
    g.grid_x = static_cast<uint32_t>(up(out_width, static_cast<int>(glcm_pixels_per_block)));
    g.grid_y = static_cast<uint32_t>(out_height);
    g.block_x = glcm_block_threads;
    g.shared_bytes = static_cast<std::size_t>(levels) * static_cast<std::size_t>(levels) * 4 *
                     glcm_pixels_per_block;
    return g;
}

inline LaunchGeometry glcm_divide_geometry(int plane_pixels) {
    LaunchGeometry g;
    g.grid_x = static_cast<uint32_t>(up(plane_pixels, static_cast<int>(glcm_divide_block_threads)));
    g.block_x = glcm_divide_block_threads;
    return g;
}

} // namespace tarnvale
