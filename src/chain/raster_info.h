#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace tarnvale {

// Description of one raster grid. Grids that exist only in the system (a reprojection target,
// an in-memory result) keep the storage fields at their defaults.
struct RasterInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t block_width = 512;
    int32_t block_height = 512;
    bool tiled = false;
    int32_t data_type = 0; // GDALDataType of band 1
    int32_t band_count = 1;
    int32_t predictor = 1;
    std::string interleave = "BAND";
    std::string compression = "NONE";
    int32_t rows_per_strip = 1;
    std::array<double, 6> geotransform{0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
    std::string crs; // WKT, empty when the file has none
    // Byte layout of the file's tiles and strips, for the remote reader.
    std::vector<uint64_t> tile_offsets;
    std::vector<uint64_t> tile_byte_counts;
    std::vector<uint64_t> strip_offsets;
    std::vector<uint64_t> strip_byte_counts;
    bool big_endian = false; // byte order of the file's samples, for the remote reader
};

// Opens `path` through GDAL (read-only; "s3://" as "/vsis3/") and describes it; for a remote
// source also the tile or strip layout of its first image. Throws std::runtime_error
// "Cannot open: " + path, or when the dataset has no band 1.
RasterInfo load_raster_info(const std::string& path);

// Creates the single-band Float32 GeoTIFF (512 x 512 tiles, DEFLATE, predictor 3, BigTIFF) on
// the grid of `info`. Throws "Cannot create output: " + path.
GDALDatasetUniquePtr create_geotiff_output(const std::string& path, const RasterInfo& info);

// Closes an output. Closing flushes the last blocks; a failure there (a full disk) must not
// pass as success: throws "Cannot finish output: " + path + ": " + GDAL's message.
void close_output(GDALDatasetUniquePtr dataset, const std::string& path);

// The six numbers of a geotransform, comma-separated, for error messages.
std::string geotransform_text(const std::array<double, 6>& g);

} // namespace tarnvale
