#pragma once

// Runs the warp kernel the way the reprojection worker does: window texels in arrays behind
// texture objects, lattices, texture table and output in device memory.

#include <cstddef>
#include <vector>

#include "kernels/gpu_runtime.h"

namespace tarnvale::test {

inline constexpr float warp_untouched = 12345.0f;

struct WarpLaunch {
    int src_width = 4;
    int src_height = 3;
    std::vector<std::vector<float>> bands; // src_width x src_height texels each, row-major
    std::vector<float> grid_x;             // 32 x 32 entries
    std::vector<float> grid_y;
    int dst_width = 5;
    int dst_height = 3;
    GpuFilter filter = GpuFilter::point;
    float nodata = -9999.0f;
    unsigned long plane_stride = 0; // 0: dst_width x dst_height
    int band_count = -1;            // -1: every band given
};

// The launch's output: bands.size() planes of plane_stride floats, filled with
// warp_untouched before the launch.
std::vector<float> run_warp_launcher(const WarpLaunch& launch);

} // namespace tarnvale::test
