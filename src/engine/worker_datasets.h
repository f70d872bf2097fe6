#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gdal_priv.h>

namespace tarnvale {

// One GDAL dataset per worker slot, and for each the handles of the plan's bands. GDAL
// datasets are not thread-safe, so no two workers share one. Closed with the record, on every
// path out of an execution.
struct WorkerDatasets {
    std::vector<GDALDatasetUniquePtr> datasets;
    std::vector<std::vector<GDALRasterBand*>> band_handles;
};

// Opens `path` once per slot. Throws "Open failed: " + path, and an error naming the band when
// a band number is missing from the file.
WorkerDatasets open_worker_datasets(const std::string& path, int32_t slots,
                                    const std::vector<int>& band_numbers);

} // namespace tarnvale
