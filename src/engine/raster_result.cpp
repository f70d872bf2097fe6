#include "engine/raster_result.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarnvale {

RasterResult make_raster_result(const RasterInfo& grid, PixelFill fill) {
    RasterResult result;
    result.width = grid.width;
    result.height = grid.height;
    result.info = grid;
    result.proj = grid.crs;
    result.geotransform = grid.geotransform;
    const int64_t count = static_cast<int64_t>(grid.width) * grid.height;
    result.data.resize(static_cast<size_t>(count));
    if (fill == PixelFill::by_execution) return result;
    float* pixels = result.data.data();
    for_pixel_chunks(count, [pixels](int64_t begin, int64_t end) {
        std::fill(pixels + begin, pixels + end, 0.0f);
    });
    return result;
}

void write_strip_to_result(RasterResult& result, int32_t width, int32_t rows, const float* data,
                           int32_t y_offset) {
    // Strips are cut from the engine's own description of the source; whatever it says, a
    // strip that does not lie inside the result must not be copied into it.
    if (width != result.width || rows < 0 || y_offset < 0 ||
        static_cast<int64_t>(y_offset) + rows > result.height) {
        throw std::runtime_error(
            "Strip outside the result: " + std::to_string(width) + " x " + std::to_string(rows) +
            " pixels at row " + std::to_string(y_offset) + " of a " + std::to_string(result.width) +
            " x " + std::to_string(result.height) + " result");
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(rows);
    std::copy(data, data + count,
              result.data.begin() + static_cast<std::ptrdiff_t>(y_offset) * width);
}

} // namespace tarnvale
