#include "engine/worker_datasets.h"

#include <stdexcept>

namespace tarnvale {

WorkerDatasets open_worker_datasets(const std::string& path, int32_t slots,
                                    const std::vector<int>& band_numbers) {
    WorkerDatasets workers;
    workers.datasets.reserve(static_cast<size_t>(slots));
    workers.band_handles.reserve(static_cast<size_t>(slots));
    for (int32_t t = 0; t < slots; ++t) {
        GDALDatasetUniquePtr dataset(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (!dataset) {
            throw std::runtime_error("Open failed: " + path);
        }
        std::vector<GDALRasterBand*> bands;
        for (int number : band_numbers) {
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

} // namespace tarnvale
