#include <gtest/gtest.h>

#include "engine/strip_sizing.h"

namespace tarnvale {
namespace {

TEST(PixelwiseLayout, OneStripPerWorkerWithinTheHostBudget) {
    struct Case {
        int32_t width, height, block_height, workers, buffers;
        uint64_t budget;
        int32_t strip_rows, strip_count;
    };
    const uint64_t ample = uint64_t{1} << 40;
    const Case cases[] = {
        {100, 1000, 512, 11, 2, ample, 512, 2}, // whole blocks, only two workers busy
        {100, 5, 16, 4, 2, ample, 16, 1},       // shorter than a block: buffers of a block
        {100, 333, 7, 8, 3, 0, 42, 8},          // no budget known yet
        // 8 workers x 2 buffers x 1000 x 4 bytes per row: 260 rows fit, in blocks of 16.
        {1000, 100000, 16, 8, 2, 8 * 2 * 1000 * 4 * 260ull, 256, 391},
        // Not even one block fits: one block all the same.
        {1000, 100000, 256, 8, 2, 1000, 256, 391},
        // The per-strip ceiling: 4 MiB over 8192 x 2 buffers x 4 bytes is 64 rows.
        {8192, 8192, 16, 2, 2, ample, int32_t(local_strip_ceiling_bytes / (8192 * 2 * 4)),
         int32_t(8192 / (local_strip_ceiling_bytes / (8192 * 2 * 4)))},
        {10, 7, 1, 1, 2, ample, 7, 1}, // the whole raster, shorter than one worker's share
    };
    for (const Case& c : cases) {
        RasterInfo source;
        source.width = c.width;
        source.height = c.height;
        source.block_height = c.block_height;
        const StripLayout layout = local_strip_layout(source, c.workers, c.buffers, c.budget);
        EXPECT_EQ(layout.strip_rows, c.strip_rows) << c.height << " rows, budget " << c.budget;
        EXPECT_EQ(layout.strip_count, c.strip_count) << c.height << " rows, budget " << c.budget;
        EXPECT_EQ(layout.band_bytes, uint64_t{4} * c.width * layout.strip_rows);
    }
}

} // namespace
} // namespace tarnvale
