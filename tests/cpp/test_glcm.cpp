#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/chain_op.h"
#include "emulation/cuda_emulation.h"
#include "emulation/kernel_ways.h"
#include "kernels/glcm.h"
#include "kernels/glcm_geometry.h"
#include "kernels/glcm_kernels.cuh"
#include "kernels/gpu_runtime.h"

namespace tarnvale::test {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
constexpr int features = 18;

struct Direction {
    int dx;
    int dy;
};
const std::vector<Direction> four_directions = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

struct TexturePass {
    int in_width;
    int in_height;
    int out_width;
    int out_height;
    int window;
    int levels;
    float val_min;
    float val_max;
    bool log_scale;
    bool average;
};

std::vector<Direction> directions_of(const TexturePass& t) {
    return t.average ? four_directions : std::vector<Direction>{{1, 0}};
}

// Runs a strip's texture passes as the engine does: the planes start at `base`, one pass per
// direction, then the 1/4 scaling when averaging. The launchers get mapped memory; the
// emulated device runs the kernels over plain buffers with the launchers' geometry and
// arguments. Returns the 18 planes of out_width x out_height, one after another.
std::vector<float> run_texture(KernelWay way, const TexturePass& t, const std::vector<float>& input,
                               float base = 0.0f) {
    const std::size_t plane = static_cast<std::size_t>(t.out_width) * t.out_height;
    if (way == KernelWay::emulated_device) {
        std::vector<float> out(plane * features, base);
        const float inv_range = glcm_inv_range(t.val_min, t.val_max);
        for (const Direction& d : directions_of(t)) {
            emu::launch(glcm_geometry(t.out_width, t.out_height, t.levels), kernel_glcm,
                        input.data(), out.data(), t.in_width, t.in_height, t.out_width,
                        t.out_height, t.window, t.levels, t.val_min, inv_range, d.dx, d.dy,
                        static_cast<int>(plane), t.log_scale);
        }
        if (t.average) {
            emu::launch(glcm_divide_geometry(static_cast<int>(plane)), kernel_glcm_avg_divide,
                        out.data(), static_cast<int>(plane), features, 1.0f / 4.0f);
        }
        return out;
    }
    const PinnedBuffer<float> in = make_pinned_buffer<float>(input.size(), pinned_mapped);
    std::copy(input.begin(), input.end(), in.get());
    const PinnedBuffer<float> out = make_pinned_buffer<float>(plane * features, pinned_mapped);
    std::fill_n(out.get(), plane * features, base);
    const StreamHandle stream = make_stream();
    float* const out_dev = gpu_device_alias(out.get());
    for (const Direction& d : directions_of(t)) {
        launch_glcm_kernel(gpu_device_alias(in.get()), out_dev, t.in_width, t.in_height,
                           t.out_width, t.out_height, t.window, t.levels, t.val_min, t.val_max,
                           d.dx, d.dy, features, plane, t.log_scale, stream.get());
    }
    if (t.average) {
        launch_glcm_avg_divide(out_dev, static_cast<int>(plane), features, 4, stream.get());
    }
    gpu_stream_synchronize(stream.get());
    return std::vector<float>(out.get(), out.get() + plane * features);
}

// The features straight from their definitions, in double precision over the whole matrix,
// for one direction. Quantisation follows the kernels' single-precision steps, so that a
// value on a level boundary lands on the same side.
int reference_level(float v, const TexturePass& t) {
    const float inv_range = t.val_max > t.val_min ? 1.0f / (t.val_max - t.val_min) : 1.0f;
    float value = v;
    if (t.log_scale) value = v > 0.0f ? log2f(v) * 0.30103f * 10.0f : -100.0f;
    const float s = ((value - t.val_min) * inv_range) * static_cast<float>(t.levels);
    if (!(s > 0.0f)) return 0;
    return static_cast<int>(std::fmin(static_cast<float>(t.levels - 1), s));
}

std::vector<double> reference_features(const TexturePass& t, const std::vector<float>& input, int x,
                                       int y, Direction d) {
    const int L = t.levels;
    std::vector<double> m(static_cast<std::size_t>(L) * L, 0.0);
    const auto clamp = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
    const int cx = x + (t.in_width - t.out_width) / 2;
    const int cy = y + (t.in_height - t.out_height) / 2;
    for (int wy = 0; wy < t.window; ++wy) {
        for (int wx = 0; wx < t.window; ++wx) {
            const int ax = clamp(cx - t.window / 2 + wx, t.in_width);
            const int ay = clamp(cy - t.window / 2 + wy, t.in_height);
            const int bx = clamp(ax + d.dx, t.in_width);
            const int by = clamp(ay + d.dy, t.in_height);
            const int i = reference_level(input[ay * t.in_width + ax], t);
            const int j = reference_level(input[by * t.in_width + bx], t);
            m[i * L + j] += 1;
            m[j * L + i] += 1;
        }
    }
    double total = 0;
    for (const double c : m) total += c;
    for (double& c : m) c /= total;
    const auto p = [&](int i, int j) { return m[i * L + j]; };
    const double eps = 1e-10;
    const auto plogp = [&](double v) { return v > eps ? -v * std::log2(v) : 0.0; };

    std::vector<double> px(L, 0.0), py(L, 0.0), psum(2 * L, 0.0), pdiff(L, 0.0);
    for (int i = 0; i < L; ++i)
        for (int j = 0; j < L; ++j) {
            px[i] += p(i, j);
            py[j] += p(i, j);
        }
    double mux = 0, muy = 0, varx = 0, vary = 0, hx = 0, hy = 0;
    for (int i = 0; i < L; ++i) {
        mux += i * px[i];
        muy += i * py[i];
    }
    for (int i = 0; i < L; ++i) {
        varx += (i - mux) * (i - mux) * px[i];
        vary += (i - muy) * (i - muy) * py[i];
        hx += plogp(px[i]);
        hy += plogp(py[i]);
    }
    std::vector<double> f(features, 0.0);
    double sij = 0, hxy1 = 0, hxy2 = 0, entropy = 0;
    for (int i = 0; i < L; ++i) {
        for (int j = 0; j < L; ++j) {
            const double v = p(i, j);
            const double s = i + j - mux - muy;
            f[0] += v * v;
            f[1] += (i - j) * (i - j) * v;
            sij += double(i) * j * v;
            f[3] += (i - mux) * (i - mux) * v;
            f[4] += v / (1.0 + (i - j) * (i - j));
            entropy += plogp(v);
            f[11] += std::abs(i - j) * v;
            f[13] = std::max(f[13], v);
            f[14] += s * s * s * v;
            f[15] += s * s * s * s * v;
            psum[i + j] += v;
            pdiff[std::abs(i - j)] += v;
            const double q = px[i] * py[j] + eps;
            hxy1 -= v * std::log2(q);
            hxy2 -= q * std::log2(q);
        }
    }
    const double sxy = std::sqrt(std::max(varx, eps)) * std::sqrt(std::max(vary, eps));
    f[2] = sxy > eps ? (sij - mux * muy) / sxy : 0.0;
    for (int k = 0; k < 2 * L; ++k) f[5] += k * psum[k];
    for (int k = 0; k < 2 * L; ++k) {
        f[6] += (k - f[5]) * (k - f[5]) * psum[k];
        f[7] += plogp(psum[k]);
    }
    f[8] = entropy;
    for (int k = 0; k < L; ++k) {
        f[9] += double(k) * k * pdiff[k];
        f[10] += plogp(pdiff[k]);
    }
    f[12] = sij;
    const double hmax = std::max(hx, hy);
    f[16] = hmax > eps ? (entropy - hxy1) / hmax : 0.0;
    const double a = 1.0 - std::exp(-2.0 * (hxy2 - entropy));
    f[17] = a > 0 ? std::sqrt(a) : 0.0;
    return f;
}

float at(const std::vector<float>& planes, const TexturePass& t, int f, int x, int y) {
    return planes[static_cast<std::size_t>(f) * t.out_width * t.out_height +
                  static_cast<std::size_t>(y) * t.out_width + x];
}

// Single precision with fast approximations against double: relative 1e-4 of the
// feature's scale. The cluster sums cancel, so their scale is that of prominence.
void expect_near_reference(const std::vector<float>& planes, const TexturePass& t,
                           const std::vector<float>& input, float base) {
    for (int y = 0; y < t.out_height; ++y) {
        for (int x = 0; x < t.out_width; ++x) {
            std::vector<double> expected(features, 0.0);
            const std::vector<Direction> directions = directions_of(t);
            for (const Direction& d : directions) {
                const std::vector<double> f = reference_features(t, input, x, y, d);
                for (int k = 0; k < features; ++k) expected[k] += f[k] / directions.size();
            }
            for (int k = 0; k < features; ++k) {
                double scale = std::max(1.0, std::fabs(expected[k]));
                if (k == 14) scale = std::max(scale, std::sqrt(expected[15]));
                EXPECT_NEAR(at(planes, t, k, x, y) - base, expected[k], 1e-4 * scale)
                    << glcm_feature_names[k] << " at (" << x << ", " << y << ")";
            }
        }
    }
}

std::vector<float> random_raster(int width, int height, unsigned seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<std::size_t>(width) * height);
    for (float& x : v) x = dist(gen);
    return v;
}

