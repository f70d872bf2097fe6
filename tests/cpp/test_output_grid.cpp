/*
 * Checks compute_target_grid, which derives the output grid of a reprojection from a source
 * RasterInfo and ReprojectParams: its size, geotransform and CRS. Also checks output_grid, which
 * gives a chain's output grid. The target keeps the source's pixel count unless both resolutions
 * are given, and an extent with a resolution fixes the origin and size directly. The grid also
 * carries fixed output settings: tiled, 512-wide blocks, band interleave and the source's band
 * count. Unknown CRSs, impossible transforms and sizes out of range are thrown as runtime_error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "chain/output_grid.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

// A 100 x 50 source in UTM 33N with 30 m pixels.
RasterInfo utm_source() {
    // Origin (500000, 4000000), 30 m pixels, north up: the source covers 3000 m by 1500 m.
    RasterInfo source;
    source.width = 100;
    source.height = 50;
    source.band_count = 3;
    source.geotransform = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
    source.crs = test::wkt_of_epsg(32633);
    return source;
}

// Resolutions left at 0 count as not given.
ReprojectParams to(const char* crs, double res_x = 0, double res_y = 0) {
    ReprojectParams p;
    p.target_crs = crs;
    p.res_x = res_x;
    p.res_y = res_y;
    return p;
}

TEST(TargetGrid, WithoutResolutionKeepsTheSourceSize) {
    const RasterInfo grid = compute_target_grid(utm_source(), to("EPSG:32633"));
    EXPECT_EQ(grid.width, 100);
    EXPECT_EQ(grid.height, 50);
    EXPECT_NEAR(grid.geotransform[0], 500000.0, 1e-6);
    EXPECT_NEAR(grid.geotransform[1], 30.0, 1e-9);
    EXPECT_NEAR(grid.geotransform[3], 4000000.0, 1e-6);
    EXPECT_NEAR(grid.geotransform[5], -30.0, 1e-9);
    EXPECT_TRUE(grid.tiled);
    EXPECT_EQ(grid.block_width, 512);
    EXPECT_EQ(grid.data_type, 6);
    EXPECT_EQ(grid.band_count, 3);
    EXPECT_EQ(grid.interleave, "BAND");
}

// When both resolutions are positive, the size is the 3000 by 1500 m extent divided by them, so 60
// m gives 50 x 25.
TEST(TargetGrid, ResolutionRules) {
    struct Case {
        double res_x, res_y;
        int width, height;
    };
    const Case cases[] = {
        {10, 0, 100, 50},                             // one given is not enough: both derived
        {-60, 60, 100, 50},                           // negative counts as not given
        {60, 60, 50, 25},   {2000 / 7.0, 600, 11, 3}, // 10.5 columns round to 11, 2.5 rows to 3
        {4000, 4000, 1, 1},                           // less than half a pixel still gives one
    };
    for (const Case& k : cases) {
        const RasterInfo grid =
            compute_target_grid(utm_source(), to("EPSG:32633", k.res_x, k.res_y));
        EXPECT_EQ(grid.width, k.width) << k.res_x;
        EXPECT_EQ(grid.height, k.height) << k.res_x;
    }
}

TEST(TargetGrid, GeographicTargetIsInLongitudeAndLatitude) {
    const RasterInfo grid = compute_target_grid(utm_source(), to("EPSG:4326"));
    // UTM 33N at northing 4000 km: about 15 degrees east, 36 degrees north.
    EXPECT_NEAR(grid.geotransform[0], 15.0, 0.1);
    EXPECT_NEAR(grid.geotransform[3], 36.1, 0.2);
    EXPECT_GT(grid.geotransform[1], 0.0);
    EXPECT_LT(grid.geotransform[5], 0.0);
    EXPECT_NE(grid.crs.find("WGS 84"), std::string::npos);
}

// The grid is anchored at the extent's top left, (0, 500). 1000 / 10 gives 100 columns and 400 /
// 20 gives 20 rows, and the geotransform must match exactly.
TEST(TargetGrid, ExtentWithResolutionCoversTheExtent) {
    ReprojectParams p = to("EPSG:32633", 10, 20);
    p.has_extent = true;
    p.te_xmin = 0;
    p.te_ymin = 100;
    p.te_xmax = 1000;
    p.te_ymax = 500;
    const RasterInfo grid = compute_target_grid(utm_source(), p);
    EXPECT_EQ(grid.width, 100);
    EXPECT_EQ(grid.height, 20);
    const std::array<double, 6> expected{0, 10, 0, 500, 0, -20};
    EXPECT_EQ(grid.geotransform, expected);
}

TEST(TargetGrid, Failures) {
    try {
        compute_target_grid(utm_source(), to("EPSG:999999"));
        // ADD_FAILURE records a failure if the call returns instead of throwing.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid target CRS: EPSG:999999");
    }
    RasterInfo no_crs = utm_source();
    no_crs.crs.clear();
    try {
        compute_target_grid(no_crs, to("EPSG:4326"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create forward coordinate transformation.");
    }
    // The far side of the globe has no orthographic coordinate.
    RasterInfo world = utm_source();
    world.width = 80;
    world.height = 20;
    // This source spans longitudes 100 to 180 and latitudes 10 to -10, all beyond the hemisphere
    // an orthographic view centred on (0, 0) shows. The message must name the target.
    world.geotransform = {100, 1, 0, 10, 0, -1};
    world.crs = test::wkt_of_epsg(4326);
    try {
        compute_target_grid(world, to("+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("+proj=ortho"), std::string::npos) << e.what();
    }
    // 1e-6 m pixels over 3000 m make 3000 / 1e-6 = 3e9 columns, which the message reports as out
    // of range.
    ReprojectParams huge = to("EPSG:32633", 1e-6, 1e-6);
    try {
        compute_target_grid(utm_source(), huge);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("out of range: 3000000000"), std::string::npos)
            << e.what();
    }
}

// Without a reprojection, the output grid is the source raster's own, 64 columns wide. With two
// chained reprojections, the grid checked is the one the first reprojection, at 60 m, decides.
TEST(OutputGrid, FirstReprojectionDecides) {
    const std::string path = test::write_test_raster("grid.tif", {});
    const Chain c(path);
    const RasterInfo source = output_grid(c);
    EXPECT_EQ(source.width, 64);
    EXPECT_EQ(source.crs, load_raster_info(path).crs);
    const auto twice = c.reproject("EPSG:32633", 60, 60, "bilinear", 0, 0, 0, 0, 0)
                           ->reproject("EPSG:4326", 0, 0, "bilinear", 0, 0, 0, 0, 0);
    const RasterInfo grid = output_grid(*twice);
    EXPECT_EQ(grid.width, 32);
    EXPECT_EQ(grid.height, 24);
}

} // namespace
} // namespace tarnvale
