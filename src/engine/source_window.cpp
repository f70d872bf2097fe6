/*
 * Reads one worker's window of source bands through that worker's own GDAL band handles, one
 * RasterIO call per band. Any failed read becomes an exception carrying GDAL's last error message.
 */
#include "engine/source_window.h"

#include <stdexcept>

#include <cpl_error.h>

namespace tarnvale {
namespace {

[[noreturn]] void throw_window_read_failure(const std::string& path, const SourceWindow& w) {
    throw std::runtime_error("Read failed: " + path + " window " + std::to_string(w.x0) + ", " +
                             std::to_string(w.y0) + ", " + std::to_string(w.width) + " x " +
                             std::to_string(w.height) + ": " + CPLGetLastErrorMsg());
}

} // namespace

void read_source_window(const std::string& path, const WorkerDatasets& datasets, int slot,
                        const SourceWindow& window, int32_t row_stride,
                        const std::vector<float*>& bands) {
    const auto& handles = datasets.band_handles[static_cast<size_t>(slot)];
    CPLErrorReset(); // a failure's message must be this read's, not an earlier one's
    for (size_t j = 0; j < handles.size(); ++j) {
        // Rows are spaced row_stride floats apart, which may be wider than window.width. That
        // leaves a spare column at the end of each row in the caller's buffer.
        const CPLErr status = handles[j]->RasterIO(
            GF_Read, window.x0, window.y0, window.width, window.height, bands[j], window.width,
            window.height, GDT_Float32, sizeof(float),
            static_cast<GSpacing>(row_stride) * static_cast<GSpacing>(sizeof(float)), nullptr);
        if (status != CE_None) {
            // The first band that fails stops the read, so later bands are left unread.
            throw_window_read_failure(path, window);
        }
    }
}

} // namespace tarnvale
