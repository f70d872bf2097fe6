#pragma once

// The arithmetic by which the reprojection path sizes its windows, workers and per-strip
// source windows.

#include <cstdint>

#include "chain/raster_info.h"
#include "engine/source_window.h"

namespace tarnvale {

// Source pixels per target pixel from the probe; 1 where the probe gives nothing usable
// (0 or less, NaN, 1000 or more: the probe points left the valid area, say).
double usable_scale(double scale);

// The largest window a worker holds, for target strips of target_width x strip_rows at the
// probed scales: 1.5 times the strip's footprint plus two source blocks and 128 pixels, never
// more than the source.
SourceWindow window_capacity(const RasterInfo& source, int32_t target_width, int32_t strip_rows,
                             double scale_x, double scale_y);

struct ReprojectWorkers {
    int32_t count = 1;
    uint64_t device_budget = 0; // bytes: 0.9 x the free device memory
};

// At most `limit` workers, as many as the windows of all of them fit in 0.9 x the free device
// memory and their windows and strip bands in the host budget, and at least one.
ReprojectWorkers reproject_workers(int32_t limit, uint64_t window_bytes, uint64_t strip_band_bytes,
                                   uint64_t free_device, uint64_t host_budget);

// The source window that control points (u[i], v[i]) need, with a 2-pixel margin, inside the
// source and cut to the capacity. NaN points are skipped; at least one must be finite.
SourceWindow control_window(const double* u, const double* v, int count, const RasterInfo& source,
                            const SourceWindow& capacity);

} // namespace tarnvale
