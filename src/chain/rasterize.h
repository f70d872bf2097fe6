#pragma once

#include <cstdint>

#include <ogr_geometry.h>

#include "chain/execution_plan.h"
#include "chain/raster_info.h"

namespace tarnvale {

// Scanline rule shared by both functions: the scanline of row y lies on the row's top edge
// (pixel-space row coordinate y); an edge crosses it when one end is at or above it and the
// other strictly below; crossings are sorted, paired in order (an unpaired last one is
// ignored) and truncated to columns, both ends inclusive. No closing edge is added to a ring
// whose last point differs from its first.

// Adds the spans of `ring` (georeferenced coordinates, mapped by `inv_geotransform`) to the
// rows of `spans`; only `grid.width` and `grid.height` are read. A full row record has its
// overlapping and adjacent spans merged; throws std::runtime_error naming the row when its
// distinct spans still exceed max_spans_per_row.
void rasterize_ring_spans(const OGRLinearRing& ring, const double inv_geotransform[6],
                          const RasterInfo& grid, ClipSpans& spans);

// Writes `zone_id` over every pixel of `ring` inside the strip of `row_count` rows starting at
// grid row `first_row`; `zone_ids` holds row_count x grid.width ids, row-major.
void burn_ring_zones(const OGRLinearRing& ring, const double inv_geotransform[6],
                     const RasterInfo& grid, int32_t first_row, int32_t row_count, uint16_t zone_id,
                     uint16_t* zone_ids);

} // namespace tarnvale