struct ReferenceCase {
    const char* name;
    TexturePass pass;
    bool sparse = false; // one value with rare others: marginals far below 1e-3
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << c.name;
}

class GlcmAgainstDefinitions : public KernelWayCaseTest<ReferenceCase> {};

// Every feature of every pixel, including the edge columns whose windows reach past the
// raster, and the engine's strip layout (halo rows above and below the output rows).
TEST_P(GlcmAgainstDefinitions, EveryFeatureOfEveryPixel) {
    const TexturePass& t = test_case().pass;
    std::vector<float> input = random_raster(t.in_width, t.in_height, 7, -1.0f, 9.0f);
    if (test_case().sparse) {
        for (std::size_t i = 0; i < input.size(); ++i)
            if (i % 97 != 0) input[i] = 4.0f;
    }
    // The planes start at 1: each pass adds to what is there, and averaging scales that too.
    expect_near_reference(run_texture(way(), t, input, 1.0f), t, input, t.average ? 0.25f : 1.0f);
}

TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(
    GlcmAgainstDefinitions,
    // Engine layout: in_height = out_height + 2 * (window / 2).
    ReferenceCase{"separate_strip", {9, 10, 9, 6, 5, 8, 0.0f, 8.0f, false, false}},
    ReferenceCase{"average_strip", {9, 10, 9, 6, 5, 8, 0.0f, 8.0f, false, true}},
    // Window wider than the raster; levels beyond the values' range.
    ReferenceCase{"window_wider_than_raster", {3, 9, 3, 1, 9, 20, -2.0f, 12.0f, false, true}},
    // Centring offsets in both axes, and an odd width over one block.
    ReferenceCase{"centred_both_axes", {11, 9, 5, 3, 3, 16, 0.0f, 8.0f, false, true}},
    ReferenceCase{"log_scale", {7, 9, 7, 5, 5, 12, -10.0f, 10.0f, true, false}},
    ReferenceCase{"most_levels", {6, 10, 6, 4, 7, 55, 0.0f, 8.0f, false, true}},
    ReferenceCase{
        "large_window_rare_levels", {5, 62, 5, 2, 61, 16, 0.0f, 8.0f, false, false}, true});

