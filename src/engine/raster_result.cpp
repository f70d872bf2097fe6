#include "engine/raster_result.h"

#include <algorithm>

namespace tarnvale {

RasterResult make_raster_result(const RasterInfo& grid) {
    RasterResult result;
    result.width = grid.width;
    result.height = grid.height;
    result.info = grid;
    result.proj = grid.crs;
    result.geotransform = grid.geotransform;
    result.data.assign(static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height), 0.0f);
    return result;
}

void write_strip_to_result(RasterResult& result, int32_t width, int32_t rows, const float* data,
                           int32_t y_offset) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(rows);
    std::copy(data, data + count,
              result.data.begin() + static_cast<std::ptrdiff_t>(y_offset) * width);
}

}  // namespace tarnvale
