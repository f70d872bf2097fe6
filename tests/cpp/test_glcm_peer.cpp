// The texture features against scikit-image's co-occurrence matrices: the raster goes
// through GDAL to both, the peer runs in Debian's Python.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "chain/chain_op.h"
#include "kernels/glcm.h"
#include "kernels/gpu_runtime.h"
#include "test_rasters.h"

namespace tarnvale::test {
namespace {

// The raster is 17 x 15 pixels and each feature window is 5 x 5. Values in [vmin, vmax] fall into
// 12 grey levels of (18 - -6) / 12 = 2 units each. The same window, levels, vmin and vmax go both
// to the kernel and onto the peer's command line, so both sides quantise alike.
constexpr int width = 17;
constexpr int height = 15;
constexpr int window = 5;
constexpr int levels = 12;
constexpr float vmin = -6.0f;
constexpr float vmax = 18.0f;
// This is the number of planes the kernel writes per direction; its output buffer holds this many
// rasters, one after another.
constexpr int features = 18;

struct Direction {
    int dx;
    int dy;
};
// These are pixel offsets to the neighbour of each pair. A direction's position in this array is
// the direction number d the peer prints, because the kernel results are pushed and indexed in
// this order.
constexpr Direction directions[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// Planes of the features the peer computes: asm, contrast, dissimilarity, homogeneity,
// correlation.
constexpr int peer_planes[] = {0, 1, 11, 4, 2};

// Grey levels at the middles of their bins, so no quantisation can round them elsewhere.
std::string write_levels_raster() {
    // A fixed seed gives the same raster on every run.
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> level(0, levels - 1);
    // With a step of 2, level 3 becomes -6 + 3.5 * 2 = 1, the middle of the bin [0, 2).
    const float step = (vmax - vmin) / levels;
    std::vector<float> values(width * height);
    for (float& v : values) v = vmin + (static_cast<float>(level(gen)) + 0.5f) * step;
    // Drivers must be registered before the GTiff driver is looked up.
    GDALAllRegister();
    const std::string path = temp_dir() + "/glcm_peer.tif";
    GDALDatasetUniquePtr dataset(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), width, height, 1, GDT_Float32, nullptr));
    if (!dataset ||
        dataset->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, values.data(), width,
                                            height, GDT_Float32, 0, 0, nullptr) != CE_None) {
        throw std::runtime_error("cannot write " + path);
    }
    // The dataset closes when its pointer leaves scope here, so the file is complete before
    // read_raster and the peer open it.
    return path;
}

// The kernel gets the values as GDAL reads them back from the file, which is the same input the
// peer reads.
std::vector<float> read_raster(const std::string& path) {
    GDALDatasetUniquePtr dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    std::vector<float> values(width * height);
    if (!dataset ||
        dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, values.data(), width,
                                            height, GDT_Float32, 0, 0, nullptr) != CE_None) {
        throw std::runtime_error("cannot read " + path);
    }
    return values;
}

// The 18 planes of one direction pass over the whole raster (no halo rows: the windows of
// the interior pixels compared here stay inside).
std::vector<float> kernel_planes(const std::vector<float>& values, Direction d) {
    const std::size_t plane = values.size();
    const PinnedBuffer<float> in = make_pinned_buffer<float>(plane, pinned_mapped);
    std::copy(values.begin(), values.end(), in.get());
    const PinnedBuffer<float> out = make_pinned_buffer<float>(plane * features, pinned_mapped);
    // The buffer holds 18 planes of 255 pixels and is zeroed, so any value the kernel does not
    // write reads as 0.
    std::fill_n(out.get(), plane * features, 0.0f);
    const StreamHandle stream = make_stream();
    launch_glcm_kernel(gpu_device_alias(in.get()), gpu_device_alias(out.get()), width, height,
                       width, height, window, levels, vmin, vmax, d.dx, d.dy, features, plane,
                       false, stream.get());
    // The launch must finish before the mapped output is copied out; plane k starts at offset k *
    // 255.
    gpu_stream_synchronize(stream.get());
    return std::vector<float>(out.get(), out.get() + plane * features);
}

// pclose serves as the deleter, so the pipe is closed and the child waited for whether run_peer
// returns or throws.
struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

std::string run_peer(const std::string& raster) {
    std::string script = __FILE__;
    // The peer script is looked up in the directory of this source file, as recorded in __FILE__.
    script = script.substr(0, script.rfind('/') + 1) + "glcm_skimage_peer.py";
    std::ostringstream command;
    command << "/usr/bin/python3 '" << script << "' '" << raster << "' " << window << ' ' << levels
            << ' ' << vmin << ' ' << vmax;
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.str().c_str(), "r"));
    if (!pipe) throw std::runtime_error("cannot run " + command.str());
    std::string output;
    char buffer[4096];
    // Reads the peer's standard output to end of file. The status pclose returns is dropped, so a
    // failing peer shows up only as fewer compared pixels.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        output.append(buffer, n);
    return output;
}

TEST(GlcmPeer, FeaturesOfEveryDirectionMatchScikitImage) {
    const std::string path = write_levels_raster();
    const std::vector<float> values = read_raster(path);
    std::vector<std::vector<float>> planes;
    for (const Direction& d : directions) planes.push_back(kernel_planes(values, d));

    std::istringstream lines(run_peer(path));
    int compared = 0;
    int d, x, y;
    // Each record is a direction, a column and a row, followed by five values in the order of
    // peer_planes.
    while (lines >> d >> x >> y) {
        for (int k = 0; k < 5; ++k) {
            double expected;
            lines >> expected;
            // Example: dissimilarity (k = 2, plane 11) at (3, 2) of direction 0 reads planes[0][11
            // * 255 + 2 * 17 + 3] = planes[0][2842].
            const float got = planes[d][peer_planes[k] * width * height + y * width + x];
            // The tolerance is absolute below 1 and relative above it: 2e-5 for an expected 0.3,
            // and 0.001 for an expected 50.
            EXPECT_NEAR(got, expected, 2e-5 * std::fmax(1.0, std::fabs(expected)))
                << glcm_feature_names[peer_planes[k]] << " of direction " << d << " at (" << x
                << ", " << y << ")";
        }
        // 440 records are expected, so a short or failed peer run fails the count check below.
        ++compared;
    }
    // Every direction over the interior: rows 2 .. 11, columns 3 .. 13.
    EXPECT_EQ(compared, 4 * 10 * 11);
}

} // namespace
} // namespace tarnvale::test
