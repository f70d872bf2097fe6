/*
 * Builds chains of raster operations without running them. Each operation method fills one ChainOp
 * and passes it to with_op, which copies the whole chain and appends the op, so every call returns
 * a new chain and leaves the receiver as it was. Text parameters are turned into codes through the
 * chain_op lookups. Unknown focal stats, focal shapes, terrain metrics and GLCM features raise
 * std::runtime_error at once. Terrain is the only method here that reads the source raster while
 * the chain is being built, to derive ground cell sizes from its grid and CRS.
 */
#include "chain/chain.h"

#include "chain/path_arguments.h"

#include <cmath>
#include <stdexcept>

#include <ogr_spatialref.h>

namespace tarnvale {
namespace {

// Only the kind is set; every parameter group keeps its defaults until the caller fills its own
// group.
ChainOp make_op(ChainOpKind kind) {
    ChainOp op;
    op.kind = kind;
    return op;
}

ReprojectParams reproject_params(const std::string& target_crs, double res_x, double res_y,
                                 const std::string& resampling, double nodata) {
    ReprojectParams params;
    params.target_crs = target_crs;
    params.res_x = res_x;
    params.res_y = res_y;
    // Any name other than "nearest", an empty one included, gives bilinear.
    params.resampling = static_cast<int32_t>(resampling_from_name(resampling));
    params.nodata = nodata;
    return params;
}

bool is_geographic(const std::string& crs) {
    if (crs.empty()) {
        return false;
    }
    OGRSpatialReference srs;
    // A text that does not parse leaves the reference empty, which is not geographic.
    srs.SetFromUserInput(crs.c_str());
    return srs.IsGeographic() != 0;
}

// Ground size of one column step and one row step; degrees become metres at the middle row.
void terrain_cell_sizes(const RasterInfo& info, float* cell_x, float* cell_y) {
    const auto& g = info.geotransform;
    // These are the lengths of the column-step and row-step vectors, so a rotated geotransform
    // still yields the true step sizes.
    double x = std::sqrt(g[1] * g[1] + g[4] * g[4]);
    double y = std::sqrt(g[2] * g[2] + g[5] * g[5]);
    if (is_geographic(info.crs)) {
        const double pi = 3.141592653589793;
        // Example: an origin latitude of 61 with a row step of -0.01 and 200 rows gives 61 - 100 *
        // 0.01 = 60 degrees.
        const double latitude = g[3] + (info.height * 0.5) * g[5];
        // At 60 degrees the cosine is 0.5, so a column step of 0.001 degrees becomes 0.5 * 0.001 *
        // 111320 = 55.66 metres; the row step is scaled without the cosine.
        x = std::cos(pi * latitude / 180.0) * x * 111320.0;
        y = 111320.0 * y;
    }
    *cell_x = static_cast<float>(x);
    *cell_y = static_cast<float>(y);
}

} // namespace

Chain::Chain(std::string path) : path_(std::move(path)) {
    // Rejects a path with an embedded NUL with std::invalid_argument before the chain can hold it.
    check_path_argument(path_);
}

std::shared_ptr<Chain> Chain::with_op(ChainOp op) const {
    // The copy gets its own ops_ vector by value, so the append below leaves the receiver's list
    // unchanged.
    auto copy = std::make_shared<Chain>(*this);
    copy->ops_.push_back(std::move(op));
    return copy;
}

std::shared_ptr<Chain> Chain::algebra(const std::string& expression) const {
    ChainOp op = make_op(ChainOpKind::algebra);
    // The expression is stored as text; this call does not compile or check it.
    op.expression = expression;
    return with_op(std::move(op));
}

std::shared_ptr<Chain> Chain::clip(const std::string& geojson) const {
    ChainOp op = make_op(ChainOpKind::clip);
    op.clip_geojson = geojson;
    return with_op(std::move(op));
}

std::shared_ptr<Chain> Chain::reproject(const std::string& target_crs, double res_x, double res_y,
                                        const std::string& resampling, double nodata,
                                        double te_xmin, double te_ymin, double te_xmax,
                                        double te_ymax) const {
    ChainOp op = make_op(ChainOpKind::reproject);
    op.reproject = reproject_params(target_crs, res_x, res_y, resampling, nodata);
    // Only the x bounds decide whether an extent was given (a NaN counts as given).
    op.reproject.has_extent = te_xmin != 0.0 || te_xmax != 0.0;
    // Without an extent, the te_ fields keep their zero defaults.
    if (op.reproject.has_extent) {
        op.reproject.te_xmin = te_xmin;
        op.reproject.te_ymin = te_ymin;
        op.reproject.te_xmax = te_xmax;
        op.reproject.te_ymax = te_ymax;
    }
    return with_op(std::move(op));
}

std::shared_ptr<Chain> Chain::focal(const std::string& stat, int32_t radius,
                                    const std::string& shape, bool /*clamp_border*/) const {
    const auto stat_code = focal_stat_from_name(stat);
    // The name checks run before any op is built, so an unknown stat or shape throws without
    // creating a chain.
    if (!stat_code) {
        throw std::runtime_error("Unknown focal stat: " + stat);
    }
    const auto shape_code = focal_shape_from_name(shape);
    if (!shape_code) {
        throw std::runtime_error("Unknown focal shape: " + shape);
    }
    ChainOp op = make_op(ChainOpKind::focal);
    op.focal.stat = static_cast<int32_t>(*stat_code);
    op.focal.radius = radius;
    op.focal.shape = static_cast<int32_t>(*shape_code);
    return with_op(std::move(op));
}

std::shared_ptr<Chain> Chain::terrain(const std::vector<std::string>& metrics,
                                      const std::string& unit, double sun_azimuth,
                                      double sun_altitude, const std::string& method) const {
    // Cell sizes come from the source raster at path_, read now, regardless of the ops queued
    // before this one.
    const RasterInfo info = load_raster_info(path_);
    ChainOp op = make_op(ChainOpKind::terrain);
    terrain_cell_sizes(info, &op.terrain.cell_size_x, &op.terrain.cell_size_y);

    // An empty metric list means slope alone, which gives mask 1 and count 1.
    static const std::vector<std::string> default_metrics{"slope"};
    const std::vector<std::string>& names = metrics.empty() ? default_metrics : metrics;
    op.terrain.metric_mask = 0;
    op.terrain.metric_count = 0;
    for (const std::string& name : names) {
        const auto metric = terrain_metric_from_name(name);
        if (!metric) {
            throw std::runtime_error("Unknown terrain metric: " + name);
        }
        // Metric codes are single bits, so the mask collects a set of metrics; a repeated name
        // sets its bit again but still adds one to the count.
        op.terrain.metric_mask |= static_cast<uint32_t>(*metric);
        op.terrain.metric_count += 1;
    }
    op.terrain.unit = unit;
    op.terrain.sun_azimuth = sun_azimuth;
    op.terrain.sun_altitude = sun_altitude;
    op.terrain.method = method;
    return with_op(std::move(op));
}

std::shared_ptr<Chain> Chain::texture(const std::vector<std::string>& features, int32_t window,
                                      int32_t levels, const std::string& direction_mode,
                                      bool log_scale, float val_min, float val_max) const {
    for (const std::string& name : features) {
        if (!is_glcm_feature(name)) {
            throw std::runtime_error("Unknown GLCM feature: " + name);
        }
    }
    ChainOp op = make_op(ChainOpKind::texture);
    // Any mode other than "separate" averages the directions.
    op.texture.average_directions = direction_mode != "separate";
    // The window must have a centre pixel.
    op.texture.window = window % 2 == 0 ? window + 1 : window;
    op.texture.levels = levels;
    op.texture.log_scale = log_scale;
    op.texture.val_min = val_min;
    op.texture.val_max = val_max;
    // The plane count depends on the direction mode alone: 18, one per GLCM feature, or 72, four
    // times as many. The feature list is only validated and does not narrow the output.
    op.texture.band_count = op.texture.average_directions ? 18 : 72;
    return with_op(std::move(op));
}

std::shared_ptr<StackChain> StackChain::with_op(ChainOp op) const {
    // This uses the same copy-then-append step as Chain::with_op; files_ and scenes_ are copied
    // along with the ops.
    auto copy = std::make_shared<StackChain>(*this);
    copy->ops_.push_back(std::move(op));
    return copy;
}

std::shared_ptr<StackChain> StackChain::algebra(const std::string& expression) const {
    ChainOp op = make_op(ChainOpKind::algebra);
    op.expression = expression;
    return with_op(std::move(op));
}

std::shared_ptr<StackChain> StackChain::reproject(const std::string& target_crs, double res_x,
                                                  double res_y, const std::string& resampling,
                                                  double nodata) const {
    ChainOp op = make_op(ChainOpKind::reproject);
    // Unlike Chain::reproject, this takes no extent, so has_extent keeps its false default.
    op.reproject = reproject_params(target_crs, res_x, res_y, resampling, nodata);
    return with_op(std::move(op));
}

} // namespace tarnvale
