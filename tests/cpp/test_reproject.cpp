#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "chain/chain.h"
#include "engine/raster_result.h"
#include "engine/reproject_pool.h"
#include "engine/reproject_sizing.h"
#include "engine/warp_transform.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(ReprojectSizing, UnusableProbeScalesBecomeOne) {
    for (const double s : {0.0, -2.0, nan, 1000.0, 1e9, inf}) EXPECT_EQ(usable_scale(s), 1.0) << s;
    for (const double s : {0.001, 0.5, 999.9}) EXPECT_EQ(usable_scale(s), s);
}

TEST(ReprojectSizing, WindowCapacity) {
    RasterInfo small;
    small.width = 300;
    small.height = 200;
    small.block_width = 256;
    small.block_height = 16;
    const SourceWindow cut = window_capacity(small, 1000, 512, 4.0, 4.0);
    EXPECT_EQ(cut.width, 300);
    EXPECT_EQ(cut.height, 200);

    RasterInfo large = small;
    large.width = 100000;
    large.height = 100000;
    large.block_width = 512;
    large.block_height = 512;
    const SourceWindow c = window_capacity(large, 1000, 512, 2.0, 0.5);
    EXPECT_EQ(c.width, 3000 + 1024 + 128);
    EXPECT_EQ(c.height, 384 + 1024 + 128);
}

TEST(ReprojectSizing, WorkersFitDeviceAndHostBudgets) {
    constexpr uint64_t mib = 1048576;
    struct Case {
        int32_t limit;
        uint64_t window, strip, free_device, host;
        int32_t workers;
    };
    const Case cases[] = {
        {4, 100 * mib, 16 * mib, 8000 * mib, 64000 * mib, 4},
        {11, 1024 * mib, 0, 4096 * mib, 64000 * mib, 3}, // 0.9 x 4 GiB holds 3 windows
        {11, 100 * mib, 100 * mib, 8000 * mib, 500 * mib, 2},
        {11, 4096 * mib, 0, 1024 * mib, 100 * mib, 1}, // never fewer than one
        {6, 0, 0, 0, 0, 6},
    };
    for (const Case& c : cases) {
        const ReprojectWorkers w =
            reproject_workers(c.limit, c.window, c.strip, c.free_device, c.host);
        EXPECT_EQ(w.count, c.workers) << c.limit << " " << c.window << " " << c.free_device;
    }
    EXPECT_EQ(reproject_workers(4, mib, 0, 8000 * mib, 64000 * mib).device_budget / mib, 7200u);
}

TEST(ReprojectSizing, ControlWindowKeepsInsideSourceAndCapacity) {
    RasterInfo source;
    source.width = 300;
    source.height = 200;
    const SourceWindow capacity{0, 0, 100, 200};
    struct Case {
        const char* name;
        double u[2], v[2];
        SourceWindow expected;
    };
    const Case cases[] = {
        {"margin of two", {10.5, 20.2}, {30.0, 40.9}, {8, 28, 16, 16}},
        {"cut to the capacity", {10.0, 250.0}, {0.0, 10.0}, {8, 0, 100, 13}},
        {"clamped at the source edges", {-50.0, 400.0}, {-1.0, 250.0}, {0, 0, 100, 200}},
        {"wholly beyond the far edges", {1e12, 2e12}, {500.0, 600.0}, {299, 199, 1, 1}},
        {"wholly before the near edges", {-90.0, -80.0}, {-9.0, -8.0}, {0, 0, 1, 1}},
        {"NaN points are skipped", {nan, 5.0}, {nan, 5.0}, {3, 3, 5, 5}},
    };
    for (const Case& c : cases) {
        const SourceWindow w = control_window(c.u, c.v, 2, source, capacity);
        EXPECT_EQ(w.x0, c.expected.x0) << c.name;
        EXPECT_EQ(w.y0, c.expected.y0) << c.name;
        EXPECT_EQ(w.width, c.expected.width) << c.name;
        EXPECT_EQ(w.height, c.expected.height) << c.name;
    }
}

RasterInfo utm_grid() {
    RasterInfo g;
    g.width = 64;
    g.height = 48;
    g.geotransform = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
    g.crs = test::wkt_of_epsg(32633);
    return g;
}

TEST(WarpTransform, RefusesWhatCannotBeMapped) {
    RasterInfo unknown = utm_grid();
    unknown.crs = "";
    EXPECT_EQ(test::error_of([&] { make_warp_transform(utm_grid(), unknown); }),
              "Cannot create coordinate transformation for warp.");
    RasterInfo singular = utm_grid();
    singular.geotransform = {0.0, 1.0, 2.0, 0.0, 2.0, 4.0};
    EXPECT_EQ(test::error_of([&] { make_warp_transform(singular, utm_grid()); }),
              "Cannot invert the source geotransform: 0, 1, 2, 0, 2, 4");
}

TEST(WarpTransform, MapsPixelsAndMarksPointsThatFail) {
    RasterInfo target = utm_grid();
    target.geotransform = {500300.0, 60.0, 0.0, 3999700.0, 0.0, -60.0}; // 10 pixels in, coarser
    const WarpTransform same = make_warp_transform(utm_grid(), target);
    double x[2] = {0.0, 2.5};
    double y[2] = {0.0, 1.0};
    EXPECT_EQ(map_target_to_source(same, x, y, 2), 2);
    EXPECT_NEAR(x[0], 10.0, 1e-9);
    EXPECT_NEAR(y[0], 10.0, 1e-9);
    EXPECT_NEAR(x[1], 15.0, 1e-9);
    EXPECT_NEAR(y[1], 12.0, 1e-9);

    // Orthographic coordinates beyond the visible disk have no inverse.
    RasterInfo ortho = utm_grid();
    ortho.crs = "";
    {
        OGRSpatialReference srs;
        srs.importFromProj4("+proj=ortho +lat_0=36 +lon_0=15 +datum=WGS84");
        char* raw = nullptr;
        srs.exportToWkt(&raw);
        ortho.crs = raw;
        CPLFree(raw);
    }
    ortho.geotransform = {0.0, 1000.0, 0.0, 0.0, 0.0, -1000.0};
    const WarpTransform disk = make_warp_transform(utm_grid(), ortho);
    double u[2] = {0.0, 7000.0}; // the disk's centre, then 7000 km east of it
    double v[2] = {0.0, 0.0};
    EXPECT_EQ(map_target_to_source(disk, u, v, 2), 1);
    EXPECT_TRUE(std::isfinite(u[0]) && std::isfinite(v[0]));
    EXPECT_TRUE(std::isnan(u[1]) && std::isnan(v[1]));
}

// Executions of like chains reuse the pool's contexts; a change of resampling rebuilds them.
TEST(ReprojectEngine, PoolIsKeptWhileTheSizesStay) {
    const std::string path = test::write_test_raster("reproject_pool.tif", {});
    const auto run = [&](const char* resampling) {
        const auto chain =
            Chain(path).reproject("EPSG:4326", 0, 0, resampling, -1, 0, 0, 0, 0)->algebra("B1");
        return chain->to_memory(false);
    };
    const auto first = run("nearest");
    ASSERT_FALSE(reproject_pool.contexts.empty());
    const float* window = reproject_pool.contexts[0].window_host;
    const auto second = run("nearest");
    EXPECT_EQ(reproject_pool.contexts[0].window_host, window);
    EXPECT_EQ(second->data, first->data);
    run("bilinear");
    ASSERT_TRUE(reproject_pool.key.has_value());
    EXPECT_EQ(reproject_pool.key->resampling, 1);
}

} // namespace
} // namespace tarnvale