// Windows whose values all fall into one grey level c.
struct OneLevelCase {
    const char* name;
    std::vector<float> values; // repeated over the raster
    int levels;
    float val_min;
    float val_max;
    bool log_scale;
    int level;
};

void PrintTo(const OneLevelCase& c, std::ostream* os) {
    *os << c.name;
}

class GlcmOneLevel : public KernelWayCaseTest<OneLevelCase> {};

TEST_P(GlcmOneLevel, ListedValuesForBothDirectionModes) {
    const OneLevelCase& c = test_case();
    const float level = static_cast<float>(c.level);
    // HXY2 gathers the empty cells' (L^2 - 1) * 1e-10 * log2(1e10).
    const double empty =
        (double(c.levels) * c.levels - 1) * double(1e-10f) * -std::log2(double(1e-10f));
    const float imc2 = static_cast<float>(std::sqrt(1.0 - std::exp(-2.0 * empty)));
    std::vector<float> expected(features, 0.0f);
    expected[0] = 1.0f;           // asm
    expected[4] = 1.0f;           // homogeneity
    expected[5] = 2.0f * level;   // sum_average
    expected[12] = level * level; // autocorrelation
    expected[13] = 1.0f;          // max_probability
    expected[17] = imc2;
    for (const bool average : {false, true}) {
        const TexturePass t{5, 7, 5, 3, 5, c.levels, c.val_min, c.val_max, c.log_scale, average};
        std::vector<float> input(static_cast<std::size_t>(t.in_width) * t.in_height);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = c.values[i % c.values.size()];
        const std::vector<float> planes = run_texture(way(), t, input);
        for (int y = 0; y < t.out_height; ++y)
            for (int x = 0; x < t.out_width; ++x)
                for (int f = 0; f < features; ++f) {
                    // imc2 is sqrt(1 - e^-x) at x of a few 1e-6, and near 1 e^-x is
                    // resolved to 6e-8: so imc2 to about 3e-4.
                    const float tolerance =
                        f == 17 ? std::fmax(0.05f * imc2, 3e-4f) : 1e-5f * (1.0f + expected[f]);
                    EXPECT_NEAR(at(planes, t, f, x, y), expected[f], tolerance)
                        << glcm_feature_names[f] << (average ? " average" : " separate") << " at ("
                        << x << ", " << y << ")";
                }
    }
}

