#pragma once

#include <string>

#include "chain/execution_plan.h"
#include "chain/raster_info.h"
#include "remote/remote_window.h"

namespace tarnvale {

// Runs a reprojecting plan over the source at `path`, described by `source`: the plan's
// target grid in strips of its block height, each resampled from the source window its
// control points cover, then algebra and mask on the target grid, each strip handed to the
// plan's sinks. `remote` is the source's remote set-up when the remote reader reads it, null
// when GDAL does.
void run_engine_reproject(const std::string& path, const ExecutionPlan& plan,
                          const RasterInfo& source, const RemoteSource* remote, bool verbose);

} // namespace tarnvale
