/*
 * Builds the chain's three outputs on Chain::execute. to_memory sizes a float result from the
 * output grid, refuses it when it exceeds the safely available memory and fills it through the
 * result sink; save_local streams strips straight into band 1 of a new GeoTIFF; write_s3 builds
 * the whole result in memory, writes it to a temporary GeoTIFF, closes that and copies it to the
 * destination.
 */
#include <stdexcept>
#include <string>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "chain/chain.h"
#include "chain/output_grid.h"
#include "engine/budgets.h"
#include "engine/chunk_queue.h"
#include "engine/raster_result.h"

namespace tarnvale {
namespace {

void check_fits_in_memory(const RasterInfo& grid) {
    // One 4-byte float per output pixel: a 20000 x 20000 grid needs 1,600,000,000 bytes, reported
    // as 1525 MB after the shift by 20.
    const int64_t need = static_cast<int64_t>(grid.width) * grid.height * 4;
    const uint64_t available = safely_available_memory();
    if (static_cast<uint64_t>(need) > available) {
        throw std::runtime_error(
            "MemoryError: raster requires " + std::to_string(static_cast<uint64_t>(need) >> 20) +
            " MB but only " + std::to_string(available >> 20) +
            " MB is safely available. Use iter_begin() to stream chunks instead.");
    }
}

// Removes a temporary file when the scope ends, whatever path it ends on.
struct TemporaryFile {
    std::string path;
    ~TemporaryFile() { VSIUnlink(path.c_str()); }
};

} // namespace

std::shared_ptr<RasterResult> Chain::to_memory(bool verbose) const {
    const RasterInfo grid = output_grid(*this);
    check_fits_in_memory(grid);
    auto result = std::make_shared<RasterResult>(make_raster_result(grid));
    execute(nullptr, result.get(), nullptr, verbose);
    return result;
}

void Chain::save_local(const std::string& path, bool verbose) const {
    const RasterInfo grid = output_grid(*this);
    GDALDatasetUniquePtr dataset = create_geotiff_output(path, grid);
    // On a failure the dataset still closes, keeping the strips written so far.
    execute(dataset->GetRasterBand(1), nullptr, nullptr, verbose);
    close_output(std::move(dataset), path);
}

void Chain::write_s3(const std::string& path, bool verbose) const {
    const std::shared_ptr<RasterResult> result = to_memory(verbose);
    // A result with no pixels is refused before any file is made.
    if (!result || result->data.empty()) {
        throw std::runtime_error("write_s3: empty result \xE2\x80\x94 nothing to upload.");
    }
    const std::string temp_path = std::string(CPLGenerateTempFilename("tarnvale")) + ".tif";
    // Its removal also runs when the write or the copy below throws.
    const TemporaryFile temp{temp_path}; // removed after the dataset below is closed
    GDALDatasetUniquePtr dataset = create_geotiff_output(temp_path, result->info);
    const CPLErr written = dataset->GetRasterBand(1)->RasterIO(
        GF_Write, 0, 0, result->width, result->height, result->data.data(), result->width,
        result->height, GDT_Float32, 0, 0, nullptr);
    if (written != CE_None) {
        throw std::runtime_error("Write failed: " + temp_path + ": " + CPLGetLastErrorMsg());
    }
    close_output(std::move(dataset), temp_path);
    // CPLCopyFile takes the destination first and returns 0 on success; the closed temporary file
    // is the source.
    if (CPLCopyFile(path.c_str(), temp_path.c_str()) != 0) {
        throw std::runtime_error(
            "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.");
    }
}

} // namespace tarnvale
