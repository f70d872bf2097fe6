#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/worker_datasets.h"

namespace tarnvale {

// A window of whole source pixels: columns x0 .. x0 + width - 1, rows y0 .. y0 + height - 1.
struct SourceWindow {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Reads the window of every plan band of worker slot `slot` as float32, band j into
// bands[j], rows `row_stride` floats apart. Throws "Read failed: " naming the path and the
// window when GDAL cannot read it.
void read_source_window(const std::string& path, const WorkerDatasets& datasets, int slot,
                        const SourceWindow& window, int32_t row_stride,
                        const std::vector<float*>& bands);

} // namespace tarnvale
