#pragma once

// Runs the focal and terrain kernels one of three ways: through their launchers the way the
// neighbourhood engine does (input in mapped pinned memory read through its alias, output
// planes in device memory, copied back after the stream synchronises), or their own device
// code under the emulation over plain host buffers with the launchers' geometry.

#include <vector>

#include "emulation/kernel_ways.h"
#include "kernels/terrain_element.h"

namespace tarnvale::test {

inline constexpr float unwritten = -12345.0f;

struct Grid {
    int width = 0;
    int height = 0;
    std::vector<float> values; // row-major

    float at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// Output of out_width x out_height, filled with `unwritten` before the launch.
std::vector<float> run_focal(KernelWay way, const Grid& in, int out_width, int out_height,
                             int radius, int stat, int shape);

struct TerrainRun {
    TerrainSettings s{1, 1.0f, 1.0f, 0.0f, 0.0f, false, 0}; // slope in degrees, Horn
    int planes = 9; // output planes allocated, each out_width x out_height
};

// Planes one after another, filled with `unwritten` before the launch.
std::vector<float> run_terrain(KernelWay way, const Grid& in, int out_width, int out_height,
                               const TerrainRun& run);

} // namespace tarnvale::test
