#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <gdal_priv.h>

#include "chain/chain.h"
#include "chain/plan_compiler.h"
#include "engine/chunk_queue.h"
#include "engine/pixelwise_engine.h"
#include "engine/pixelwise_pool.h"
#include "engine/raster_result.h"
#include "engine/terrain_unit.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

TEST(Execute, EverySinkReceivesEveryStrip) {
    test::TestRasterSpec spec;
    spec.width = 50;
    spec.height = 37;
    spec.bands = 2;
    spec.options = {"BLOCKYSIZE=4"};
    const auto chain = Chain(test::write_test_raster("sinks.tif", spec)).algebra("B2 - B1");

    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDatasetUniquePtr out(mem->Create("", spec.width, spec.height, 1, GDT_Float32, nullptr));
    RasterResult result = make_raster_result(load_raster_info(chain->path()));
    auto queue = std::make_shared<ChunkQueue>(1000);
    chain->execute(out->GetRasterBand(1), &result, queue, false);
    finish_queue(*queue);

    // B2 - B1 is 1000 everywhere by construction of the test raster.
    const std::vector<float> expected(static_cast<size_t>(spec.width) * spec.height, 1000.0f);
    EXPECT_EQ(std::vector<float>(result.data.begin(), result.data.end()), expected);
    std::vector<float> band(expected.size(), 0.0f);
    ASSERT_EQ(out->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, spec.width, spec.height, band.data(),
                                              spec.width, spec.height, GDT_Float32, 0, 0, nullptr),
              CE_None);
    EXPECT_EQ(band, expected);
    std::vector<float> streamed(expected.size(), 0.0f);
    int32_t rows = 0;
    while (auto chunk = next_chunk(*queue)) {
        ASSERT_EQ(chunk->width, spec.width);
        std::copy(chunk->data.begin(), chunk->data.end(),
                  streamed.begin() + static_cast<ptrdiff_t>(chunk->y_offset) * spec.width);
        rows += chunk->height;
    }
    EXPECT_EQ(rows, spec.height);
    EXPECT_EQ(streamed, expected);
}

TEST(Execute, WithoutSinksTheChainStillRuns) {
    const auto chain = Chain(test::write_test_raster("no_sinks.tif", {})).algebra("B1 / 0");
    EXPECT_NO_THROW(chain->execute(nullptr, nullptr, nullptr, false));
}

// The outputs were sized from an earlier description of the source; the file has since been
// replaced by a taller one. No strip may land outside the output.
TEST(Execute, SourceChangedSinceTheOutputWasSizedFails) {
    test::TestRasterSpec small;
    small.width = 30;
    small.height = 20;
    const RasterInfo sized_for = load_raster_info(test::write_test_raster("changed.tif", small));
    test::TestRasterSpec taller = small;
    taller.height = 90;
    const auto chain = Chain(test::write_test_raster("changed.tif", taller)).algebra("B1");

    RasterResult result = make_raster_result(sized_for);
    EXPECT_EQ(test::error_of([&] { chain->execute(nullptr, &result, nullptr, false); }),
              "Source changed during execution: " + chain->path() +
                  " is now 30 x 90 pixels, 1 band, the output was sized for 30 x 20 pixels, 1 "
                  "band");
    EXPECT_TRUE(
        std::all_of(result.data.begin(), result.data.end(), [](float v) { return v == 0; }));

    // The engine describes the source once more and holds it against the same grid.
    ExecutionPlan plan = compile_plan(chain->ops(), load_raster_info(chain->path()));
    plan.sink_grid = sized_for;
    EXPECT_EQ(test::error_of([&] { run_engine_pixelwise(chain->path(), plan, false); }),
              "Source changed during execution: " + chain->path() +
                  " is now 30 x 90 pixels, 1 band, the output was sized for 30 x 20 pixels, 1 "
                  "band");

    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDatasetUniquePtr out(mem->Create("", small.width, small.height, 1, GDT_Float32, nullptr));
    EXPECT_EQ(
        test::error_of([&] { chain->execute(out->GetRasterBand(1), nullptr, nullptr, false); }),
        "Source changed during execution: " + chain->path() +
            " is now 30 x 90 pixels, 1 band, the output was sized for 30 x 20 pixels, 1 "
            "band");
}

