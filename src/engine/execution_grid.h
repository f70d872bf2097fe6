#pragma once

// A call describes its source more than once (the outputs are sized before the execution
// starts, and every engine describes the source again), and the file may change in between.
// The engine's own description is the one that counts: it must match the grid the sinks were
// sized for, or no strip may run.

#include <string>

#include "chain/execution_plan.h"
#include "chain/raster_info.h"

namespace tarnvale {

// Throws "Source changed during execution: ..." when `grid` differs in width, height or band
// count from the plan's sink grid. Engines call it with the grid they execute on, after
// describing the source themselves and before any strip runs.
void check_execution_grid(const ExecutionPlan& plan, const std::string& path,
                          const RasterInfo& grid);

[[noreturn]] void throw_source_changed(const std::string& path, const RasterInfo& now,
                                       const RasterInfo& sized_for);

} // namespace tarnvale
