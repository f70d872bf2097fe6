/*
 * Reads a raster's description through GDAL and writes the single-band Float32 GeoTIFF results.
 * load_raster_info opens the source, reads the grid, georeferencing and band-1 storage layout, and
 * hands remote sources to fill_tiff_layout for their byte offsets. An output is made by
 * create_geotiff_output on a RasterInfo grid and must be finished by close_output, which turns a
 * failed final flush into an exception.
 */
#include "chain/raster_info.h"

#include <sstream>
#include <stdexcept>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "remote/s3_location.h"
#include "remote/tiff_layout.h"

namespace tarnvale {
namespace {

// An item absent from the IMAGE_STRUCTURE domain yields `fallback`, so a file without INTERLEAVE
// reads as "BAND".
std::string image_structure_item(GDALDataset& dataset, const char* name, const char* fallback) {
    const char* value = dataset.GetMetadataItem(name, "IMAGE_STRUCTURE");
    return value != nullptr ? value : fallback;
}

// The last "PREDICTOR=" item wins; std::stoi raises for text that holds no number.
int32_t predictor_of(GDALDataset& dataset) {
    // 1 is the value kept when no PREDICTOR item exists; "PREDICTOR=2" yields 2, the text after
    // the 10 characters of the prefix.
    int32_t predictor = 1;
    char** items = dataset.GetMetadata("IMAGE_STRUCTURE");
    for (char** item = items; item != nullptr && *item != nullptr; ++item) {
        const std::string text(*item);
        if (text.rfind("PREDICTOR=", 0) == 0) {
            predictor = std::stoi(text.substr(10));
        }
    }
    return predictor;
}

} // namespace

RasterInfo load_raster_info(const std::string& path) {
    GDALAllRegister();
    // GDAL has no "s3://" scheme of its own.
    const std::string gdal_path = gdal_path_of(path);
    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(gdal_path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        throw std::runtime_error("Cannot open: " + path);
    }
    // Band 1 is needed because the data type and block size below are read from it alone.
    GDALRasterBand* band = dataset->GetRasterCount() > 0 ? dataset->GetRasterBand(1) : nullptr;
    if (band == nullptr) {
        throw std::runtime_error("Cannot describe raster without a band 1: " + path);
    }

    RasterInfo info;
    info.width = dataset->GetRasterXSize();
    info.height = dataset->GetRasterYSize();
    info.band_count = dataset->GetRasterCount();
    // Without georeferencing GDAL leaves its default transform 0, 1, 0, 0, 0, 1 here.
    double gt[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    dataset->GetGeoTransform(gt);
    std::copy(gt, gt + 6, info.geotransform.begin());
    const char* projection = dataset->GetProjectionRef();
    info.crs = projection != nullptr ? projection : "";

    info.data_type = band->GetRasterDataType();
    int block_width = 512;
    int block_height = 512;
    band->GetBlockSize(&block_width, &block_height);
    info.block_width = block_width;
    info.block_height = block_height;
    // A block as wide as the image is taken as a strip layout: a 1000-pixel-wide file with 1000 x
    // 8 blocks gives tiled false and rows_per_strip 8, while a tiled file keeps rows_per_strip at
    // its default.
    info.tiled = info.block_width != info.width;
    if (!info.tiled) {
        info.rows_per_strip = info.block_height;
    }
    info.interleave = image_structure_item(*dataset, "INTERLEAVE", "BAND");
    info.compression = image_structure_item(*dataset, "COMPRESSION", "NONE");
    info.predictor = predictor_of(*dataset);
    // Only remote sources get the tile or strip offsets, which the remote reader uses for its
    // byte-range reads.
    if (is_remote_path(path)) {
        fill_tiff_layout(*dataset, gdal_path, info);
    }
    return info;
}

GDALDatasetUniquePtr create_geotiff_output(const std::string& path, const RasterInfo& info) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) {
        throw std::runtime_error("Cannot create output: " + path);
    }
    CPLStringList options;
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", "512");
    options.SetNameValue("BLOCKYSIZE", "512");
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("PREDICTOR", "3");
    options.SetNameValue("BIGTIFF", "YES");
    GDALDatasetUniquePtr dataset(
        driver->Create(path.c_str(), info.width, info.height, 1, GDT_Float32, options.List()));
    if (!dataset) {
        throw std::runtime_error("Cannot create output: " + path);
    }
    double gt[6];
    std::copy(info.geotransform.begin(), info.geotransform.end(), gt);
    dataset->SetGeoTransform(gt);
    // An empty CRS leaves the output without a projection rather than setting an empty one.
    if (!info.crs.empty()) {
        dataset->SetProjection(info.crs.c_str());
    }
    return dataset;
}

void close_output(GDALDatasetUniquePtr dataset, const std::string& path) {
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler); // the exception carries it
    // Cleared first so that only an error raised while closing below is seen; the quiet handler
    // keeps GDAL from also printing it.
    CPLErrorReset();
    // Destroying the dataset is what flushes and closes the file, so the error check must follow
    // it.
    dataset.reset();
    if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
        throw std::runtime_error("Cannot finish output: " + path + ": " + CPLGetLastErrorMsg());
    }
}

std::string geotransform_text(const std::array<double, 6>& g) {
    std::ostringstream text;
    // Written with the stream's default precision of six significant digits.
    text << g[0] << ", " << g[1] << ", " << g[2] << ", " << g[3] << ", " << g[4] << ", " << g[5];
    return text.str();
}

} // namespace tarnvale
