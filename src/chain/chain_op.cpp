/*
 * Maps the text names that callers pass for focal stats and shapes, terrain metrics, resampling
 * modes and GLCM features to their codes. Each lookup is a linear scan of a small table. Unknown
 * names give an empty optional, with two exceptions: resampling falls back to bilinear, and a GLCM
 * name only reports whether it exists.
 */
#include "chain/chain_op.h"

#include <algorithm>
#include <utility>

namespace tarnvale {

// The order of this array fixes each feature's output plane, so inserting or reordering names
// moves the planes.
const std::array<const char*, glcm_feature_count> glcm_feature_names = {
    "asm",
    "contrast",
    "correlation",
    "variance",
    "homogeneity",
    "sum_average",
    "sum_variance",
    "sum_entropy",
    "entropy",
    "diff_variance",
    "diff_entropy",
    "dissimilarity",
    "autocorrelation",
    "max_probability",
    "cluster_shade",
    "cluster_prominence",
    "imc1",
    "imc2",
};

namespace {

// Matching is exact and case-sensitive, so "Mean" is unknown. The first matching entry wins, and a
// name that matches none returns nullopt.
template <class Code, size_t N>
std::optional<Code> lookup(const std::pair<const char*, Code> (&table)[N],
                           const std::string& name) {
    for (const auto& [entry_name, code] : table) {
        if (name == entry_name) {
            return code;
        }
    }
    return std::nullopt;
}

const std::pair<const char*, FocalStat> focal_stats[] = {
    {"mean", FocalStat::mean},     {"sum", FocalStat::sum},     {"min", FocalStat::min},
    {"max", FocalStat::max},       {"std", FocalStat::std},     {"variance", FocalStat::variance},
    {"median", FocalStat::median}, {"range", FocalStat::range},
};

const std::pair<const char*, FocalShape> focal_shapes[] = {
    {"square", FocalShape::square},
    {"circle", FocalShape::circle},
};

// The codes here are bit values, which Chain::terrain ORs into its metric mask.
const std::pair<const char*, TerrainMetric> terrain_metrics[] = {
    {"slope", TerrainMetric::slope},
    {"aspect", TerrainMetric::aspect},
    {"hillshade", TerrainMetric::hillshade},
    {"tri", TerrainMetric::tri},
    {"tpi", TerrainMetric::tpi},
    {"roughness", TerrainMetric::roughness},
    {"prof_curv", TerrainMetric::prof_curv},
    {"plan_curv", TerrainMetric::plan_curv},
    {"total_curv", TerrainMetric::total_curv},
};

} // namespace

std::optional<FocalStat> focal_stat_from_name(const std::string& name) {
    return lookup(focal_stats, name);
}

std::optional<FocalShape> focal_shape_from_name(const std::string& name) {
    return lookup(focal_shapes, name);
}

std::optional<TerrainMetric> terrain_metric_from_name(const std::string& name) {
    return lookup(terrain_metrics, name);
}

ResamplingMode resampling_from_name(const std::string& name) {
    // Example: "cubic" and "" both yield bilinear.
    return name == "nearest" ? ResamplingMode::nearest : ResamplingMode::bilinear;
}

bool is_glcm_feature(const std::string& name) {
    return std::any_of(glcm_feature_names.begin(), glcm_feature_names.end(),
                       [&](const char* feature) { return name == feature; });
}

} // namespace tarnvale
