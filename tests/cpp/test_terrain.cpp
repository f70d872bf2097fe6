/*
 * Checks the terrain kernel, under every kernel way, on small elevation grids built from
 * closed-form surfaces whose metrics can be worked out by hand. run_terrain returns consecutive
 * planes of width x height floats, one per metric selected in metric_mask, in the bit order of the
 * constants below. Planes beyond the selection keep the value unwritten. The cases cover flat
 * ground, the four rising directions under both Horn's and Zevenbergen's gradients, slope units,
 * hillshade, a parabola's window metrics, plane selection, edge repetition with the halo-row
 * layout, and a refused launch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "neighbourhood_kernel_runs.h"
#include "test_rasters.h"

namespace tarnvale::test {
namespace {

// Bit flags of metric_mask. every_metric is 511 = 2^9 - 1 and sets all nine, and FlatGround's
// expected array lists the planes in this same order.
constexpr unsigned slope = 1, aspect = 2, hillshade = 4, tri = 8, tpi = 16, roughness = 32,
                   prof_curv = 64, plan_curv = 128, total_curv = 256, every_metric = 511;
const float pi = 3.14159265f;

// Fills the grid row by row, so z(x, y) lands at values[y * width + x], the layout that
// plane_value and the direct indexing below rely on.
Grid surface(int width, int height, const std::function<float(int, int)>& z) {
    Grid g{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) g.values.push_back(z(x, y));
    return g;
}

// Metric k of the selection at the pixel, from planes of width x height.
float plane_value(const std::vector<float>& out, int width, int height, int k, int x, int y) {
    // The casts make the offset arithmetic run in size_t, and plane k starts k * width * height
    // floats in.
    return out[static_cast<std::size_t>(k) * width * height + static_cast<std::size_t>(y) * width +
               x];
}

class TerrainKernel : public KernelWayTest {};

TEST_P(TerrainKernel, FlatGround) {
    TerrainRun run;
    run.s.metric_mask = every_metric;
    run.s.sun_altitude = 30.0f * pi / 180.0f;
    const Grid flat = surface(7, 5, [](int, int) { return 250.0f; });
    const std::vector<float> out = run_terrain(way(), flat, 7, 5, run);
    // On flat ground slope is 0 and aspect is undefined, reported as -9999. Hillshade is 255 x
    // cos(90 - 30 degrees) = 127.5, and every window and curvature metric is 0, edge pixels
    // included.
    const float expected[] = {0.0f, -9999.0f, 255.0f * std::cos(pi / 2 - run.s.sun_altitude),
                              0.0f, 0.0f,     0.0f,
                              0.0f, 0.0f,     0.0f};
    for (int k = 0; k < 9; ++k) {
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_NEAR(plane_value(out, 7, 5, k, x, y), expected[k], 1e-3f) << "plane " << k;
    }
}

struct AspectCase {
    const char* name;
    std::function<float(int, int)> z;
    float aspect;
};

TEST_P(TerrainKernel, AspectOfPlanesRisingInEachDirection) {
    // Each expected angle is the direction in which z grows, clockwise from the way of decreasing
    // row: growth with the column gives 90, growth toward row 0 gives 0.
    const AspectCase cases[] = {
        {"increasing column", [](int x, int) { return float(x); }, 90.0f},
        {"decreasing row", [](int, int y) { return -float(y); }, 0.0f},
        {"increasing row", [](int, int y) { return float(y); }, 180.0f},
        {"decreasing column", [](int x, int) { return -float(x); }, 270.0f},
    };
    for (bool zevenbergen : {false, true}) {
        TerrainRun run;
        run.s.metric_mask = aspect;
        run.s.zevenbergen = zevenbergen;
        run.planes = 1;
        for (const AspectCase& c : cases) {
            const std::vector<float> out = run_terrain(way(), surface(5, 5, c.z), 5, 5, run);
            // An angle of 0 may come out just below 360.
            const float a = std::fmod(plane_value(out, 5, 5, 0, 2, 2) + 0.01f, 360.0f) - 0.01f;
            // Pixel (2, 2) is the centre of the 5 x 5 grid, so its window stays off the edges. The
            // fold above turns 359.9995 into 360.0095, then 0.0095, then -0.0005, which lies
            // within the tolerance of 0.
            EXPECT_NEAR(a, c.aspect, 1e-3f) << c.name << (zevenbergen ? " zevenbergen" : " horn");
        }
    }
}

TEST_P(TerrainKernel, FortyFiveDegreesInEveryUnit) {
    // z = 2x over cells 2 wide: a gradient of 1.
    const Grid ramp = surface(5, 5, [](int x, int) { return 2.0f * x; });
    // Expected slope of the ramp for each unit code: 45 degrees, pi / 4 radians, 100 percent, and
    // unit 7 the same as unit 1.
    const struct {
        int unit;
        float slope;
        float tolerance;
    } units[] = {
        {0, 45.0f, 1e-4f}, {1, 0.785398f, 1e-6f}, {2, 100.0f, 1e-3f}, {7, 0.785398f, 1e-6f}};
    for (bool zevenbergen : {false, true}) {
        for (const auto& u : units) {
            TerrainRun run;
            run.s.cell_size_x = 2.0f;
            run.s.cell_size_y = 2.0f;
            run.s.unit = u.unit;
            run.s.zevenbergen = zevenbergen;
            run.planes = 1;
            // With the default metric selection plane 0 holds slope, and float 12 is pixel (2, 2)
            // of the 5 x 5 plane.
            EXPECT_NEAR(run_terrain(way(), ramp, 5, 5, run)[12], u.slope, u.tolerance)
                << "unit " << u.unit << (zevenbergen ? " zevenbergen" : " horn");
        }
    }
}

TEST_P(TerrainKernel, HillshadeFacingAwayFromALowSunIsZero) {
    TerrainRun run;
    run.s.metric_mask = hillshade;
    run.planes = 1;
    run.s.sun_azimuth = pi;                   // opposite the slope's direction, theta = 0
    run.s.sun_altitude = 10.0f * pi / 180.0f; // below the slope of 45 degrees
    const Grid ramp = surface(5, 5, [](int x, int) { return float(x); });
    // The expected value is exactly 0, so a face turned away from a low sun gets no negative
    // shade.
    EXPECT_EQ(run_terrain(way(), ramp, 5, 5, run)[12], 0.0f);
}

// z = x^2 at column 2: r = 1, t = 0, p = 4, q = s = 0.
TEST_P(TerrainKernel, WindowMetricsOfAParabola) {
    TerrainRun run;
    run.s.metric_mask = tri | tpi | roughness | prof_curv | plan_curv | total_curv;
    const Grid parabola = surface(5, 3, [](int x, int) { return float(x * x); });
    const std::vector<float> out = run_terrain(way(), parabola, 5, 3, run);
    // At (2, 1) the window's columns hold 1, 4 and 9. TRI is sqrt(3 x 9 + 3 x 25) = sqrt(102). TPI
    // is 4 minus the neighbour mean 38 / 8 = 4.75, which gives -0.75. Roughness is 9 - 1 = 8.
    const float expected[] = {std::sqrt(102.0f), -0.75f, 8.0f, -0.125f, 0.0f, 2.0f};
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(plane_value(out, 5, 3, k, 2, 1), expected[k], 1e-5f) << "plane " << k;
    }
}

TEST_P(TerrainKernel, SelectedMetricsFillConsecutivePlanesOnly) {
    const Grid ramp = surface(6, 4, [](int x, int y) { return float(x + 3 * y); });
    TerrainRun run;
    run.s.metric_mask = slope | hillshade;
    run.s.sun_altitude = pi / 4;
    run.planes = 3;
    const std::vector<float> both = run_terrain(way(), ramp, 6, 4, run);
    run.s.metric_mask = hillshade;
    const std::vector<float> alone = run_terrain(way(), ramp, 6, 4, run);
    run.s.metric_mask = slope;
    const std::vector<float> slope_only = run_terrain(way(), ramp, 6, 4, run);
    // Slope fills plane 0 and hillshade fills plane 1, each as computed alone, with no gap for the
    // unselected aspect. The third plane of 24 floats stays unwritten.
    for (int p = 0; p < 24; ++p) {
        EXPECT_EQ(both[p], slope_only[p]);
        EXPECT_EQ(both[24 + p], alone[p]);
        EXPECT_EQ(both[48 + p], unwritten);
    }
    run.s.metric_mask = 0;
    for (float v : run_terrain(way(), ramp, 6, 4, run)) ASSERT_EQ(v, unwritten);
}

TEST_P(TerrainKernel, EdgesRepeatTheOuterColumnsAndRows) {
    // z = x: at column 0 the left column repeats column 0, halving Horn's gradient.
    const Grid ramp = surface(4, 3, [](int x, int) { return float(x); });
    TerrainRun run;
    run.s.unit = 1;
    run.planes = 1;
    const std::vector<float> out = run_terrain(way(), ramp, 4, 3, run);
    // For column 0, Horn's gradient is (1 - 0) / 2 = 0.5; for column 1 it is (2 - 0) / 2 = 1. Both
    // are read in radians because unit is 1.
    for (int y = 0; y < 3; ++y) {
        EXPECT_NEAR(out[static_cast<std::size_t>(y) * 4], std::atan(0.5f), 1e-6f);
        EXPECT_NEAR(out[static_cast<std::size_t>(y) * 4 + 1], std::atan(1.0f), 1e-6f);
    }
    // The engine's layout: one halo row above and below the output rows.
    const Grid rising = surface(3, 5, [](int, int y) { return float(y * y); });
    // Five input rows give three output rows. Output row r is centred on input row r + 1, so input
    // rows 0 and 4 only feed the windows.
    const std::vector<float> inner = run_terrain(way(), rising, 3, 3, run);
    EXPECT_NEAR(inner[4], std::atan(4.0f), 1e-6f); // centred on input row 2: (9 - 1) / 2
}

TEST_P(TerrainKernel, RefusedLaunchRaises) {
    const Grid ramp = surface(4, 3, [](int x, int) { return float(x); });
    // A zero width must be refused with the CUDA runtime's invalid-configuration text. It is
    // raised as an exception whose message error_of returns, and this holds under each kernel way.
    EXPECT_EQ(error_of([&] { run_terrain(way(), ramp, 0, 3, TerrainRun{}); }),
              "CUDA error: invalid configuration argument");
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(TerrainKernel);

} // namespace
} // namespace tarnvale::test
