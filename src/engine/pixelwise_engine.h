#pragma once

#include <cstdint>
#include <string>

#include "chain/raster_info.h"

#include "chain/execution_plan.h"

namespace tarnvale {

// Runs a plan without neighbourhood operations over the source at `path`: strips of whole rows,
// one OpenMP worker per GPU context, algebra then mask, each strip handed to the plan's sinks.
void run_engine_pixelwise(const std::string& path, const ExecutionPlan& plan, bool verbose);

} // namespace tarnvale
