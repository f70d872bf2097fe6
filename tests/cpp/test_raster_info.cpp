/*
 * Tests for load_raster_info and create_geotiff_output, run against small GeoTIFFs that GDAL
 * writes through write_test_raster. A parameterised suite writes one file per layout case with
 * that case's creation options, then checks every field the description reports. In that suite the
 * offset and byte-count lists must stay empty after load_raster_info alone. Single tests cover
 * georeferencing and GDAL's defaults when a file has none, the exact error messages for unreadable
 * and uncreatable paths, and the fixed format of a created output.
 */
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include "chain/raster_info.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

using test::TestRasterSpec;
using test::write_test_raster;

// One expected description; name serves as the file name, the printed parameter and the generated
// test name, so it must be unique and usable as a gtest name.
struct LayoutCase {
    const char* name;
    int width;
    int bands;
    // Holds a GDALDataType value as an int, compared directly with RasterInfo::data_type.
    int data_type;
    std::vector<std::string> options;
    int block_width, block_height;
    bool tiled;
    // In the cases below this equals block_height for striped files and is 1 for tiled ones.
    int rows_per_strip;
    const char* interleave;
    const char* compression;
    int predictor;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RasterLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RasterLayout, IsDescribedAsGdalWroteIt) {
    const LayoutCase& c = GetParam();
    TestRasterSpec spec;
    spec.width = c.width;
    spec.bands = c.bands;
    spec.data_type = c.data_type;
    spec.options = c.options;
    // Height is not part of a case, so the spec's default height is written and expected back.
    const RasterInfo info = load_raster_info(write_test_raster(std::string(c.name) + ".tif", spec));
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, spec.height);
    EXPECT_EQ(info.band_count, c.bands);
    EXPECT_EQ(info.data_type, c.data_type);
    EXPECT_EQ(info.block_width, c.block_width);
    EXPECT_EQ(info.block_height, c.block_height);
    EXPECT_EQ(info.tiled, c.tiled);
    EXPECT_EQ(info.rows_per_strip, c.rows_per_strip);
    EXPECT_EQ(info.interleave, c.interleave);
    EXPECT_EQ(info.compression, c.compression);
    EXPECT_EQ(info.predictor, c.predictor);
    // load_raster_info on its own leaves all four layout lists empty, whatever the layout.
    EXPECT_TRUE(info.tile_offsets.empty() && info.tile_byte_counts.empty() &&
                info.strip_offsets.empty() && info.strip_byte_counts.empty());
}

