#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "chain/chain.h"
#include "chain/output_grid.h"
#include "chain/path_arguments.h"
#include "engine/budgets.h"
#include "engine/chunk_queue.h"
#include "engine/raster_result.h"

namespace tarnvale {
namespace {

void check_fits_in_memory(const RasterInfo& grid) {
    const int64_t need = static_cast<int64_t>(grid.width) * grid.height * 4;
    const uint64_t available = safely_available_memory();
    if (static_cast<uint64_t>(need) > available) {
        throw std::runtime_error(
            "MemoryError: raster requires " + std::to_string(static_cast<uint64_t>(need) >> 20) +
            " MB but only " + std::to_string(available >> 20) +
            " MB is safely available. Use iter_begin() to stream chunks instead.");
    }
}

// GDAL compresses a GeoTIFF's blocks on the writing thread unless told to use more: the
// strips arrive from many workers, and one thread compressing them would take longer than
// computing them. Compression threads are how GDAL writes the file, not stored in it; a
// GDAL_NUM_THREADS that the caller set stands.
GDALDatasetUniquePtr create_output_compressed_in_parallel(const std::string& path,
                                                          const RasterInfo& grid) {
    const std::string threads = std::to_string(worker_thread_limit());
    const CPLConfigOptionSetter compression_threads("GDAL_NUM_THREADS", threads.c_str(), true);
    return create_geotiff_output(path, grid);
}

// GDAL's own choice is the working directory, which may be read-only (or the caller's
// source folder); its temporary folder setting, then the system's, are where a scratch file
// belongs.
std::string temporary_folder() {
    if (const char* gdal = CPLGetConfigOption("CPL_TMPDIR", nullptr); gdal && *gdal) return gdal;
    if (const char* system = std::getenv("TMPDIR"); system && *system) return system;
    std::error_code error;
    const std::filesystem::path standard = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : standard.string();
}

std::string temporary_output_path() {
    // The unique part of GDAL's name, in the chosen folder.
    const std::string name = CPLGetFilename(CPLGenerateTempFilename("tarnvale"));
    return std::string(CPLFormFilename(temporary_folder().c_str(), name.c_str(), "tif"));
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
    // Every row is written before the result is returned; a failed execution drops it.
    auto result = std::make_shared<RasterResult>(make_raster_result(grid, PixelFill::by_execution));
    execute(nullptr, result.get(), nullptr, verbose);
    return result;
}

void Chain::save_local(const std::string& path, bool verbose) const {
    check_path_argument(path);
    const RasterInfo grid = output_grid(*this);
    // Creating the output truncates it: onto the source, the source would be lost.
    if (is_same_file(path, path_)) {
        throw std::runtime_error("Cannot write onto the chain's own source: " + path);
    }
    GDALDatasetUniquePtr dataset = create_output_compressed_in_parallel(path, grid);
    // On a failure the dataset still closes, keeping the strips written so far.
    execute(dataset->GetRasterBand(1), nullptr, nullptr, verbose);
    close_output(std::move(dataset), path);
}

void Chain::write_s3(const std::string& path, bool verbose) const {
    check_path_argument(path);
    const std::shared_ptr<RasterResult> result = to_memory(verbose);
    if (!result || result->data.empty()) {
        throw std::runtime_error("write_s3: empty result \xE2\x80\x94 nothing to upload.");
    }
    const std::string temp_path = temporary_output_path();
    const TemporaryFile temp{temp_path}; // removed after the dataset below is closed
    GDALDatasetUniquePtr dataset = create_output_compressed_in_parallel(temp_path, result->info);
    const CPLErr written = dataset->GetRasterBand(1)->RasterIO(
        GF_Write, 0, 0, result->width, result->height, result->data.data(), result->width,
        result->height, GDT_Float32, 0, 0, nullptr);
    if (written != CE_None) {
        throw std::runtime_error("Write failed: " + temp_path + ": " + CPLGetLastErrorMsg());
    }
    close_output(std::move(dataset), temp_path);
    if (CPLCopyFile(path.c_str(), temp_path.c_str()) != 0) {
        throw std::runtime_error(
            "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.");
    }
}

} // namespace tarnvale
