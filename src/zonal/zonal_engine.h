#pragma once

#include <cstdint>
#include <string>

#include "chain/chain.h"
#include "chain/execution_plan.h"
#include "chain/raster_info.h"

namespace tarnvale {

// Reduces band plan.zonal.band (clamped to the source's bands) of the chain's source per zone
// of plan.zonal.geojson, on the source grid, into plan.zone_results (zone-id order). Text that
// is not GeoJSON or holds no zone gives no result; more than 65535 zones are refused.
void run_engine_zonal(const Chain& chain, ExecutionPlan& plan, bool verbose);

// The engine's work once the strip height is chosen: `source` is the description of `path`,
// and strip_rows (at least 1) the rows of every strip but a shorter last one.
void reduce_zones(const std::string& path, const RasterInfo& source, int32_t strip_rows,
                  ExecutionPlan& plan, bool verbose);

// Strip height: the largest multiple of the block height, from two blocks up, within
// host_budget / (24 x width) and the raster's height; else one block height; at most the
// raster's height.
int32_t zonal_strip_rows(const RasterInfo& source, uint64_t budget);

} // namespace tarnvale
