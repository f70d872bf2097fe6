#pragma once

#include <cstdint>
#include <string>

#include "chain/raster_info.h"

#include "chain/execution_plan.h"

namespace tarnvale {

struct StripLayout {
    int32_t strip_rows = 0;
    uint64_t band_bytes = 0;
    int32_t strip_count = 0;
};

// About one strip per worker, in whole blocks, never less than one block: a raster shorter
// than a block is one strip whose buffers still hold a block. The workers' strip buffers
// (`buffers_per_worker` rows of width floats each per row) must also fit `budget` bytes, or a
// raster larger than memory could not be saved or streamed at all; 0 means no budget.
StripLayout local_strip_layout(const RasterInfo& source, int32_t workers,
                               int32_t buffers_per_worker, uint64_t budget);

// Runs a plan without neighbourhood operations over the source at `path`: strips of whole rows,
// one OpenMP worker per GPU context, algebra then mask, each strip handed to the plan's sinks.
void run_engine_pixelwise(const std::string& path, const ExecutionPlan& plan, bool verbose);

} // namespace tarnvale
