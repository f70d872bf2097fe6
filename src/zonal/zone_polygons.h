#pragma once

// Which polygons of a zonal GeoJSON are zones, and their ids: a Polygon is zone 1, the members
// of a MultiPolygon are zones 1, 2, ... in member order, and the Polygon members of a
// GeometryCollection are zones 1, 2, ... in member order (other members take no id). Any
// other geometry has no zone.

#include <cstdint>
#include <string>

#include <ogr_geometry.h>

#include "chain/gdal_handles.h"

namespace tarnvale {

// The parsed geometry, or null when the text is not GeoJSON; GDAL's own error output is kept
// quiet, as the callers report the failure themselves.
GeometryPtr parse_zone_geojson(const std::string& geojson);

// Calls visit(polygon, zone_id) for every zone in id order and returns the number of zones.
// Ids run past 65535 when the geometry holds that many polygons; callers refuse those.
template <class Visit>
int64_t for_each_zone(const OGRGeometry& geometry, Visit&& visit) {
    const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
    if (type == wkbPolygon) {
        visit(*geometry.toPolygon(), int64_t(1));
        return 1;
    }
    if (type != wkbMultiPolygon && type != wkbGeometryCollection) return 0;
    const OGRGeometryCollection& members = *geometry.toGeometryCollection();
    int64_t zones = 0;
    for (int i = 0; i < members.getNumGeometries(); ++i) {
        const OGRGeometry& member = *members.getGeometryRef(i);
        if (wkbFlatten(member.getGeometryType()) == wkbPolygon) {
            visit(*member.toPolygon(), ++zones);
        }
    }
    return zones;
}

inline int64_t count_zones(const OGRGeometry& geometry) {
    return for_each_zone(geometry, [](const OGRPolygon&, int64_t) {});
}

} // namespace tarnvale
