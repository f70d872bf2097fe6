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

// Opens `path` once per slot. Throws open_failure + path (the engines word it differently),
// and an error naming the band when a band number is missing from the file.
WorkerDatasets open_worker_datasets(const std::string& path, int32_t slots,
                                    const std::vector<int>& band_numbers,
                                    const char* open_failure = "Open failed: ");

// The error of a failed strip read of rows y0 .. y0 + rows - 1, with GDAL's last message.
[[noreturn]] void throw_read_failure(const std::string& path, int32_t y0, int32_t rows);

} // namespace tarnvale
