/*
 * Turns row counts and byte budgets into strip heights. block_rows_within counts whole blocks that
 * fit a budget; local_strip_layout uses it to shrink a one-strip-per-worker height, and
 * strip_layout turns the chosen height into bytes and a strip count.
 */
#include "engine/strip_sizing.h"

#include <algorithm>

namespace tarnvale {

int64_t block_rows_within(int64_t block_rows, int64_t max_rows, uint64_t row_bytes,
                          uint64_t budget) {
    if (block_rows <= 0 || max_rows < block_rows) return 0;
    const uint64_t block_bytes = row_bytes * static_cast<uint64_t>(block_rows);
    // Rows of zero bytes cost nothing, so only max_rows limits them. Example: block_rows 16,
    // max_rows 100, row_bytes 4000, budget 200000 gives 64000-byte blocks, 3 fit, so 48 rows.
    const int64_t blocks_in_budget =
        block_bytes == 0 ? max_rows / block_rows : static_cast<int64_t>(budget / block_bytes);
    return block_rows * std::min(blocks_in_budget, max_rows / block_rows);
}

StripLayout strip_layout(const RasterInfo& source, int64_t rows) {
    const int64_t h = source.height;
    const int64_t b = std::max<int32_t>(source.block_height, 1);
    StripLayout layout;
    // Clamped to the height, then raised to one block: h 500, b 256 turns rows 1000 into 500 and
    // rows 10 into 256.
    layout.strip_rows = static_cast<int32_t>(std::max(std::min(rows, h), b));
    layout.band_bytes = static_cast<uint64_t>(layout.strip_rows) *
                        static_cast<uint64_t>(std::max(source.width, 0)) * 4;
    // Ceiling division: h 500 with 256-row strips gives 2 strips, the last one shorter.
    layout.strip_count = static_cast<int32_t>((h + layout.strip_rows - 1) / layout.strip_rows);
    return layout;
}

StripLayout local_strip_layout(const RasterInfo& source, int32_t workers, int32_t planes,
                               uint64_t budget) {
    const int64_t h = source.height;
    const int64_t b = std::max<int32_t>(source.block_height, 1);
    const int64_t t = std::max<int32_t>(workers, 1);
    const int64_t per_worker = (h + t - 1) / t;
    // Rounded up to whole blocks: h 1000, 3 workers, b 256 gives 334 rows per worker and a
    // candidate of 512.
    const int64_t candidate = b * ((per_worker + b - 1) / b);
    const uint64_t row_bytes =
        static_cast<uint64_t>(std::max(source.width, 0)) * std::max(planes, 1) * 4;
    // A budget of 0 is one not yet known: the ceiling alone bounds the strips then.
    const uint64_t per_strip =
        budget > 0 ? std::min(local_strip_ceiling_bytes, budget / t) : local_strip_ceiling_bytes;
    const int64_t bounded = block_rows_within(b, candidate, row_bytes, per_strip);
    // When not even one block fits per_strip, a single block is used anyway.
    return strip_layout(source, bounded > 0 ? bounded : b);
}

} // namespace tarnvale