TARNVALE_INSTANTIATE_KERNEL_WAY_CASES(
    GlcmOneLevel, OneLevelCase{"constant_window", {5.0f}, 32, 0.0f, 10.0f, false, 16},
    // Values below and above the range clamp to the end levels.
    OneLevelCase{"below_range", {-3.0f, -50.0f}, 32, 0.0f, 10.0f, false, 0},
    OneLevelCase{"above_range", {11.0f, 1e30f}, 32, 0.0f, 10.0f, false, 31},
    OneLevelCase{"nan_is_level_zero", {nan}, 32, 0.0f, 10.0f, false, 0},
    OneLevelCase{"levels_one", {-4.0f, 0.0f, 3.5f, 1e9f, nan}, 1, 0.0f, 10.0f, false, 0},
    // -100 dB lies a quarter into [-105, -85]: level 2 of 10.
    OneLevelCase{"log_scale_not_positive", {0.0f, -3.0f, nan, -0.0f}, 10, -105.0f, -85.0f, true, 2},
    // 10 log10(1000) = 30 dB, 3/4 into [0, 40]: level 6 of 9.
    OneLevelCase{"log_scale_decibels", {1000.0f}, 9, 0.0f, 40.0f, true, 6},
    // An empty or reversed range scales by 1: (2.25 - 2) * 8 = 2.
    OneLevelCase{"empty_range_scales_by_one", {2.25f}, 8, 2.0f, 2.0f, false, 2},
    OneLevelCase{"reversed_range_scales_by_one", {2.25f}, 8, 2.0f, 1.0f, false, 2},
    OneLevelCase{"nan_range_scales_by_one", {2.25f}, 8, 2.0f, nan, false, 2});

// Windows of two levels in stripes: the direction decides which pairs meet, so "separate"
// and "average" differ. Vertical stripes: (1, 0) always crosses a stripe edge, (0, 1) never.
class GlcmWays : public KernelWayTest {};

TEST_P(GlcmWays, DirectionsOfStripes) {
    const TexturePass separate{6, 6, 6, 2, 3, 2, 0.0f, 2.0f, false, false};
    std::vector<float> input(36);
    for (int i = 0; i < 36; ++i) input[i] = static_cast<float>(i % 2) + 0.5f;
    // Pixel (2, 0): columns 1..3, neighbours at +1 all of the other level.
    EXPECT_FLOAT_EQ(at(run_texture(way(), separate, input), separate, 1, 2, 0), 1.0f);
    TexturePass average = separate;
    average.average = true;
    // Mean over the four offsets: (1, 0), (1, 1), (-1, 1) cross, (0, 1) does not.
    EXPECT_NEAR(at(run_texture(way(), average, input), average, 1, 2, 0), 0.75f, 1e-6f);
}

