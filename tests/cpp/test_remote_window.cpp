/*
 * Tests for the remote GeoTIFF reader. Files are written in every supported codec, sample type,
 * interleave and block layout, served byte for byte by a loopback HTTP server as objects of an
 * S3-style bucket, and read through read_remote_window. The windows read that way must equal
 * GDAL's own RasterIO of the same window as Float32. prepare_remote_source needs a description
 * completed by fill_tiff_layout and refuses unsupported compression, complex types, missing bands
 * and descriptions without layout, naming the source. Further tests check the errors for a corrupt
 * tile and a missing object, and how remote_strip_rows sizes strips from a memory budget.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "chain/raster_info.h"
#include "loopback_http_server.h"
#include "remote/remote_window.h"
#include "remote/tiff_layout.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

using test::error_of;
using test::LoopbackHttpServer;

// 37 x 29 is no multiple of the 16-pixel blocks, so the right and bottom tiles are partial, and
// five-row strips leave a last strip of four.
constexpr int width = 37;
constexpr int height = 29;

// Values that vary enough for the codecs' tables to fill, negative where the type allows.
double sample_value(int band, int x, int y, GDALDataType type) {
    // v lies in 0..250; scaled by 97 it reaches at most 24250, and minus 12000 the signed values
    // span -12000..12250, which fits Int16. The 0.375 added to floats is exact in Float32.
    const double v = (x * x * 7 + y * 13 + band * 101) % 251;
    const bool is_signed =
        type == GDT_Int16 || type == GDT_Int32 || type == GDT_Float32 || type == GDT_Float64;
    const double scaled = type == GDT_Byte ? v : v * 97.0;
    return (is_signed ? scaled - 12000.0 : scaled) + (GDALDataTypeIsFloating(type) ? 0.375 : 0.0);
}

// Values are passed as Float64 and GDAL converts them to the band type; the dataset closes when
// the function returns.
std::string write_raster(const std::string& name, GDALDataType type, int bands,
                         const std::vector<std::string>& options) {
    GDALAllRegister();
    const std::string path = test::temp_dir() + "/" + name;
    CPLStringList list;
    for (const std::string& option : options) {
        list.AddString(option.c_str());
    }
    GDALDatasetUniquePtr ds(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), width, height, bands, type, list.List()));
    for (int b = 0; b < bands; ++b) {
        std::vector<double> values;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                values.push_back(sample_value(b, x, y, type));
            }
        }
        EXPECT_EQ(ds->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, width, height, values.data(),
                                                     width, height, GDT_Float64, 0, 0, nullptr),
                  CE_None);
    }
    return path;
}

// load_raster_info followed by fill_tiff_layout, which fills the tile or strip lists that the
// remote reader requires.
RasterInfo describe_with_layout(const std::string& path) {
    RasterInfo info = load_raster_info(path);
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    fill_tiff_layout(*ds, path, info);
    return info;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reference read through GDAL; band is 0-based here, hence the + 1.
std::vector<float> gdal_window(const std::string& path, int band, const SourceWindow& w) {
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    std::vector<float> out(static_cast<size_t>(w.width) * w.height);
    EXPECT_EQ(ds->GetRasterBand(band + 1)->RasterIO(GF_Read, w.x0, w.y0, w.width, w.height,
                                                    out.data(), w.width, w.height, GDT_Float32, 0,
                                                    0, nullptr),
              CE_None);
    return out;
}

// Serves the files it is given as objects of bucket "bucket" on loopback.
struct Objects {
    explicit Objects(const std::vector<std::string>& paths) : server(serve(paths)) {}

    static std::map<std::string, std::string> serve(const std::vector<std::string>& paths) {
        std::map<std::string, std::string> objects;
        for (const std::string& path : paths) {
            objects["/bucket/" + path.substr(path.rfind('/') + 1)] = file_bytes(path);
        }
        return objects;
    }

    // Plans the read as for an S3 URL, then redirects it to the loopback server over plain HTTP
    // without credentials.
    RemoteSource source(const std::string& path, const RasterInfo& info,
                        const std::vector<int32_t>& bands) const {
        const std::string name = path.substr(path.rfind('/') + 1);
        RemoteSource remote = prepare_remote_source("s3://bucket/" + name, info, bands);
        remote.location.endpoint = server.endpoint();
        remote.location.scheme = "http";
        remote.location.anonymous = true;
        return remote;
    }

    LoopbackHttpServer server;
};

// The window's planes as read into rows of `stride` floats, and the columns beyond the window
// (which must stay zero) cut off again.
std::vector<std::vector<float>> read_window(const RasterInfo& info, const RemoteSource& remote,
                                            const std::vector<int32_t>& bands,
                                            const SourceWindow& w, int32_t padding = 0) {
    // Rows are stride floats apart; each plane is zero-filled, so any write past w.width in a row
    // shows up as a non-zero value.
    const int32_t stride = w.width + padding;
    std::vector<std::vector<float>> planes(bands.size(),
                                           std::vector<float>(size_t(stride) * w.height, 0.0f));
    std::vector<float*> destinations;
    for (auto& plane : planes) {
        destinations.push_back(plane.data());
    }
    read_remote_window(info, bands, remote, w, stride, destinations);
    for (auto& plane : planes) {
        std::vector<float> window;
        for (int32_t y = 0; y < w.height; ++y) {
            const auto row = plane.begin() + static_cast<std::ptrdiff_t>(y) * stride;
            window.insert(window.end(), row, row + w.width);
            EXPECT_TRUE(std::all_of(row + w.width, row + stride, [](float v) { return v == 0; }));
        }
        plane = std::move(window);
    }
    return planes;
}

struct FileCase {
    std::string name;
    GDALDataType type;
    int bands;
    // plan_bands are 0-based file bands and may repeat or be out of order, as {1, 0, 1} does.
    std::vector<std::string> options;
    std::vector<int32_t> plan_bands;
};

// 5 codecs x 7 types x 2 layouts give 70 cases, plus one LZW strip and four big-endian files, 75
// in all. Predictor 1 goes with NONE and PACKBITS, 3 with floating types and 2 with integers.
std::vector<FileCase> every_codec_and_type() {
    std::vector<FileCase> cases;
    const GDALDataType types[] = {GDT_Byte,  GDT_UInt16,  GDT_Int16,  GDT_UInt32,
                                  GDT_Int32, GDT_Float32, GDT_Float64};
    for (const char* codec : {"NONE", "DEFLATE", "LZW", "ZSTD", "PACKBITS"}) {
        const bool predicts = std::string(codec) != "NONE" && std::string(codec) != "PACKBITS";
        for (const GDALDataType type : types) {
            const std::string predictor = !predicts                      ? "1"
                                          : GDALDataTypeIsFloating(type) ? "3"
                                                                         : "2";
            const std::string stem = std::string(codec) + "_" + GDALGetDataTypeName(type);
            cases.push_back({stem + "_tiled_pixel.tif",
                             type,
                             3,
                             {"COMPRESS=" + std::string(codec), "PREDICTOR=" + predictor,
                              "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=PIXEL"},
                             {2, 0}});
            cases.push_back({stem + "_striped_band.tif",
                             type,
                             2,
                             {"COMPRESS=" + std::string(codec), "PREDICTOR=" + predictor,
                              "BLOCKYSIZE=5", "INTERLEAVE=BAND"},
                             {1, 0, 1}});
        }
    }
    // One strip of 26 KB: the LZW table fills, its codes widen to 12 bits and it is cleared.
    cases.push_back({"LZW_whole_strip.tif",
                     GDT_Float64,
                     3,
                     {"COMPRESS=LZW", "BLOCKYSIZE=29", "INTERLEAVE=PIXEL"},
                     {0, 2}});
    // Big-endian files with each predictor, including 1, so byte swapping is tested with and
    // without differencing.
    const std::pair<GDALDataType, const char*> big_endian[] = {
        {GDT_UInt16, "2"}, {GDT_Float32, "3"}, {GDT_Int32, "1"}, {GDT_Float64, "2"}};
    for (const auto& [type, predictor] : big_endian) {
        cases.push_back(
            {std::string("big_endian_") + GDALGetDataTypeName(type) + predictor + ".tif",
             type,
             2,
             {"COMPRESS=DEFLATE", std::string("PREDICTOR=") + predictor, "ENDIANNESS=BIG",
              "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=32"},
             {0, 1}});
    }
    return cases;
}

TEST(RemoteWindow, EveryCodecAndSampleTypeReadsAsGdalReadsIt) {
    const std::vector<FileCase> cases = every_codec_and_type();
    std::vector<std::string> paths;
    for (const FileCase& c : cases) {
        paths.push_back(write_raster(c.name, c.type, c.bands, c.options));
    }
    const Objects objects(paths);
    // The whole raster, an interior window crossing block edges, and the single last pixel. Only
    // the middle window gets padding, 5 % 3 = 2 columns.
    const SourceWindow windows[] = {{0, 0, width, height}, {5, 7, 20, 13}, {36, 28, 1, 1}};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RasterInfo info = describe_with_layout(paths[i]);
        // Guards that fill_tiff_layout found the offsets for the file's layout before any read is
        // attempted.
        ASSERT_FALSE((info.tiled ? info.tile_offsets : info.strip_offsets).empty());
        const RemoteSource remote = objects.source(paths[i], info, cases[i].plan_bands);
        for (const SourceWindow& w : windows) {
            const auto planes = read_window(info, remote, cases[i].plan_bands, w, w.x0 % 3);
            for (size_t k = 0; k < planes.size(); ++k) {
                ASSERT_EQ(planes[k], gdal_window(paths[i], cases[i].plan_bands[k], w))
                    << "window " << w.x0 << "," << w.y0 << " plan band " << k;
            }
        }
    }
}

TEST(RemoteWindow, RefusesWhatItCannotReadAndReportsBadBlocks) {
    const std::string lzma = write_raster("lzma.tif", GDT_UInt16, 1, {"COMPRESS=LZMA"});
    const std::string cint = write_raster("complex.tif", GDT_CInt16, 1, {});
    const std::string good = write_raster(
        "good.tif", GDT_UInt16, 2,
        {"COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "INTERLEAVE=BAND"});
    EXPECT_EQ(error_of([&] {
                  prepare_remote_source("s3://b/lzma.tif", describe_with_layout(lzma), {0});
              }),
              "Remote reader cannot decode compression LZMA: s3://b/lzma.tif");
    EXPECT_EQ(
        error_of([&] { prepare_remote_source("s3://b/c.tif", describe_with_layout(cint), {0}); }),
        "Remote reader cannot convert data type CInt16: s3://b/c.tif");
    EXPECT_EQ(
        error_of([&] { prepare_remote_source("s3://b/g.tif", describe_with_layout(good), {2}); }),
        "Band 3 does not exist in s3://b/g.tif");
    // A description from load_raster_info alone has no layout lists and is refused.
    EXPECT_EQ(error_of([&] { prepare_remote_source("s3://b/g.tif", load_raster_info(good), {0}); }),
              "Remote reader cannot read s3://b/g.tif: not a GeoTIFF of whole-byte samples");

    // The second tile of band 2 with its zlib stream cut in half, and a missing object.
    const RasterInfo info = describe_with_layout(good);
    // In this band-interleaved file band 1's six tiles (3 x 2 of 16 x 16) come first, so index
    // tiles + 1 = 7 is band 2's second tile, which lies in rows 0-15.
    const size_t tiles = info.tile_offsets.size() / 2;
    std::string bytes = file_bytes(good);
    const size_t at = info.tile_offsets[tiles + 1];
    // The second half of the tile is overwritten with zeros of the same length, so every offset in
    // the file stays valid.
    bytes.replace(at + info.tile_byte_counts[tiles + 1] / 2, info.tile_byte_counts[tiles + 1] / 2,
                  info.tile_byte_counts[tiles + 1] / 2, '\0');
    LoopbackHttpServer server({{"/bucket/good.tif", bytes}});
    RemoteSource remote = prepare_remote_source("s3://bucket/good.tif", info, {0, 1});
    remote.location.endpoint = server.endpoint();
    remote.location.scheme = "http";
    remote.location.anonymous = true;
    const SourceWindow first_tiles{0, 0, width, 16};
    // Band 1's tiles are intact, so reading only it must succeed.
    EXPECT_EQ(error_of([&] { read_window(info, remote, {0}, first_tiles); }), "");
    const std::string corrupt = error_of([&] { read_window(info, remote, {1}, first_tiles); });
    // rfind with position 0 tests that the message starts with the prefix; the decoder's detail
    // after it may vary.
    EXPECT_EQ(corrupt.rfind(
                  "Corrupt tile " + std::to_string(tiles + 1) + " in s3://bucket/good.tif: ", 0),
              0u)
        << corrupt;
    // Same server, but a key it does not hold, so the request gets a 404.
    remote.location.key = "absent.tif";
    EXPECT_EQ(error_of([&] { read_window(info, remote, {0}, first_tiles); }),
              "Remote read failed: s3://bucket/absent.tif (HTTP status 404)");
}

// Going by the comment below, the arguments are 4-byte samples, 1 or 2 workers, and a byte budget.
// For the fourth call, 10000 rows over 2 workers is 5000, rounded up to 79 whole 64-row blocks,
// giving 5056.
TEST(RemoteWindow, StripHeightFollowsTheHostBudget) {
    RasterInfo info;
    info.width = 1000;
    info.height = 10000;
    info.block_height = 64;
    // 4 bytes x 1000 columns x 2 workers x 4 buffers a row.
    const uint64_t row = 4ull * 1000 * 2 * 4;
    EXPECT_EQ(remote_strip_rows(info, 4, 2, row * 127), 64);       // fewer than two blocks fit
    EXPECT_EQ(remote_strip_rows(info, 4, 2, row * 128), 128);      // two blocks
    EXPECT_EQ(remote_strip_rows(info, 4, 2, row * 300), 256);      // whole blocks only
    EXPECT_EQ(remote_strip_rows(info, 4, 2, row * 100000), 5056);  // a strip for each worker
    EXPECT_EQ(remote_strip_rows(info, 4, 1, row * 100000), 10000); // never past the raster
    info.height = 10;
    EXPECT_EQ(remote_strip_rows(info, 4, 2, row * 100000), 64); // shorter than one block
}

} // namespace
} // namespace tarnvale
