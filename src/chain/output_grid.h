#pragma once

#include "chain/chain.h"
#include "chain/chain_op.h"
#include "chain/raster_info.h"

namespace tarnvale {

// Grid of a chain's result: the source grid, or the target grid of its first reprojection.
RasterInfo output_grid(const Chain& chain);

// Target grid of one reprojection of `source`. Throws "Invalid target CRS: " + text,
// "Cannot create forward coordinate transformation.", and (for corners that do not transform
// or sizes beyond int32) errors naming the CRS or the size.
RasterInfo compute_target_grid(const RasterInfo& source, const ReprojectParams& params);

} // namespace tarnvale
