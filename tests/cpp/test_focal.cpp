/*
 * Tests the focal (moving-window) statistics over each kernel way against references computed
 * here. `filled` and `random_grid` build the rasters. `window` gathers the cells a kernel reads,
 * with the input centred on the output and coordinates clamped at the borders. `reference` reduces
 * those cells in double precision to mean, sum, min, max and sample variance. Statistic codes
 * follow the `Stat` enum, and the last test compares the host loops with the full accumulation
 * from `focal_value`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/focal_element.h"
#include "neighbourhood_kernel_runs.h"
#include "test_rasters.h"

namespace tarnvale::test {
namespace {

// The enumerator values are the statistic codes passed to `run_focal`; `range`, 7, is the last
// code in the table.
enum Stat { mean = 0, sum, min, max, std_dev, variance, median, range };

const int every_radius_kind[] = {0, 1, 2, 3, 4, 5, 7, 10, 15, 16}; // 0, 4, 16: direct kernel

// Shape 0 is the full square; any other shape keeps cells with dx² + dy² ≤ radius². At radius 1
// that is 5 of 9 cells and at radius 2 it is 13 of 25.
bool in_shape(int dx, int dy, int radius, int shape) {
    return shape == 0 || dx * dx + dy * dy <= radius * radius;
}

int cell_count(int radius, int shape) {
    int n = 0;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) n += in_shape(dx, dy, radius, shape);
    return n;
}

Grid filled(int width, int height, float value) {
    return Grid{width, height, std::vector<float>(static_cast<std::size_t>(width) * height, value)};
}

Grid random_grid(int width, int height, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(0.0f, 100.0f);
    Grid g = filled(width, height, 0.0f);
    for (float& v : g.values) v = dist(gen);
    return g;
}

// The window's values in double precision, clamped into the input as the kernels read them.
std::vector<double> window(const Grid& in, int out_width, int out_height, int x, int y, int radius,
                           int shape) {
    // The input is 2 · radius rows taller than the output, so cy sits radius rows down, while
    // equal widths give cx = x.
    const int cx = x + (in.width - out_width) / 2;
    const int cy = y + (in.height - out_height) / 2;
    std::vector<double> cells;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            if (!in_shape(dx, dy, radius, shape)) continue;
            // Clamping repeats the border value for cells past the edge.
            cells.push_back(
                in.at(std::clamp(cx + dx, 0, in.width - 1), std::clamp(cy + dy, 0, in.height - 1)));
        }
    }
    return cells;
}

struct Reference {
    double mean = 0, sum = 0, min = 0, max = 0, variance = 0;
};

Reference reference(const std::vector<double>& cells) {
    Reference r;
    r.min = *std::min_element(cells.begin(), cells.end());
    r.max = *std::max_element(cells.begin(), cells.end());
    for (double v : cells) r.sum += v;
    r.mean = r.sum / cells.size();
    for (double v : cells) r.variance += (v - r.mean) * (v - r.mean);
    // Sample variance divides by n - 1; a single cell (radius 0) gives 0 rather than a division by
    // zero.
    r.variance = cells.size() < 2 ? 0.0 : r.variance / (cells.size() - 1);
    return r;
}

class FocalKernel : public KernelWayTest {};

TEST_P(FocalKernel, ConstantWindowGivesTheConstantForEveryRadiusShapeAndStat) {
    const Grid in = filled(37, 12, 7.0f);
    for (int radius : every_radius_kind) {
        for (int shape : {0, 1}) {
            const float n = static_cast<float>(cell_count(radius, shape));
            // Values follow `Stat` order: mean, sum = 7n, min, max, std_dev 0, variance 0, median,
            // range 0.
            const float expected[] = {7.0f, 7.0f * n, 7.0f, 7.0f, 0.0f, 0.0f, 7.0f, 0.0f};
            for (int stat = mean; stat <= range; ++stat) {
                const std::vector<float> out = run_focal(way(), in, 37, 12, radius, stat, shape);
                for (std::size_t p = 0; p < out.size(); ++p) {
                    // The tolerance grows with 7n, the size of the sum, which is the largest value
                    // checked.
                    ASSERT_NEAR(out[p], expected[stat], 1e-5f * n * 7.0f)
                        << "radius " << radius << " shape " << shape << " stat " << stat
                        << " pixel " << p;
                }
            }
        }
    }
}

// Windows centred with the engine's layout (input rows = output rows + 2 radius), clamped at
// the left and right edges; every statistic against double precision.
TEST_P(FocalKernel, EveryRadiusMatchesTheWindowInDoublePrecision) {
    constexpr int width = 45;
    constexpr int rows = 13;
    for (int radius : every_radius_kind) {
        // The seed differs per radius so each radius sees different data.
        const Grid in = random_grid(width, rows + 2 * radius, 17u + radius);
        for (int shape : {0, 1}) {
            std::vector<std::vector<float>> out(range + 1);
            for (int stat = mean; stat <= range; ++stat) {
                out[stat] = run_focal(way(), in, width, rows, radius, stat, shape);
            }
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::size_t p = static_cast<std::size_t>(y) * width + x;
                    std::vector<double> cells = window(in, width, rows, x, y, radius, shape);
                    const Reference r = reference(cells);
                    SCOPED_TRACE(testing::Message() << "radius " << radius << " shape " << shape
                                                    << " x " << x << " y " << y);
                    EXPECT_NEAR(out[mean][p], r.mean, 1e-3);
                    // Sum and variance get relative tolerances because their size grows with the
                    // window.
                    EXPECT_NEAR(out[sum][p], r.sum, 2e-5 * r.sum + 1e-4);
                    EXPECT_EQ(out[min][p], static_cast<float>(r.min));
                    EXPECT_EQ(out[max][p], static_cast<float>(r.max));
                    EXPECT_NEAR(out[variance][p], r.variance, 1e-3 * r.variance + 1e-3);
                    EXPECT_NEAR(out[std_dev][p], std::sqrt(r.variance), 1e-3);
                    EXPECT_NEAR(out[range][p], r.max - r.min, 1e-4);
                    if (radius == 1) {
                        // Exact, over the full square whatever the shape.
                        cells = window(in, width, rows, x, y, 1, 0);
                        // Index 4 of nine sorted values is the median of the 3 × 3 square.
                        std::nth_element(cells.begin(), cells.begin() + 4, cells.end());
                        EXPECT_EQ(out[median][p], static_cast<float>(cells[4]));
                    } else {
                        // The bin centre of the bin that holds the exact median.
                        std::nth_element(cells.begin(), cells.begin() + cells.size() / 2,
                                         cells.end());
                        const double exact = cells[cells.size() / 2];
                        // The allowance (max - min) / 512 is half of one 256th of the span, which
                        // is the distance from a bin's centre to its edge.
                        EXPECT_NEAR(out[median][p], exact, (r.max - r.min) / 512.0 + 1e-4);
                    }
                }
            }
        }
    }
}

TEST_P(FocalKernel, HistogramMedianOfTheWorkedWindow) {
    // Values 0 to 23 and 25: span 25; the 13th smallest, 12, lies in bin 122.
    Grid in = filled(5, 5, 0.0f);
    for (int i = 0; i < 24; ++i) in.values[static_cast<std::size_t>(i)] = static_cast<float>(i);
    in.values[24] = 25.0f;
    // With one output pixel and radius 2, the window covers exactly the 25 input cells. The span
    // 25 in 256 bins gives a bin width of 0.09765625, and the centre of bin 122 is 122.5 ×
    // 0.09765625 = 11.962890625.
    EXPECT_EQ(run_focal(way(), in, 1, 1, 2, median, 0)[0], 11.962890625f);
}

TEST_P(FocalKernel, CircleOfRadiusOneUsesFiveCellsButItsMedianAllNine) {
    // Corners and centre 10, the four edge cells 0.
    const Grid in{3, 3, {10, 0, 10, 0, 10, 0, 10, 0, 10}};
    // The five-cell disc holds the centre 10 and four 0s, so the sum is 10 and the mean is 2. All
    // nine cells hold five 10s, so their median is 10.
    EXPECT_FLOAT_EQ(run_focal(way(), in, 1, 1, 1, mean, 1)[0], 2.0f);
    EXPECT_FLOAT_EQ(run_focal(way(), in, 1, 1, 1, sum, 1)[0], 10.0f);
    EXPECT_EQ(run_focal(way(), in, 1, 1, 1, median, 1)[0], 10.0f);
}

TEST_P(FocalKernel, NanCellsNeverBecomeMinOrMax) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Grid all_nan = filled(9, 9, nan);
    for (int radius : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius);
        // Pixel 40 is the centre of the 9 × 9 grid. Min stays the largest finite float and max its
        // negative, as if no cell had been seen, while mean and sum turn NaN.
        EXPECT_EQ(run_focal(way(), all_nan, 9, 9, radius, min, 0)[40], 3.4028235e38f);
        EXPECT_EQ(run_focal(way(), all_nan, 9, 9, radius, max, 0)[40], -3.4028235e38f);
        EXPECT_TRUE(std::isnan(run_focal(way(), all_nan, 9, 9, radius, mean, 0)[40]));
        EXPECT_TRUE(std::isnan(run_focal(way(), all_nan, 9, 9, radius, sum, 0)[40]));
    }
    // One NaN among numbers: the network and the histogram skip it.
    const Grid one_nan{3, 3, {nan, 1, 2, 3, 4, 5, 6, 7, 8}};
    // NaN sits in the corner, so min and max come from the eight numbers 1..8.
    EXPECT_EQ(run_focal(way(), one_nan, 1, 1, 1, min, 0)[0], 1.0f);
    EXPECT_EQ(run_focal(way(), one_nan, 1, 1, 1, max, 0)[0], 8.0f);
    EXPECT_FALSE(std::isnan(run_focal(way(), one_nan, 1, 1, 1, median, 0)[0]));
}

TEST_P(FocalKernel, CodesOutsideTheTableWriteZero) {
    const Grid in = random_grid(20, 10, 3);
    for (int radius : {1, 4}) {
        // Codes 8 and -1 lie just outside 0..7; radius 4 is one of the direct-kernel radii listed
        // above.
        for (int stat : {8, -1}) {
            for (float v : run_focal(way(), in, 20, 10, radius, stat, 0)) ASSERT_EQ(v, 0.0f);
        }
    }
}

// A launch the device refuses raises rather than leaving the output as if computed.
TEST_P(FocalKernel, RefusedLaunchRaises) {
    const Grid in = filled(8, 8, 1.0f);
    for (int radius : {1, 4}) {
        // An output height of 0 is what makes the device reject the launch configuration.
        EXPECT_EQ(error_of([&] { run_focal(way(), in, 8, 0, radius, mean, 0); }),
                  "CUDA error: invalid configuration argument");
    }
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(FocalKernel);

// The host loops accumulate only what the statistic reads; every value must still be the one
// the full accumulation of the same cells gives, bit for bit, NaN windows included.
TEST(FocalHostLoop, EveryStatisticEqualsTheFullAccumulation) {
    constexpr int width = 60;
    constexpr int rows = 7;
    for (int radius : {1, 2, 4, 5}) {
        Grid in = random_grid(width, rows + 2 * radius, 5u + radius);
        // The NaN lies in input row radius + 3, which is output row 3 and inside the computed
        // rows, so several windows hold it.
        in.values[static_cast<std::size_t>(radius + 3) * width + 30] = NAN;
        for (int shape : {0, 1}) {
            // `range + 1` also checks a code outside the table.
            for (int stat = mean; stat <= range + 1; ++stat) {
                const std::vector<float> out =
                    run_focal(KernelWay::host_loops, in, width, rows, radius, stat, shape);
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < width; ++x) {
                        const auto fetch = [&](int dx, int dy) {
                            // Only x is clamped: the input already holds radius halo rows on each
                            // side, so y + radius + dy stays inside for every dy.
                            return in.at(std::clamp(x + dx, 0, width - 1), y + radius + dy);
                        };
                        const float full = focal_value(fetch, radius, stat, shape, radius == 1);
                        const float got = out[static_cast<std::size_t>(y) * width + x];
                        SCOPED_TRACE(testing::Message() << "radius " << radius << " shape " << shape
                                                        << " stat " << stat);
                        // NaN never compares equal, so a NaN result is checked with `isnan`
                        // instead.
                        if (std::isnan(full)) {
                            EXPECT_TRUE(std::isnan(got)) << x << ", " << y;
                        } else {
                            EXPECT_EQ(got, full) << x << ", " << y;
                        }
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace tarnvale::test
