#include "zonal/burn_zones.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <gdal_alg.h>

#include "chain/rasterize.h"
#include "zonal/zone_polygons.h"

namespace tarnvale {

void burn_zones(const std::string& geojson, const RasterInfo& grid, int32_t first_row,
                int32_t row_count, uint16_t* zone_ids) {
    std::fill(zone_ids, zone_ids + size_t(grid.width) * size_t(std::max(row_count, 0)),
              uint16_t(0));
    const GeometryPtr geometry = parse_zone_geojson(geojson);
    if (!geometry) {
        throw std::runtime_error("zonal_stats: invalid GeoJSON");
    }
    std::array<double, 6> forward = grid.geotransform; // GDAL takes it non-const
    double inverse[6];
    if (!GDALInvGeoTransform(forward.data(), inverse)) {
        // Without an inverse no pixel can be placed; burning nothing would report empty zones.
        throw std::runtime_error("zonal_stats: the raster's geotransform cannot be inverted");
    }
    for_each_zone(*geometry, [&](const OGRPolygon& polygon, int64_t zone) {
        // Holes belong to their zone: only the exterior ring is burned.
        if (const OGRLinearRing* ring = polygon.getExteriorRing()) {
            burn_ring_zones(*ring, inverse, grid, first_row, row_count, static_cast<uint16_t>(zone),
                            zone_ids);
        }
    });
}

} // namespace tarnvale
