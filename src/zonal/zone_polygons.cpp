/*
 * Parses zonal GeoJSON into a GDAL geometry with GDAL's error reporting silenced.
 */
#include "zonal/zone_polygons.h"

namespace tarnvale {

GeometryPtr parse_zone_geojson(const std::string& geojson) {
    const QuietGdalErrors quiet(CPLQuietErrorHandler);
    return GeometryPtr(OGRGeometryFactory::createFromGeoJson(geojson.c_str(), -1));
}

} // namespace tarnvale
