#include "engine/strip_protocol.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cpl_progress.h>
#include <gdal_priv.h>

#include "kernels/gpu_runtime.h"

namespace tarnvale {
namespace {

// Counts the strip's rows into the band's block rows and writes out every block row that is
// now complete: its blocks go to GDAL's compression while later strips still compute, and the
// band's cache holds only the block rows that strips are still filling. Called inside
// gdal_write.
CPLErr flush_complete_block_rows(GDALRasterBand& band, std::vector<int32_t>& rows_written,
                                 int32_t rows, int32_t y_offset) {
    int block_width = 0;
    int block_height = 0;
    band.GetBlockSize(&block_width, &block_height);
    const int height = band.GetYSize();
    if (block_width <= 0 || block_height <= 0 || rows <= 0) return CE_None;
    const int block_columns = (band.GetXSize() + block_width - 1) / block_width;
    if (rows_written.empty()) {
        rows_written.assign(static_cast<size_t>((height + block_height - 1) / block_height), 0);
    }
    CPLErr status = CE_None;
    const int last = std::min(y_offset + rows, height);
    for (int row = y_offset / block_height; row * block_height < last; ++row) {
        const int top = row * block_height;
        const int bottom = std::min(top + block_height, height);
        int32_t& written = rows_written[static_cast<size_t>(row)];
        written += std::min(bottom, last) - std::max(top, y_offset);
        if (written != bottom - top) continue;
        for (int column = 0; column < block_columns && status == CE_None; ++column) {
            // Bands written without GDAL's cache (in-memory ones) have no block to flush.
            GDALRasterBlock* block = band.TryGetLockedBlockRef(column, row);
            if (block == nullptr) continue;
            block->DropLock();
            status = band.FlushBlock(column, row, TRUE);
        }
    }
    return status;
}

void write_strip_to_band(GDALRasterBand& band, StripProgress& progress, int32_t width, int32_t rows,
                         const float* data, int32_t y_offset) {
    CPLErr status = CE_None;
#pragma omp critical(gdal_write)
    {
        status = band.RasterIO(GF_Write, 0, y_offset, width, rows, const_cast<float*>(data), width,
                               rows, GDT_Float32, 0, 0, nullptr);
        if (status == CE_None) {
            status = flush_complete_block_rows(band, progress.band_rows_written, rows, y_offset);
        }
    }
    if (status != CE_None) {
        // A full disk or a broken file must not pass as a finished output.
        GDALDataset* dataset = band.GetDataset();
        const std::string path = dataset != nullptr ? dataset->GetDescription() : "";
        throw std::runtime_error("Write failed: " + path + " rows " + std::to_string(y_offset) +
                                 " to " + std::to_string(y_offset + rows - 1) + ": " +
                                 CPLGetLastErrorMsg());
    }
}

} // namespace

void report_backend_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::printf("[Backend] %s\n", gpu_backend_summary().c_str());
        std::fflush(stdout);
    });
}

void report_progress_start(StripProgress& progress) {
    if (progress.verbose) {
        report_backend_once();
        GDALTermProgress(0.0, nullptr, &progress.progress_arg);
    }
}

void report_progress_end(StripProgress& progress) {
    if (progress.verbose) {
        GDALTermProgress(1.0, nullptr, &progress.progress_arg);
    }
}

void report_progress_failure(StripProgress& progress) {
    if (progress.verbose) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void deliver_strip(const ExecutionPlan& plan, StripProgress& progress, int32_t width, int32_t rows,
                   const float* data, int32_t y_offset) {
    if (plan.output_band != nullptr) {
        write_strip_to_band(*plan.output_band, progress, width, rows, data, y_offset);
    }
    if (plan.queue_sink) {
        plan.queue_sink(width, rows, data, y_offset);
    }
    if (plan.result_sink) {
        plan.result_sink(width, rows, data, y_offset);
    }
    if (progress.verbose) {
        const int32_t n = progress.finished.fetch_add(1) + 1;
#pragma omp critical
        GDALTermProgress(static_cast<double>(n) / static_cast<double>(progress.total_strips),
                         nullptr, &progress.progress_arg);
    }
}

} // namespace tarnvale
