#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/raster_info.h"

namespace tarnvale {

// The whole output of one chain in host memory, row-major, zero-filled when created.
struct RasterResult {
    int32_t width = 0;
    int32_t height = 0;
    RasterInfo info;
    std::string proj;
    std::array<double, 6> geotransform{};
    std::vector<float> data;
};

// A zero-filled result on `grid`.
RasterResult make_raster_result(const RasterInfo& grid);

// Copies one finished strip into the result at row y_offset. Strips never overlap, so
// concurrent calls need no lock; every strip must lie inside the result.
void write_strip_to_result(RasterResult& result, int32_t width, int32_t rows, const float* data,
                           int32_t y_offset);

}  // namespace tarnvale
