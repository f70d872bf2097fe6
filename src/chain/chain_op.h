#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale {

enum class ChainOpKind : int32_t {
    algebra = 0,
    clip = 2,
    reproject = 3,
    focal = 4,
    terrain = 5,
    texture = 6,
    zonal = 7,
};

enum class FocalStat : int32_t { mean = 0, sum, min, max, std, variance, median, range };
enum class FocalShape : int32_t { square = 0, circle = 1 };
enum class ResamplingMode : int32_t { nearest = 0, bilinear = 1 };

// Bit values of TerrainParams::metric_mask; the kernel writes planes in increasing bit order.
enum class TerrainMetric : uint32_t {
    slope = 1,
    aspect = 2,
    hillshade = 4,
    tri = 8,
    tpi = 16,
    roughness = 32,
    prof_curv = 64,
    plan_curv = 128,
    total_curv = 256,
};

// Output plane of each GLCM feature is its index here.
inline constexpr int glcm_feature_count = 18;
extern const std::array<const char*, glcm_feature_count> glcm_feature_names;

std::optional<FocalStat> focal_stat_from_name(const std::string& name);
std::optional<FocalShape> focal_shape_from_name(const std::string& name);
std::optional<TerrainMetric> terrain_metric_from_name(const std::string& name);
ResamplingMode resampling_from_name(const std::string& name);
bool is_glcm_feature(const std::string& name);

struct ReprojectParams {
    std::string target_crs;
    double res_x = 0.0;
    double res_y = 0.0;
    int32_t resampling = static_cast<int32_t>(ResamplingMode::bilinear);
    double nodata = -9999.0;
    bool has_extent = false;
    double te_xmin = 0.0;
    double te_ymin = 0.0;
    double te_xmax = 0.0;
    double te_ymax = 0.0;
};

struct FocalParams {
    int32_t stat = static_cast<int32_t>(FocalStat::mean);
    int32_t radius = 1;
    int32_t shape = static_cast<int32_t>(FocalShape::square);
};

struct TerrainParams {
    std::string unit = "degrees";
    double sun_azimuth = 315.0;
    double sun_altitude = 45.0;
    std::string method = "horn";
    float cell_size_x = 1.0f;
    float cell_size_y = 1.0f;
    uint32_t metric_mask = 0;
    int32_t metric_count = 1;
};

struct TextureParams {
    int32_t window = 11;
    int32_t levels = 32;
    bool average_directions = true;
    bool log_scale = false;
    float val_min = 0.0f;
    float val_max = 0.0f;
    int32_t band_count = 18;
};

struct ZonalParams {
    std::string geojson;
    int32_t band = 1;
};

// Filled by the temporal engine for its own plan; not part of ChainOp.
struct TemporalParams {
    int32_t op = 0;
    int32_t t0 = 0;
    int32_t t1 = -1;
    std::vector<float> time_values;
    float trend_denominator = 1.0f;
};

// One queued operation. Every op carries every parameter group; only its own kind's group
// differs from the defaults.
struct ChainOp {
    ChainOpKind kind = ChainOpKind::algebra;
    std::string expression;
    std::string clip_geojson;
    ReprojectParams reproject;
    FocalParams focal;
    TerrainParams terrain;
    TextureParams texture;
    ZonalParams zonal;
};

} // namespace tarnvale
