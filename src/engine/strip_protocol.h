#pragma once

#include <atomic>
#include <cstdint>

#include "chain/execution_plan.h"

namespace tarnvale {

// Progress of one execution; reports only when verbose.
struct StripProgress {
    bool verbose = false;
    int32_t total_strips = 0;
    std::atomic<int32_t> finished{0};
    double progress_arg = -1.0;
};

// Once per process, at its first verbose execution: the line naming the backend that runs
// the kernels and, for the host backend, why. Engines outside the strip protocol call it
// themselves when verbose.
void report_backend_once();

// GDAL's terminal progress at 0 before the strip loop and at 1 after it, on the calling
// thread; when verbose the first also reports the backend once.
void report_progress_start(StripProgress& progress);
void report_progress_end(StripProgress& progress);

// Hands one finished strip to the output band, the queue and the result, in that order, then
// reports progress. Throws when the band write fails, naming the path and the rows.
void deliver_strip(const ExecutionPlan& plan, StripProgress& progress, int32_t width, int32_t rows,
                   const float* data, int32_t y_offset);

} // namespace tarnvale
