#pragma once

#include <vector>

#include "chain/chain_op.h"
#include "chain/execution_plan.h"
#include "chain/raster_info.h"

namespace tarnvale {

// Turns a chain's operations into the plan the engines run: the first reprojection, the
// program of the last algebra expression over the bands of all of them, the union of all
// clips on the output grid, and the last focal, terrain, texture and zonal parameters.
// Every operation is compiled, so each one's errors are raised whichever engine runs later.
ExecutionPlan compile_plan(const std::vector<ChainOp>& ops, const RasterInfo& source);

} // namespace tarnvale
