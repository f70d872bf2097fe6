#pragma once

#include <cstdint>
#include <string>

#include "chain/raster_info.h"

namespace tarnvale {

// Clears the strip's zone ids (grid.width x row_count, row-major, for the grid rows from
// first_row on) and burns the exterior ring of every zone of `geojson` into them, later zones
// over earlier ones. Throws "zonal_stats: invalid GeoJSON" when the text does not parse.
void burn_zones(const std::string& geojson, const RasterInfo& grid, int32_t first_row,
                int32_t row_count, uint16_t* zone_ids);

} // namespace tarnvale