// Chains with and without a clip alternate over one source: the pool keeps its band buffers
// and only gains or loses span buffers, and every result is still right.
TEST(Execute, ClippedAndUnclippedChainsShareTheBandBuffers) {
    test::TestRasterSpec spec;
    spec.options = {"BLOCKYSIZE=8"};
    const auto plain = Chain(test::write_test_raster("alternate.tif", spec)).algebra("B1");
    // Columns 0..10 (the crossing at 10.5 is truncated) of every row.
    const auto clipped =
        plain->clip(R"({"type":"Polygon","coordinates":[[[500000,4000000],[500315,4000000],)"
                    R"([500315,3998560],[500000,3998560],[500000,4000000]]]})");
    const RasterInfo grid = load_raster_info(plain->path());
    float* bands = nullptr;
    for (int call = 0; call < 4; ++call) {
        const bool clip = call % 2 == 1;
        RasterResult result = make_raster_result(grid);
        (clip ? clipped : plain)->execute(nullptr, &result, nullptr, false);
        ASSERT_FALSE(pixelwise_pool.contexts.empty());
        const GpuWorkerContext& c = pixelwise_pool.contexts[0];
        if (call == 0) bands = c.in_host;
        EXPECT_EQ(c.in_host, bands) << "call " << call;
        EXPECT_EQ(c.spans_host != nullptr, clip) << "call " << call;
        for (int y = 0; y < grid.height; ++y) {
            for (int x = 0; x < grid.width; ++x) {
                const float value = 1000.0f + static_cast<float>(y * grid.width + x);
                const float expected = !clip || x <= 10 ? value : 0.0f;
                ASSERT_EQ(result.data[static_cast<size_t>(y * grid.width + x)], expected)
                    << "call " << call << " at " << x << ", " << y;
            }
        }
    }
}

TEST(ResultSink, StripsOutsideTheResultAreRefused) {
    RasterInfo grid;
    grid.width = 4;
    grid.height = 3;
    RasterResult result = make_raster_result(grid);
    const std::vector<float> strip(16, 7.0f);
    const struct {
        int32_t width, rows, y_offset;
    } outside[] = {{4, 2, 2}, {5, 1, 0}, {3, 1, 0}, {4, 1, -1}, {4, 4, 0}};
    for (const auto& c : outside) {
        EXPECT_THROW(write_strip_to_result(result, c.width, c.rows, strip.data(), c.y_offset),
                     std::runtime_error)
            << c.width << " x " << c.rows << " at " << c.y_offset;
    }
    EXPECT_TRUE(
        std::all_of(result.data.begin(), result.data.end(), [](float v) { return v == 0; }));
    write_strip_to_result(result, 4, 1, strip.data(), 2); // the last row fits exactly
    EXPECT_EQ(result.data[11], 7.0f);
    EXPECT_EQ(result.data[7], 0.0f);
}

TEST(ChunkQueue, ProducerWaitsForRoomAndConsumerDrainsBeforeTheEnd) {
    ChunkQueue queue(1);
    const float strip[2] = {1.0f, 2.0f};
    push_strip_to_queue(queue, 2, 1, strip, 0);
    std::thread producer([&] {
        push_strip_to_queue(queue, 2, 1, strip, 1); // waits until the first is taken
        finish_queue(queue);
    });
    const auto first = next_chunk(queue);
    const auto second = next_chunk(queue);
    producer.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->y_offset, 0);
    EXPECT_EQ(second->y_offset, 1);
    EXPECT_EQ(second->data, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_FALSE(next_chunk(queue));
    EXPECT_FALSE(next_chunk(queue));
}

TEST(ChunkQueue, AbandoningReleasesWaitingProducersAndRefusesNewStrips) {
    ChunkQueue queue(1);
    const float strip[2] = {1.0f, 2.0f};
    push_strip_to_queue(queue, 2, 1, strip, 0);
    std::thread producer([&] {
        // Waits on the full queue until the stream is abandoned, then drops its strip.
        EXPECT_THROW(push_strip_to_queue(queue, 2, 1, strip, 1), std::runtime_error);
    });
    abandon_queue(queue);
    producer.join();
    EXPECT_TRUE(queue.chunks.empty());
    EXPECT_THROW(push_strip_to_queue(queue, 2, 1, strip, 2), std::runtime_error);
}

TEST(TerrainUnit, ExactNamesOnly) {
    ExecutionPlan plan;
    plan.terrain.unit = "radians";
    EXPECT_EQ(terrain_unit_code(plan), TerrainUnit::degrees); // no terrain operation
    plan.has_terrain = true;
    const std::pair<const char*, TerrainUnit> cases[] = {{"radians", TerrainUnit::radians},
                                                         {"percent", TerrainUnit::percent},
                                                         {"Radians", TerrainUnit::degrees},
                                                         {"degrees", TerrainUnit::degrees},
                                                         {"", TerrainUnit::degrees}};
    for (const auto& [unit, code] : cases) {
        plan.terrain.unit = unit;
        EXPECT_EQ(terrain_unit_code(plan), code) << unit;
    }
}

} // namespace
} // namespace tarnvale
