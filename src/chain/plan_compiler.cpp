#include "chain/plan_compiler.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include <gdal_alg.h>

#include "chain/algebra_compiler.h"
#include "chain/gdal_handles.h"
#include "chain/output_grid.h"
#include "chain/rasterize.h"

namespace tarnvale {
namespace {

// The engines read band index + 1 for every listed band, so a reference to a band the source
// lacks is refused here rather than read.
void check_band_references(const std::vector<int32_t>& bands, const RasterInfo& source) {
    for (const int32_t band : bands) {
        if (band < 0 || band >= source.band_count) {
            throw std::runtime_error("Band reference B" + std::to_string(int64_t(band) + 1) +
                                     " is out of range: the source has " +
                                     std::to_string(source.band_count) + " band(s)");
        }
    }
}

void rasterize_polygon(const OGRPolygon& polygon, const double inverse[6], const RasterInfo& grid,
                       ClipSpans& spans) {
    // Holes are never subtracted: only the exterior ring bounds the mask.
    if (const OGRLinearRing* ring = polygon.getExteriorRing()) {
        rasterize_ring_spans(*ring, inverse, grid, spans);
    }
}

// Adds one clip's polygons to the plan's mask; a geometry that holds no polygon adds nothing,
// so with no other clip every pixel is masked out.
void add_clip(const std::string& geojson, const RasterInfo& grid, ExecutionPlan& plan) {
    plan.has_clip = true;
    GeometryPtr geometry;
    {
        QuietGdalErrors quiet(CPLQuietErrorHandler);
        geometry.reset(OGRGeometryFactory::createFromGeoJson(geojson.c_str(), -1));
    }
    if (!geometry) {
        throw std::runtime_error("Invalid GeoJSON for clip operation.");
    }
    std::array<double, 6> forward = grid.geotransform; // GDAL takes it non-const
    double inverse[6];
    if (!GDALInvGeoTransform(forward.data(), inverse)) {
        throw std::runtime_error("Cannot invert the clip grid's geotransform: " +
                                 geotransform_text(grid.geotransform));
    }
    const OGRwkbGeometryType type = OGR_GT_Flatten(geometry->getGeometryType());
    if (type == wkbPolygon) {
        rasterize_polygon(*geometry->toPolygon(), inverse, grid, plan.clip_spans);
    } else if (type == wkbMultiPolygon) {
        const OGRMultiPolygon& members = *geometry->toMultiPolygon();
        for (int i = 0; i < members.getNumGeometries(); ++i) {
            rasterize_polygon(*members.getGeometryRef(i), inverse, grid, plan.clip_spans);
        }
    }
}

} // namespace

ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const RasterInfo& source) {
    ExecutionPlan plan;
    for (const ChainOp& op : ops) {
        if (op.kind == ChainOpKind::reproject) {
            plan.has_reproject = true;
            plan.reproject = op.reproject;
            plan.target_grid = compute_target_grid(source, plan.reproject);
            break;
        }
    }
    // Clips are rasterised on the output grid wherever they stand in the chain.
    const RasterInfo& clip_grid = plan.has_reproject ? plan.target_grid : source;

    std::vector<int32_t> bands;
    bool algebra_seen = false;
    bool neighbourhood_seen = false;
    for (const ChainOp& op : ops) {
        switch (op.kind) {
            case ChainOpKind::algebra:
                plan.program = compile_expression(op.expression, bands);
                check_band_references(bands, source);
                algebra_seen = true;
                break;
            case ChainOpKind::clip: add_clip(op.clip_geojson, clip_grid, plan); break;
            case ChainOpKind::reproject: break;
            case ChainOpKind::focal:
                plan.has_focal = true;
                plan.focal = op.focal;
                plan.output_band_count = 1;
                neighbourhood_seen = true;
                break;
            case ChainOpKind::terrain:
                plan.has_terrain = true;
                plan.terrain = op.terrain;
                plan.output_band_count = op.terrain.metric_count;
                neighbourhood_seen = true;
                break;
            case ChainOpKind::texture:
                plan.has_texture = true;
                plan.texture = op.texture;
                plan.output_band_count = op.texture.band_count;
                neighbourhood_seen = true;
                break;
            case ChainOpKind::zonal:
                plan.has_zonal = true;
                plan.zonal = op.zonal;
                break;
        }
    }
    if (!algebra_seen && !neighbourhood_seen && !plan.has_zonal) {
        throw std::runtime_error(
            "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
            "zonal_stats() operation.");
    }
    if (bands.empty()) {
        bands.push_back(0); // the neighbourhood engine reads the first listed band
    }
    plan.bands = std::move(bands);
    return plan;
}

} // namespace tarnvale