// The name generator returns each case's name, so test names read as
// Layouts/RasterLayout.IsDescribedAsGdalWroteIt/striped and so on.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RasterLayout,
    ::testing::Values(
        LayoutCase{
            "striped", 64, 1, GDT_Float32, {"BLOCKYSIZE=8"}, 64, 8, false, 8, "BAND", "NONE", 1},
        LayoutCase{"tiled",
                   64,
                   1,
                   GDT_Float32,
                   {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=32"},
                   16,
                   32,
                   true,
                   1,
                   "BAND",
                   "NONE",
                   1},
        // One tile column as wide as the raster reads as a striped file.
        LayoutCase{"one_tile_column",
                   32,
                   1,
                   GDT_Float32,
                   {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=16"},
                   32,
                   16,
                   false,
                   16,
                   "BAND",
                   "NONE",
                   1},
        LayoutCase{"pixel_interleaved",
                   64,
                   3,
                   GDT_Float32,
                   {"INTERLEAVE=PIXEL", "BLOCKYSIZE=4"},
                   64,
                   4,
                   false,
                   4,
                   "PIXEL",
                   "NONE",
                   1},
        LayoutCase{"band_interleaved",
                   64,
                   3,
                   GDT_Float32,
                   {"INTERLEAVE=BAND", "BLOCKYSIZE=4"},
                   64,
                   4,
                   false,
                   4,
                   "BAND",
                   "NONE",
                   1},
        LayoutCase{
            "predictor2",
            64,
            1,
            GDT_Int16,
            {"COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"},
            16,
            16,
            true,
            1,
            "BAND",
            "DEFLATE",
            2},
        LayoutCase{"predictor3",
                   64,
                   2,
                   GDT_Float32,
                   {"COMPRESS=ZSTD", "PREDICTOR=3", "INTERLEAVE=PIXEL", "BLOCKYSIZE=8"},
                   64,
                   8,
                   false,
                   8,
                   "PIXEL",
                   "ZSTD",
                   3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The default spec is georeferenced, so both the six geotransform values and the reference system
// must survive the round trip; the CRS is matched by substring only.
TEST(RasterInfo, GeoreferencingComesFromTheFile) {
    TestRasterSpec spec;
    const RasterInfo info = load_raster_info(write_test_raster("georef.tif", spec));
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(info.geotransform[i], spec.geotransform[i]);
    }
    EXPECT_NE(info.crs.find("UTM zone 33N"), std::string::npos);
}

TEST(RasterInfo, FileWithoutGeoreferencingGetsGdalDefaults) {
    TestRasterSpec spec;
    spec.georeferenced = false;
    const RasterInfo info = load_raster_info(write_test_raster("plain.tif", spec));
    // Origin 0, pixel size 1 and no rotation, which GDAL reports for a file without a
    // geotransform.
    const std::array<double, 6> gdal_default{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    EXPECT_EQ(info.geotransform, gdal_default);
    EXPECT_EQ(info.crs, "");
}

// The space in the file name checks that the message carries the path unaltered.
TEST(RasterInfo, MissingPathNamesThePath) {
    const std::string path = test::temp_dir() + "/no such file.tif";
    try {
        load_raster_info(path);
        // Reached only when no exception is thrown; FAIL also ends the test there.
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("Cannot open: " + path).c_str());
    }
}

// The output takes its size, geotransform and CRS from a description read from a georeferenced
// file, but its band count, type, blocks, nodata, compression and TIFF variant are fixed.
TEST(GeotiffOutput, HasTheFixedLayoutAndTheGridOfItsDescription) {
    TestRasterSpec spec;
    RasterInfo grid = load_raster_info(write_test_raster("grid_source.tif", spec));
    const std::string path = test::temp_dir() + "/output.tif";
    {
        GDALDatasetUniquePtr out = create_geotiff_output(path, grid);
        ASSERT_TRUE(out);
    }
    GDALDatasetUniquePtr check(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->GetRasterCount(), 1);
    GDALRasterBand* band = check->GetRasterBand(1);
    EXPECT_EQ(band->GetRasterDataType(), GDT_Float32);
    int bx = 0, by = 0;
    band->GetBlockSize(&bx, &by);
    EXPECT_EQ(bx, 512);
    EXPECT_EQ(by, 512);
    // Starts at 1 so that a pass proves GetNoDataValue cleared it rather than leaving it unset.
    int has_nodata = 1;
    band->GetNoDataValue(&has_nodata);
    EXPECT_FALSE(has_nodata);
    EXPECT_STREQ(check->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    EXPECT_STREQ(check->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "3");
    // BigTIFF files carry version 43 in bytes 2-3.
    VSILFILE* f = VSIFOpenL(path.c_str(), "rb");
    unsigned char header[4] = {};
    ASSERT_EQ(VSIFReadL(header, 1, 4, f), 4u);
    VSIFCloseL(f);
    // Bytes 2-3 are combined as little-endian, so this also fails if the file is written
    // big-endian.
    EXPECT_EQ(header[2] | (header[3] << 8), 43);
    double gt[6];
    check->GetGeoTransform(gt);
    for (int i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(gt[i], grid.geotransform[i]);
    }
    EXPECT_NE(std::string(check->GetProjectionRef()).find("UTM zone 33N"), std::string::npos);
}

TEST(GeotiffOutput, EmptyCrsWritesNoProjection) {
    RasterInfo grid;
    grid.width = 10;
    grid.height = 5;
    const std::string path = test::temp_dir() + "/no_projection.tif";
    // reset() closes the returned dataset at once so the file is complete before it is reopened.
    create_geotiff_output(path, grid).reset();
    GDALDatasetUniquePtr check(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
    ASSERT_TRUE(check);
    EXPECT_STREQ(check->GetProjectionRef(), "");
}

// The parent directory does not exist, so creation must fail with the path in the message.
TEST(GeotiffOutput, UncreatablePathNamesThePath) {
    RasterInfo grid;
    grid.width = grid.height = 4;
    const std::string path = test::temp_dir() + "/missing-dir/out.tif";
    // Keeps GDAL from printing its own error while creation fails; the handler is popped after the
    // catch.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    try {
        create_geotiff_output(path, grid);
        // ADD_FAILURE rather than FAIL, so the test does not return before CPLPopErrorHandler
        // runs.
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ("Cannot create output: " + path).c_str());
    }
    CPLPopErrorHandler();
}

} // namespace
} // namespace tarnvale
