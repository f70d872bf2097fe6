/*
 * Builds and applies one worker's mapping from target pixel positions to source pixel positions.
 * make_warp_transform parses both rasters' WKT, creates a target-to-source transformation and
 * inverts the source geotransform; map_target_to_source then runs each point through the target
 * geotransform, that transformation and the inverse source geotransform, in that order.
 */
#include "engine/warp_transform.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gdal_alg.h>

namespace tarnvale {
namespace {

OGRSpatialReference reference_from_wkt(const std::string& wkt) {
    OGRSpatialReference srs;
    // Traditional GIS order keeps x as easting or longitude and y as northing or latitude, the
    // axes the geotransforms use, whatever axis order the reference system declares.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    srs.importFromWkt(wkt.c_str());
    return srs;
}

// Example: g = {100, 10, 0, 500, 0, -10} takes pixel (2, 3) to x 120, y 470.
void apply_geotransform(const std::array<double, 6>& g, double& x, double& y) {
    const double p = x;
    const double q = y;
    x = g[0] + p * g[1] + q * g[2];
    y = g[3] + p * g[4] + q * g[5];
}

} // namespace

WarpTransform make_warp_transform(const RasterInfo& source, const RasterInfo& target) {
    WarpTransform out;
    {
        // GDAL's messages are silenced here; a failure shows only as a null transformation, tested
        // below.
        QuietGdalErrors quiet(CPLQuietErrorHandler);
        const OGRSpatialReference source_srs = reference_from_wkt(source.crs);
        const OGRSpatialReference target_srs = reference_from_wkt(target.crs);
        out.target_to_source.reset(OGRCreateCoordinateTransformation(&target_srs, &source_srs));
    }
    if (!out.target_to_source) {
        throw std::runtime_error("Cannot create coordinate transformation for warp.");
    }
    std::array<double, 6> forward = source.geotransform; // GDAL takes it non-const
    if (!GDALInvGeoTransform(forward.data(), out.source_inverse_geotransform.data())) {
        throw std::runtime_error("Cannot invert the source geotransform: " +
                                 geotransform_text(source.geotransform));
    }
    out.target_geotransform = target.geotransform;
    return out;
}

int map_target_to_source(const WarpTransform& transform, double* x, double* y, int count) {
    for (int i = 0; i < count; ++i) apply_geotransform(transform.target_geotransform, x[i], y[i]);
    // Transform sets one flag per point, nonzero when that point transformed.
    std::vector<int> ok(static_cast<size_t>(count), 0);
    {
        QuietGdalErrors quiet(CPLQuietErrorHandler);
        transform.target_to_source->Transform(count, x, y, nullptr, ok.data());
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int transformed = 0;
    for (int i = 0; i < count; ++i) {
        // The inverse is applied to every point, failed ones included; those are then overwritten
        // with NaN.
        apply_geotransform(transform.source_inverse_geotransform, x[i], y[i]);
        if (ok[static_cast<size_t>(i)] && std::isfinite(x[i]) && std::isfinite(y[i])) {
            ++transformed;
        } else {
            x[i] = nan;
            y[i] = nan;
        }
    }
    return transformed;
}

} // namespace tarnvale
