/*
 * Checks the warp kernel. It gives each target pixel a source position interpolated from square
 * lattices of x and y positions, samples each source band's texture there by point or bilinear
 * filtering, and writes nodata where the position is outside the source or not finite. Under the
 * emulated device the test builds its own host-backend textures and launches kernel_warp through
 * emu::launch; other ways call run_warp_launcher. Output starts filled with warp_untouched, so any
 * float left unwritten shows. The last test checks warp_geometry's block layout and which launches
 * are accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation/cuda_emulation.h"
#include "emulation/kernel_ways.h"
#include "kernels/gpu_backend.h"
#include "kernels/warp_element.h"
#include "kernels/warp_geometry.h"
#include "kernels/warp_kernels.cuh"
#include "warp_test_runs.h"

namespace tarnvale::test {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
constexpr float nodata = -9999.0f;

// Texel (x, y) of band b holds b * 1000 + y * 100 + x, so a value names its texel.
std::vector<float> texels(int width, int height, int band) {
    std::vector<float> t;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) t.push_back(static_cast<float>(band * 1000 + y * 100 + x));
    }
    return t;
}

std::vector<float> lattice(const std::function<float(int i, int j)>& entry) {
    std::vector<float> l;
    for (int j = 0; j < warp_lattice_side; ++j) {
        for (int i = 0; i < warp_lattice_side; ++i) l.push_back(entry(i, j));
    }
    return l;
}

// Every lattice entry points at (sx, sy), so every target pixel samples that one position. The
// sizes stay at WarpLaunch's defaults, which is 15 target pixels a plane.
WarpLaunch uniform_launch(float sx, float sy, GpuFilter filter) {
    WarpLaunch w;
    w.bands = {texels(w.src_width, w.src_height, 0)};
    w.grid_x = lattice([=](int, int) { return sx; });
    w.grid_y = lattice([=](int, int) { return sy; });
    w.filter = filter;
    w.nodata = nodata;
    return w;
}

// Textures of the host backend, whatever this process's backend: the emulated kernel
// samples them through tex2D.
struct HostTextures {
    std::vector<GpuArray> arrays;
    std::vector<GpuTexture> handles;
    explicit HostTextures(const WarpLaunch& w) {
        // Rows are packed without padding, so one pitch serves as both the source pitch and the
        // array row pitch.
        const std::size_t pitch = static_cast<std::size_t>(w.src_width) * sizeof(float);
        for (const std::vector<float>& band : w.bands) {
            // A placeholder is pushed first so the backend writes the new handle in place, and the
            // destructor skips any entry still null or 0.
            arrays.push_back(nullptr);
            handles.push_back(0);
            if (host_backend.array_create(&arrays.back(), w.src_width, w.src_height) != 0 ||
                host_backend.memcpy_to_array_async(arrays.back(), band.data(), pitch, pitch,
                                                   w.src_height, nullptr) != 0 ||
                host_backend.texture_create(&handles.back(), arrays.back(), w.filter) != 0) {
                throw std::runtime_error("host texture set-up failed");
            }
        }
    }
    // A copy would destroy the same textures and arrays twice.
    HostTextures(const HostTextures&) = delete;
    HostTextures& operator=(const HostTextures&) = delete;
    ~HostTextures() {
        // Textures are destroyed before the arrays they were created on.
        for (const GpuTexture t : handles) {
            if (t != 0) host_backend.texture_destroy(t);
        }
        for (const GpuArray a : arrays) {
            if (a != nullptr) host_backend.array_free(a);
        }
    }
};

// The kernel's own code on the emulated device, over plain host buffers; the other ways go
// through the launcher.
std::vector<float> warp_in(KernelWay way, const WarpLaunch& w) {
    if (way != KernelWay::emulated_device) return run_warp_launcher(w);
    const HostTextures textures(w);
    // A zero plane_stride means the planes are packed back to back, dst_width x dst_height floats
    // each.
    const unsigned long stride = w.plane_stride != 0
                                     ? w.plane_stride
                                     : static_cast<unsigned long>(w.dst_width) * w.dst_height;
    std::vector<float> out(w.bands.size() * stride, warp_untouched);
    const LaunchGeometry g = warp_geometry(w.dst_width, w.dst_height);
    // An empty or negative target gets no launch and leaves every float untouched. A band_count
    // below 0 stands for all the bands given.
    if (w.dst_width > 0 && w.dst_height > 0) {
        emu::launch(g, kernel_warp, w.grid_x.data(), w.grid_y.data(), textures.handles.data(),
                    out.data(), w.src_width, w.src_height, w.dst_width, w.dst_height,
                    w.band_count < 0 ? static_cast<int>(w.bands.size()) : w.band_count, w.nodata,
                    stride);
    }
    return out;
}

class WarpKernel : public KernelWayTest {
protected:
    std::vector<float> run(const WarpLaunch& w) const { return warp_in(way(), w); }
};

// Every lattice entry at one position, so every target pixel samples there. Source 4 x 3.
TEST_P(WarpKernel, SamplesAndOutsideTest) {
    struct Case {
        const char* name;
        GpuFilter filter;
        float sx, sy;
        float expected;
    };
    const GpuFilter point = GpuFilter::point;
    const GpuFilter linear = GpuFilter::linear;
    // Texel x covers [x - 0.5, x + 0.5), so -0.5 lies inside and 3.5 lies outside. Bilinear
    // filtering at (1.25, 0.5) blends 1.25 from row 0 with 101.25 from row 1 to give 51.25. At 0.3
    // the weight 76.8 / 256 rounds to 77 / 256. Within half a texel of an edge, linear filtering
    // returns the edge texel.
    const Case cases[] = {
        {"nearest interior", point, 1.0f, 2.0f, 201},
        {"nearest 2.5 takes texel 3", point, 2.5f, 0.0f, 3},
        {"nearest 2.49 takes texel 2", point, 2.49f, 0.0f, 2},
        {"-0.0 is inside", point, -0.0f, 0.0f, 0},
        {"left half of the first texel is inside", point, -0.5f, 1.0f, 100},
        {"beyond the first texel's left edge", point, -0.51f, 1.0f, nodata},
        {"src_width is outside", point, 4.0f, 0.0f, nodata},
        {"right edge of the last texel is outside", point, 3.5f, 0.0f, nodata},
        {"bottom edge of the last row is outside", point, 0.0f, 2.5f, nodata},
        {"NaN is outside", point, nan, 0.0f, nodata},
        {"NaN row is outside", linear, 1.0f, nan, nodata},
        {"infinity is outside", point, -inf, 0.0f, nodata},
        {"bilinear blend", linear, 1.25f, 0.5f, 51.25f},
        {"bilinear weights in 1/256", linear, 0.3f, 0.0f, 77.0f / 256.0f},
        {"bilinear near the right edge returns the last texel", linear, 3.4f, 0.0f, 3},
        {"bilinear near the left edge returns the first texel", linear, -0.4f, 1.0f, 100},
    };
    for (const Case& c : cases) {
        const std::vector<float> out = run(uniform_launch(c.sx, c.sy, c.filter));
        for (std::size_t p = 0; p < out.size(); ++p) {
            ASSERT_FLOAT_EQ(out[p], c.expected) << c.name << ", pixel " << p;
        }
    }
}

TEST_P(WarpKernel, WidthOneUsesLatticeColumnZero) {
    WarpLaunch w = uniform_launch(0, 0, GpuFilter::point);
    w.grid_x = lattice([](int i, int) { return i == 0 ? 1.0f : 3.0f; });
    w.dst_width = 1;
    w.dst_height = 5;
    // A one-pixel-wide target takes lattice column 0, whose x of 1 picks texel 1 of row 0.
    EXPECT_EQ(run(w), std::vector<float>(5, 1.0f));
}

TEST_P(WarpKernel, LastPixelOfARowTakesLatticeColumn31) {
    WarpLaunch w = uniform_launch(0, 0, GpuFilter::point);
    w.grid_x = lattice([](int i, int) { return i == 31 ? 3.0f : 0.0f; });
    w.dst_width = 40;
    w.dst_height = 2;
    // Pixel x sits at lattice position 31x / (width - 1), so pixel 39 of 40 lands exactly on
    // column 31.
    const std::vector<float> out = run(w);
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(out[y * 40 + 39], 3.0f) << "row " << y;
        EXPECT_EQ(out[y * 40], 0.0f) << "row " << y;
    }
}

// A linear lattice is reproduced between its entries: pixel (x, y) of a 32 x 32 strip sits
// on entry (x, y), and one between entries blends them.
TEST_P(WarpKernel, LatticeInterpolatesEveryPixel) {
    WarpLaunch w = uniform_launch(0, 0, GpuFilter::linear);
    w.src_width = 8;
    w.src_height = 4;
    w.bands = {texels(8, 4, 0)};
    // Entry (i, j) maps to source (0.125 i, 0.0625 j), so the expected value is source x + 100 x
    // source y.
    w.grid_x = lattice([](int i, int) { return 0.125f * i; });
    w.grid_y = lattice([](int, int j) { return 0.0625f * j; });
    for (const int size : {32, 63}) {
        w.dst_width = size;
        w.dst_height = size;
        const std::vector<float> out = run(w);
        // At 32 wide, pixel x sits on entry x. At 63 wide, each odd pixel falls halfway between
        // two entries.
        const float step = 31.0f / static_cast<float>(size - 1);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const float expected = 0.125f * step * x + 100.0f * 0.0625f * step * y;
                // Blend weights in 1/256 of the texel step: 100 between rows.
                ASSERT_NEAR(out[y * size + x], expected, 100.0f / 256.0f)
                    << size << " wide, pixel " << x << ", " << y;
            }
        }
    }
}

TEST_P(WarpKernel, NanLatticeEntryGivesNodataWhereItWeighs) {
    WarpLaunch w = uniform_launch(1, 1, GpuFilter::linear);
    // Only entry (0, 0) is NaN. Pixel x sits at lattice position 31x / 63: pixel 1 is near 0.49,
    // in cell 0, and pixel 3 is near 1.48, in cell 1, where texel (1, 1) gives 101.
    w.grid_x[0] = nan;
    w.dst_width = 64;
    w.dst_height = 64;
    const std::vector<float> out = run(w);
    EXPECT_EQ(out[0], nodata); // on the entry itself, weight 1
    EXPECT_EQ(out[1], nodata); // in cell 0, beside it
    EXPECT_EQ(out[3], 101.0f); // cell 1 does not touch it
    EXPECT_EQ(out[63 * 64 + 63], 101.0f);
}

TEST_P(WarpKernel, BandsLandAtTheirPlaneStride) {
    WarpLaunch w = uniform_launch(2, 1, GpuFilter::point);
    w.bands.push_back(texels(w.src_width, w.src_height, 1));
    w.plane_stride = 20; // 15 pixels a plane
    const std::vector<float> out = run(w);
    // Band 1 adds 1000 to every texel, so the sample at (2, 1) reads 102 in plane 0 and 1102 in
    // plane 1. Floats 15 to 19 and 35 to 39 lie between the planes and stay untouched.
    for (int p = 0; p < 40; ++p) {
        const int band = p / 20;
        const float expected = p % 20 < 15 ? band * 1000.0f + 102.0f : warp_untouched;
        EXPECT_EQ(out[p], expected) << "float " << p;
    }
}

TEST_P(WarpKernel, NoBandsOrNoPixelsWriteNothing) {
    WarpLaunch w = uniform_launch(1, 1, GpuFilter::point);
    // A band_count of 0 writes no plane even though one band is given.
    w.band_count = 0;
    EXPECT_EQ(run(w), std::vector<float>(15, warp_untouched));
    w.band_count = -1;
    // Fixing the stride at 15 keeps the output at 15 floats when the target size is 0 or negative.
    w.plane_stride = 15;
    for (const auto& [width, height] : {std::pair{0, 3}, std::pair{5, 0}, std::pair{-1, 3}}) {
        w.dst_width = width;
        w.dst_height = height;
        EXPECT_EQ(run(w), std::vector<float>(15, warp_untouched)) << width << " x " << height;
    }
}

TARNVALE_INSTANTIATE_KERNEL_WAYS(WarpKernel);

TEST(WarpGeometry, BlocksOf16By16WithBothLattices) {
    const LaunchGeometry g = warp_geometry(33, 16);
    // 33 columns need ceil(33 / 16) = 3 blocks, and 16 rows need 1.
    EXPECT_EQ(g.grid_x, 3u);
    EXPECT_EQ(g.grid_y, 1u);
    EXPECT_EQ(g.block_x * g.block_y, 256u);
    // 8192 bytes holds two lattices of 32 x 32 floats, one for x and one for y.
    EXPECT_EQ(g.shared_bytes, 8192u);
    EXPECT_TRUE(launch_is_accepted(g));
    // 16 x 65536 rows need 65536 blocks down the grid, one more than the 65535 that CUDA allows in
    // the grid's y dimension.
    EXPECT_FALSE(launch_is_accepted(warp_geometry(16, 16 * 65536)));
}

} // namespace
} // namespace tarnvale::test
