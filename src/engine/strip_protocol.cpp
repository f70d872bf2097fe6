/*
 * Routes each finished strip to its destinations and keeps GDAL's terminal progress bar in step
 * with the strip loop. deliver_strip writes the band first, then calls the sinks, then bumps a
 * shared atomic count that several workers may advance at once. The backend line goes through a
 * process-wide once_flag, so later verbose runs skip it.
 */
#include "engine/strip_protocol.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include <cpl_progress.h>
#include <gdal_priv.h>

#include "kernels/gpu_runtime.h"

namespace tarnvale {
namespace {

void write_strip_to_band(GDALRasterBand& band, int32_t width, int32_t rows, const float* data,
                         int32_t y_offset) {
    CPLErr status = CE_None;
#pragma omp critical(gdal_write)
    // Workers deliver strips concurrently; the named critical section gdal_write admits one thread
    // at a time to this RasterIO.
    status = band.RasterIO(GF_Write, 0, y_offset, width, rows, const_cast<float*>(data), width,
                           rows, GDT_Float32, 0, 0, nullptr);
    if (status != CE_None) {
        // A full disk or a broken file must not pass as a finished output.
        GDALDataset* dataset = band.GetDataset();
        const std::string path = dataset != nullptr ? dataset->GetDescription() : "";
        // The row range is inclusive: y_offset 256 with 128 rows reports rows 256 to 383.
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

void deliver_strip(const ExecutionPlan& plan, StripProgress& progress, int32_t width, int32_t rows,
                   const float* data, int32_t y_offset) {
    if (plan.output_band != nullptr) {
        write_strip_to_band(*plan.output_band, width, rows, data, y_offset);
    }
    if (plan.queue_sink) {
        plan.queue_sink(width, rows, data, y_offset);
    }
    if (plan.result_sink) {
        plan.result_sink(width, rows, data, y_offset);
    }
    if (progress.verbose) {
        // fetch_add returns the count before this strip, so n is this strip's ordinal: with
        // total_strips 8 the third delivery reports 3/8 = 0.375. The unnamed critical section
        // keeps concurrent progress calls apart.
        const int32_t n = progress.finished.fetch_add(1) + 1;
#pragma omp critical
        GDALTermProgress(static_cast<double>(n) / static_cast<double>(progress.total_strips),
                         nullptr, &progress.progress_arg);
    }
}

} // namespace tarnvale
