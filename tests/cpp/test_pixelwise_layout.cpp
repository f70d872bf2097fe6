#include <gtest/gtest.h>

#include "engine/pixelwise_engine.h"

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
        // 8 workers x 2 buffers x 1000 x 4 bytes per row: 2560 rows fit, in blocks of 256.
        {1000, 100000, 256, 8, 2, 8 * 2 * 1000 * 4 * 2600ull, 2560, 40},
        // Not even one block fits: one block all the same.
        {1000, 100000, 256, 8, 2, 1000, 256, 391},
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
