/*
 * Works out the pixel grid that a chain's result lands on. If the chain holds a reprojection, the
 * source grid's four corners are transformed into the target CRS. Their bounding box, or an
 * explicit extent if one is given, is divided by the resolution to size a north-up Float32 grid.
 * Otherwise the source grid is returned unchanged. GDAL's own error output is muted during the
 * computation, and every failure surfaces as a std::runtime_error.
 */
#include "chain/output_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "chain/gdal_handles.h"

namespace tarnvale {
namespace {

struct Bounds {
    double xmin, ymin, xmax, ymax;
};

OGRSpatialReference target_reference(const std::string& target_crs) {
    OGRSpatialReference target;
    // Traditional GIS order keeps x as easting or longitude, which matches how the corner
    // coordinates are built.
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (target.SetFromUserInput(target_crs.c_str()) != OGRERR_NONE) {
        throw std::runtime_error("Invalid target CRS: " + target_crs);
    }
    return target;
}

std::string export_wkt(const OGRSpatialReference& srs) {
    char* raw = nullptr;
    // GDAL allocates the WKT text, and VsiString releases it with VSIFree; a failed export yields
    // an empty string.
    srs.exportToWkt(&raw);
    VsiString wkt(raw);
    return wkt ? std::string(wkt.get()) : std::string();
}

// The four grid corners in the target system. A corner that does not transform would leave
// the bounds on undefined values, so it is an error.
Bounds transformed_corner_bounds(const RasterInfo& source, const OGRSpatialReference& target,
                                 const std::string& target_crs) {
    OGRSpatialReference source_srs;
    source_srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    source_srs.importFromWkt(source.crs.c_str());
    CoordinateTransformationPtr ct(OGRCreateCoordinateTransformation(&source_srs, &target));
    if (!ct) {
        throw std::runtime_error("Cannot create forward coordinate transformation.");
    }
    const auto& g = source.geotransform;
    // The corners are pixel edges, not pixel centres: (0,0), (width,0), (0,height) and
    // (width,height) in column-row order, each mapped through the full affine geotransform.
    const double cols[4] = {0.0, double(source.width), 0.0, double(source.width)};
    const double rows[4] = {0.0, 0.0, double(source.height), double(source.height)};
    double x[4];
    double y[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = g[0] + cols[i] * g[1] + rows[i] * g[2];
        y[i] = g[3] + cols[i] * g[4] + rows[i] * g[5];
    }
    int ok[4] = {0, 0, 0, 0};
    ct->Transform(4, x, y, nullptr, ok);
    for (int i = 0; i < 4; ++i) {
        if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
            throw std::runtime_error("Cannot transform the source grid's corners to target CRS: " +
                                     target_crs);
        }
    }
    // The box covers these four transformed points only.
    return Bounds{*std::min_element(x, x + 4), *std::min_element(y, y + 4),
                  *std::max_element(x, x + 4), *std::max_element(y, y + 4)};
}

// max(1, round-half-away(span / res)) as int32; anything outside int32 (or NaN) is refused.
int32_t grid_size(double span, double res, const char* what) {
    // Example: a span of 1000 at res 3 gives 333.33, which rounds to 333; a span of 0, or a
    // negative one, gives n below 1 and so a size of 1.
    const double n = std::round(span / res);
    if (std::isnan(n) || n > double(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error(std::string("Target grid ") + what +
                                 " out of range: " + std::to_string(n) + " pixels");
    }
    return n < 1.0 ? 1 : static_cast<int32_t>(n);
}

} // namespace

RasterInfo compute_target_grid(const RasterInfo& source, const ReprojectParams& params) {
    QuietGdalErrors quiet(CPLQuietErrorHandler);
    const OGRSpatialReference target = target_reference(params.target_crs);
    const std::string target_wkt = export_wkt(target);
    // The corners are transformed even when an extent is given, so a source that cannot be
    // transformed fails either way.
    Bounds b = transformed_corner_bounds(source, target, params.target_crs);
    if (params.has_extent) {
        b = Bounds{params.te_xmin, params.te_ymin, params.te_xmax, params.te_ymax};
    }
    double res_x = params.res_x;
    double res_y = params.res_y;
    // A non-positive resolution on either axis replaces both, so the grid keeps the source's pixel
    // count. Example: a 5000-unit span over 1000 columns gives res 5 and width 1000.
    if (res_x <= 0.0 || res_y <= 0.0) {
        res_x = (b.xmax - b.xmin) / source.width;
        res_y = (b.ymax - b.ymin) / source.height;
    }

    RasterInfo grid;
    grid.width = grid_size(b.xmax - b.xmin, res_x, "width");
    grid.height = grid_size(b.ymax - b.ymin, res_y, "height");
    grid.block_width = 512;
    grid.block_height = 512;
    grid.tiled = true;
    grid.data_type = 6; // GDT_Float32
    grid.band_count = source.band_count;
    // The grid is north-up, with its origin at the top-left corner (xmin, ymax) and a negative row
    // step.
    grid.geotransform = {b.xmin, res_x, 0.0, b.ymax, 0.0, -res_y};
    grid.crs = target_wkt;
    return grid;
}

RasterInfo output_grid(const Chain& chain) {
    RasterInfo source = load_raster_info(chain.path());
    // Only the first reprojection decides the grid; later reprojections and all other op kinds
    // leave it as it is.
    for (const ChainOp& op : chain.ops()) {
        if (op.kind == ChainOpKind::reproject) {
            return compute_target_grid(source, op.reproject);
        }
    }
    return source;
}

} // namespace tarnvale
