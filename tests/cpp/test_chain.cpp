/*
 * Checks how Chain and StackChain record operations without running them. Each operation method
 * returns a new chain through a pointer: it holds the source's ops plus one appended op record,
 * and the source is left as it was. Most tests call one operation and inspect the record in
 * ops()[0]: its kind, its per-kind parameters, or the error text that error_of catches. Terrain is
 * the one operation here that opens the source, and it reports a missing file before it checks
 * metric names. So its tests write real rasters through test_rasters, while the others only pass a
 * path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chain/chain.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

using test::error_of;

// Two identical calls give two distinct objects, each with one op. Clipping the first gives a
// two-op chain, the first still has one op, and the path carries over unchanged.
TEST(Chain, OperationMethodsCopyAndNeverMutate) {
    const Chain c("a.tif");
    const auto first = c.algebra("B1");
    const auto second = c.algebra("B1");
    EXPECT_TRUE(c.ops().empty());
    ASSERT_EQ(first->ops().size(), 1u);
    ASSERT_EQ(second->ops().size(), 1u);
    EXPECT_NE(first.get(), second.get());
    const auto longer = first->clip("{}");
    EXPECT_EQ(first->ops().size(), 1u);
    ASSERT_EQ(longer->ops().size(), 2u);
    EXPECT_EQ(longer->ops()[1].kind, ChainOpKind::clip);
    EXPECT_EQ(longer->path(), "a.tif");
}

// The stat name is checked before the shape: "modal" with the bad shape "hexagon" reports the
// stat. Names are case-sensitive, so "MEAN" fails. The radius is not validated, so -3 is stored as
// given. Stat and shape are stored as int32 enum codes.
TEST(Chain, FocalLooksUpStatBeforeShape) {
    const Chain c("a.tif");
    EXPECT_EQ(error_of([&] { c.focal("MEAN", 1, "square", true); }), "Unknown focal stat: MEAN");
    EXPECT_EQ(error_of([&] { c.focal("mean", 1, "hexagon", true); }),
              "Unknown focal shape: hexagon");
    EXPECT_EQ(error_of([&] { c.focal("modal", 1, "hexagon", true); }), "Unknown focal stat: modal");
    const auto op = c.focal("median", -3, "circle", false)->ops()[0];
    EXPECT_EQ(op.focal.stat, int32_t(FocalStat::median));
    EXPECT_EQ(op.focal.radius, -3);
    EXPECT_EQ(op.focal.shape, int32_t(FocalShape::circle));
}

// Resampling "nearest" maps to code 0, and every other name, including "" and "Nearest", maps to
// 1. An extent counts only when an x bound is nonzero. For example, {0,5,0,9} has both x bounds at
// zero, so it gets no extent and its y bounds are stored as zeros. {0,1,7,2} has xmax 7, so it
// keeps all four bounds.
TEST(Chain, ReprojectResamplingAndExtentRule) {
    const Chain c("a.tif");
    struct Case {
        const char* resampling;
        double te[4];
        int32_t code;
        bool has_extent;
        double stored[4];
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"nearest", {0, 0, 0, 0}, 0, false, {0, 0, 0, 0}},
        {"bilinear", {0, 5, 0, 9}, 1, false, {0, 0, 0, 0}}, // y bounds alone are no extent
        {"", {-10, 0, 0, 0}, 1, true, {-10, 0, 0, 0}},
        {"Nearest", {0, 1, 7, 2}, 1, true, {0, 1, 7, 2}},
    };
    for (const Case& k : cases) {
        const auto op =
            c.reproject("EPSG:4326", 0, 0, k.resampling, -1, k.te[0], k.te[1], k.te[2], k.te[3])
                ->ops()[0];
        EXPECT_EQ(op.reproject.resampling, k.code) << k.resampling;
        EXPECT_EQ(op.reproject.has_extent, k.has_extent) << k.resampling;
        const double got[4] = {op.reproject.te_xmin, op.reproject.te_ymin, op.reproject.te_xmax,
                               op.reproject.te_ymax};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i], k.stored[i]) << k.resampling << " bound " << i;
        }
    }
    // NaN never compares equal to zero, so a NaN xmin counts as a set bound.
    EXPECT_TRUE(c.reproject("EPSG:4326", 0, 0, "", 0, nan, 0, 0, 0)->ops()[0].reproject.has_extent);
}

// The mask keeps one bit per distinct metric, while the count counts list entries. An empty list
// gives mask 1, count 1, the same as "slope". Listing "slope" twice gives mask 1, count 2. Slope,
// aspect and tpi give 19 = 1|2|16. Total_curv and hillshade give 260, bits 2 and 8.
TEST(Chain, TerrainMetricsMaskAndCount) {
    const std::string path = test::write_test_raster("terrain_metrics.tif", {});
    const Chain c(path);
    struct Case {
        std::vector<std::string> metrics;
        uint32_t mask;
        int32_t count;
    };
    const Case cases[] = {
        {{}, 1, 1},
        {{"slope", "slope"}, 1, 2},
        {{"slope", "aspect", "tpi"}, 19, 3},
        {{"total_curv", "hillshade"}, 260, 2},
    };
    for (const Case& k : cases) {
        const auto op = c.terrain(k.metrics, "degrees", 315, 45, "horn")->ops()[0];
        EXPECT_EQ(op.terrain.metric_mask, k.mask);
        EXPECT_EQ(op.terrain.metric_count, k.count);
    }
    // Names are case-sensitive, and the first unknown name in list order is the one reported.
    EXPECT_EQ(error_of([&] {
                  c.terrain({"slope", "Slope", "x"}, "degrees", 315, 45, "horn");
              }),
              "Unknown terrain metric: Slope");
    // Unit and method strings are stored verbatim without validation, and so are the sun angles.
    const auto op = c.terrain({}, "furlongs", 10, 20, "zt")->ops()[0];
    EXPECT_EQ(op.terrain.unit, "furlongs");
    EXPECT_EQ(op.terrain.method, "zt");
    EXPECT_EQ(op.terrain.sun_azimuth, 10);
    EXPECT_EQ(op.terrain.sun_altitude, 20);
}

// The source is opened before the names are checked, so a missing file gives "Cannot open" rather
// than an unknown-metric error.
TEST(Chain, TerrainOpensTheSourceBeforeLookingAtNames) {
    const std::string path = test::temp_dir() + "/missing.tif";
    EXPECT_EQ(error_of([&] { Chain(path).terrain({"nonsense"}, "", 0, 0, ""); }),
              "Cannot open: " + path);
}

// A projected SRS takes its cell sizes straight from the geotransform. A geographic SRS converts
// degrees to metres at the latitude of the middle row. In latitude60 that row is at 60.024 - 24 *
// 0.001 = 60.0. There the y size stays 111.32 m, and the x size is scaled by cos 60 = 0.5, giving
// 55.66.
TEST(Chain, TerrainCellSizes) {
    struct Case {
        const char* name;
        const char* srs;
        double gt[6];
        int height;
        float cell_x, cell_y;
    };
    const Case cases[] = {
        {"projected", "EPSG:32633", {500000, 30, 0, 4000000, 0, -30}, 48, 30.0f, 30.0f},
        // Middle row on the equator: 0.001 degrees are 111.32 m both ways.
        {"equator", "EPSG:4326", {10, 0.001, 0, 0.024, 0, -0.001}, 48, 111.32f, 111.32f},
        {"latitude60", "EPSG:4326", {10, 0.001, 0, 60.024, 0, -0.001}, 48, 55.66f, 111.32f},
    };
    for (const Case& k : cases) {
        test::TestRasterSpec spec;
        spec.srs = k.srs;
        // Copies all six geotransform coefficients into the spec.
        std::copy(k.gt, k.gt + 6, spec.geotransform);
        spec.height = k.height;
        const auto op = Chain(test::write_test_raster(std::string(k.name) + ".tif", spec))
                            .terrain({}, "degrees", 315, 45, "horn")
                            ->ops()[0];
        EXPECT_NEAR(op.terrain.cell_size_x, k.cell_x, 1e-3) << k.name;
        EXPECT_NEAR(op.terrain.cell_size_y, k.cell_y, 1e-3) << k.name;
    }
}

// An even window is bumped up to the next odd size: 10 becomes 11 and 0 becomes 1. Only the exact
// "separate" keeps directions apart, so "Separate" averages. With an empty feature list, averaging
// gives 18 bands and keeping directions apart gives 72, four times as many. Levels and log_scale
// are stored as given.
TEST(Chain, TextureWindowDirectionsAndFeatures) {
    const Chain c("a.tif");
    struct Case {
        int32_t window, stored;
        const char* mode;
        bool average;
        int32_t bands;
    };
    const Case cases[] = {
        {10, 11, "average", true, 18}, {0, 1, "separate", false, 72}, {7, 7, "Separate", true, 18}};
    for (const Case& k : cases) {
        const auto op = c.texture({}, k.window, 16, k.mode, true, 1, 2)->ops()[0];
        EXPECT_EQ(op.texture.window, k.stored);
        EXPECT_EQ(op.texture.average_directions, k.average);
        EXPECT_EQ(op.texture.band_count, k.bands);
        EXPECT_EQ(op.texture.levels, 16);
        EXPECT_TRUE(op.texture.log_scale);
    }
    // The first unknown feature in list order is reported, so "glow" is named rather than "nope".
    EXPECT_EQ(error_of([&] {
                  c.texture({"contrast", "glow", "nope"}, 11, 32, "", false, 0, 0);
              }),
              "Unknown GLCM feature: glow");
    EXPECT_NO_THROW(c.texture({"imc2", "asm"}, 11, 32, "", false, 0, 0));
}

// Each call copies the file list and scene infos into the new stack. Reproject without bounds has
// no extent, "nearest" is code 0, and the nodata argument 7 is stored.
TEST(StackChain, OperationsCopyScenesAndAppend) {
    const StackChain s({"a.tif", "b.tif"}, {RasterInfo{}, RasterInfo{}});
    const auto t = s.algebra("B1")->reproject("EPSG:4326", 1, 2, "nearest", 7);
    EXPECT_TRUE(s.ops().empty());
    ASSERT_EQ(t->ops().size(), 2u);
    EXPECT_EQ(t->files(), s.files());
    EXPECT_EQ(t->scenes().size(), 2u);
    EXPECT_EQ(t->ops()[1].reproject.resampling, 0);
    EXPECT_FALSE(t->ops()[1].reproject.has_extent);
    EXPECT_EQ(t->ops()[1].reproject.nodata, 7);
}

} // namespace
} // namespace tarnvale
