#include <gtest/gtest.h>

#include <vector>

#include "chain/execution_plan.h"
#include "engine/raster_result.h"
#include "stacks/temporal_engine.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

TEST(TemporalEngine, ChunkRowsFromHostAndDeviceMemory) {
    struct Case {
        int32_t scenes, width, height, block_height;
        uint64_t budget, free_device;
        int32_t rows;
    };
    const uint64_t ample = uint64_t{1} << 40;
    // 0.6 x budget / (6 x 4 x 100 bytes per row) / 2 rows for 5 scenes of width 100.
    const uint64_t budget_1000_rows = 1000 * 2 * 6 * 4 * 100 * 10 / 6;
    const Case cases[] = {
        {5, 100, 10000, 16, ample, ample, 10000},           // the whole raster at once
        {5, 100, 10000, 16, budget_1000_rows, ample, 992},  // whole blocks within the budget
        {5, 100, 10000, 512, budget_1000_rows, ample, 512}, // less than two blocks fit
        {5, 100, 5, 16, ample, ample, 5},                   // shorter than a block
        // The stack of 5 scenes x 4 x 100 bytes per row in 0.85 x 200000 bytes: 85 rows.
        {5, 100, 10000, 16, ample, 200000, 80},
        {5, 100, 10000, 16, ample, 1000, 16}, // not one block fits: one block all the same
        {5, 100, 5, 16, ample, 1000, 16},     // then not cut back to the height again
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temporal_chunk_rows(c.scenes, c.width, c.height, c.block_height, c.budget,
                                      c.free_device),
                  c.rows)
            << c.height << " rows, budget " << c.budget << ", device " << c.free_device;
    }
}

// Several chunks with read-ahead give what one chunk gives, row for row.
TEST(TemporalEngine, ChunksCoverEveryRowOnce) {
    test::TestRasterSpec spec;
    spec.width = 23;
    spec.height = 37;
    spec.options = {"BLOCKYSIZE=5"};
    const std::string path = test::write_test_raster("temporal_chunks.tif", spec);
    const auto run = [&](TemporalOp op, int32_t chunk_rows) {
        RasterResult result = make_raster_result(load_raster_info(path));
        ExecutionPlan plan;
        plan.temporal.op = static_cast<int32_t>(op);
        plan.scene_files = {path, path, path};
        plan.scene_count = 3;
        plan.result_sink = [&](int32_t width, int32_t rows, const float* data, int32_t y) {
            write_strip_to_result(result, width, rows, data, y);
        };
        run_engine_temporal(plan, chunk_rows);
        return std::vector<float>(result.data.begin(), result.data.end());
    };
    const std::vector<float> whole = run(TemporalOp::mean, 0);
    for (size_t p = 0; p < whole.size(); ++p) ASSERT_EQ(whole[p], 1000.0f + p) << p;
    for (int32_t rows : {5, 10, 36}) {
        EXPECT_EQ(run(TemporalOp::mean, rows), whole) << rows << " rows per chunk";
        EXPECT_EQ(run(TemporalOp::max, rows), whole) << rows << " rows per chunk";
    }
}

} // namespace
} // namespace tarnvale
