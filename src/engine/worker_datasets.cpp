/*
 * Opens one raster copy per worker slot, resolves the plan's band numbers on each copy, and words
 * the error of a failed strip read. Both failures throw std::runtime_error naming the path.
 */
#include "engine/worker_datasets.h"

#include <stdexcept>

namespace tarnvale {

WorkerDatasets open_worker_datasets(const std::string& path, int32_t slots,
                                    const std::vector<int>& band_numbers,
                                    const char* open_failure) {
    WorkerDatasets workers;
    workers.datasets.reserve(static_cast<size_t>(slots));
    workers.band_handles.reserve(static_cast<size_t>(slots));
    // A throw part way through destroys the datasets already opened as workers unwinds.
    for (int32_t t = 0; t < slots; ++t) {
        GDALDatasetUniquePtr dataset(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (!dataset) {
            throw std::runtime_error(open_failure + path);
        }
        std::vector<GDALRasterBand*> bands;
        for (int number : band_numbers) {
            // Band numbers are 1-based; 0, negatives and numbers above the count are rejected
            // before GetRasterBand is called.
            GDALRasterBand* band = number >= 1 && number <= dataset->GetRasterCount()
                                       ? dataset->GetRasterBand(number)
                                       : nullptr;
            if (band == nullptr) {
                throw std::runtime_error("Band " + std::to_string(number) + " does not exist in " +
                                         path);
            }
            bands.push_back(band);
        }
        workers.datasets.push_back(std::move(dataset));
        workers.band_handles.push_back(std::move(bands));
    }
    return workers;
}

void throw_read_failure(const std::string& path, int32_t y0, int32_t rows) {
    // The range is inclusive: y0 512 with 256 rows reports rows 512 to 767.
    throw std::runtime_error("Read failed: " + path + " rows " + std::to_string(y0) + " to " +
                             std::to_string(y0 + rows - 1) + ": " + CPLGetLastErrorMsg());
}

} // namespace tarnvale
