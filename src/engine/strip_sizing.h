#pragma once

// Strip heights on a source grid: whole multiples of the block height (or the whole raster),
// never less than one block, and within what the host may hold for all workers at once.

#include <cstdint>

#include "chain/raster_info.h"

namespace tarnvale {

struct StripLayout {
    int32_t strip_rows = 0;
    uint64_t band_bytes = 0; // strip_rows x width x 4: one band of one strip
    int32_t strip_count = 0;
};

// Bytes a local source's strip may take in one worker's buffers, all bands and the output
// together. Smaller strips reused across the pool fault in fewer fresh pages than one huge
// strip per worker, and keep a raster of any size within a fixed working set.
inline constexpr uint64_t local_strip_ceiling_bytes = uint64_t(4) << 20;

// The largest multiple of block_rows, not above max_rows, whose rows of row_bytes each fit in
// `budget`; 0 when not even one block fits.
int64_t block_rows_within(int64_t block_rows, int64_t max_rows, uint64_t row_bytes,
                          uint64_t budget);

// Strips of `rows` (at most the raster, at least one block) over the source grid.
StripLayout strip_layout(const RasterInfo& source, int64_t rows);

// A local source: about one strip per worker, lowered so that every worker's `planes` buffers
// of one strip (input bands, output, a streamed copy) stay within the strip ceiling and, all
// workers together, within `budget` (0: not known yet). Without that bound a raster larger
// than memory could not be saved or streamed at all.
StripLayout local_strip_layout(const RasterInfo& source, int32_t workers, int32_t planes,
                               uint64_t budget);

} // namespace tarnvale