// 55 levels fit a block's shared memory, 56 do not. The launchers refuse every count outside
// 1 .. 55 with the allowed range; the device itself refuses the launch of 56.
TEST_P(GlcmWays, LevelBounds) {
    const std::vector<float> input(25, 1.0f);
    const auto pass = [](int levels) {
        return TexturePass{5, 5, 5, 1, 5, levels, 0.0f, 2.0f, false, false};
    };
    EXPECT_NEAR(at(run_texture(way(), pass(55), input), pass(55), 0, 0, 0), 1.0f, 1e-6f);
    if (way() == KernelWay::emulated_device) {
        EXPECT_THROW(run_texture(way(), pass(56), input), std::runtime_error);
        return;
    }
    for (const int levels : {0, -1, 56, 1000}) {
        try {
            run_texture(way(), pass(levels), input);
            ADD_FAILURE() << "levels " << levels << " ran";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Texture levels must be between 1 and 55, got " + std::to_string(levels));
        }
    }
}

// A strip of more rows than a grid's second dimension holds cannot run as one launch, and
// says so instead of leaving the planes unwritten.
TEST_P(GlcmWays, StripTallerThanTheGridLimitIsRefused) {
    const TexturePass t{1, 65538, 1, 65536, 3, 4, 0.0f, 1.0f, false, false};
    try {
        run_texture(way(), t, std::vector<float>(65538, 0.5f));
        ADD_FAILURE() << "a strip of 65536 rows ran";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "CUDA error: invalid configuration argument");
    }
}

// Planes plane_pixels apart, over more than one block; nothing past the last plane changes.
TEST_P(GlcmWays, AverageDivideScalesEveryPlane) {
    constexpr int pixels = 300;
    constexpr int planes = 3;
    const PinnedBuffer<float> data = make_pinned_buffer<float>(pixels * planes + 1, pinned_mapped);
    for (int i = 0; i < pixels * planes; ++i) data.get()[i] = static_cast<float>(i);
    data.get()[pixels * planes] = 7.0f;
    if (way() == KernelWay::emulated_device) {
        emu::launch(glcm_divide_geometry(pixels), kernel_glcm_avg_divide, data.get(), pixels,
                    planes, 1.0f / 4.0f);
    } else {
        const StreamHandle stream = make_stream();
        launch_glcm_avg_divide(gpu_device_alias(data.get()), pixels, planes, 4, stream.get());
        gpu_stream_synchronize(stream.get());
    }
    for (int i = 0; i < pixels * planes; ++i)
        ASSERT_EQ(data.get()[i], static_cast<float>(i) * 0.25f) << i;
    EXPECT_EQ(data.get()[pixels * planes], 7.0f);
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(GlcmWays);

// The launchers launch nothing for an empty output or no planes, on either backend.
TEST(GlcmLaunchers, EmptySizesWriteNothing) {
    const PinnedBuffer<float> out = make_pinned_buffer<float>(features, pinned_mapped);
    std::fill_n(out.get(), features, 3.0f);
    const PinnedBuffer<float> in = make_pinned_buffer<float>(1, pinned_mapped);
    in.get()[0] = 1.0f;
    const StreamHandle stream = make_stream();
    float* const out_dev = gpu_device_alias(out.get());
    for (const auto& [width, height] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{-1, 1}}) {
        launch_glcm_kernel(gpu_device_alias(in.get()), out_dev, 1, 1, width, height, 3, 8, 0.0f,
                           1.0f, 1, 0, features, 1, false, stream.get());
    }
    launch_glcm_avg_divide(out_dev, 0, features, 4, stream.get());
    launch_glcm_avg_divide(out_dev, 1, 0, 4, stream.get());
    gpu_stream_synchronize(stream.get());
    EXPECT_EQ(std::vector<float>(out.get(), out.get() + features),
              std::vector<float>(features, 3.0f));
}

} // namespace
} // namespace tarnvale::test
