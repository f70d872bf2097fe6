#pragma once

#include <cstdint>
#include <string>

#include "chain/execution_plan.h"
#include "engine/worker_pool.h"

namespace tarnvale {

// Sizes the neighbourhood path's contexts are built for.
struct NeighbourhoodKey {
    uint64_t input_bytes = 0; // one input buffer: strip rows and halo rows
    int32_t planes = 0;
    int32_t worker_count = 0;
    uint64_t plane_pixels = 0;
    int32_t halo = 0;

    friend bool operator==(const NeighbourhoodKey& a, const NeighbourhoodKey& b) {
        return a.input_bytes == b.input_bytes && a.planes == b.planes &&
               a.worker_count == b.worker_count && a.plane_pixels == b.plane_pixels &&
               a.halo == b.halo;
    }
};

extern WorkerPool<NeighbourhoodKey> neighbourhood_pool;

// What strip sizing depends on: the raster (width, height, block height), the operation
// (halo rows, planes, the tallest strip its launch takes) and the budgets.
struct NeighbourhoodSizing {
    int64_t width = 0;
    int64_t height = 0;
    int64_t block_height = 1;
    int64_t halo = 0;
    int64_t planes = 1;
    int64_t max_strip_rows = 0;
    int32_t thread_limit = 1;
    uint64_t host_allowance = 0;
    uint64_t gpu_allowance = 0;
};

struct NeighbourhoodLayout {
    int32_t strip_rows = 0;
    int32_t workers = 1;
    int32_t strip_count = 0;
};

// The tallest whole-block strip whose buffers fit both allowances for every worker (one block
// when none does), no taller than the raster or the operation's launch limit, and as many
// workers as the GPU allowance holds, at least one.
NeighbourhoodLayout neighbourhood_layout(const NeighbourhoodSizing& sizing);

// The layout the engine runs: strips of about one share of the rows per worker (whole
// blocks), so that every worker reads, fills and copies its own part of the raster through
// its own dataset at once, and no more workers than strips, so that no context is built
// for a worker without work. Within the same allowances and launch limit as
// neighbourhood_layout.
NeighbourhoodLayout neighbourhood_schedule(NeighbourhoodSizing sizing);

// Runs the plan's one neighbourhood operation (focal, else terrain, else texture) on one band
// of the source at `path`, on the source grid, strip by strip with halo rows, and hands the
// operation's first plane of every strip to the plan's sinks.
void run_engine_neighbourhood(const std::string& path, const ExecutionPlan& plan, bool verbose);

} // namespace tarnvale
