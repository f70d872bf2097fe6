/*
 * Tests that running a chain feeds its optional sinks: a GDAL band, a RasterResult buffer and a
 * ChunkQueue of row strips. It also tests the queue's protocol and the terrain unit lookup. The
 * queue is bounded by a strip count. push_strip_to_queue waits while it is full, next_chunk
 * returns empty once finish_queue was called and every strip was taken, and abandon_queue wakes
 * waiting producers and refuses later pushes with std::runtime_error.
 */
#include <gtest/gtest.h>

#include <thread>

#include <gdal_priv.h>

#include "chain/chain.h"
#include "engine/chunk_queue.h"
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
    // Four-row blocks over 37 rows give ten blocks, the last one a single row.
    spec.options = {"BLOCKYSIZE=4"};
    const auto chain = Chain(test::write_test_raster("sinks.tif", spec)).algebra("B2 - B1");

    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDatasetUniquePtr out(mem->Create("", spec.width, spec.height, 1, GDT_Float32, nullptr));
    RasterResult result = make_raster_result(load_raster_info(chain->path()));
    // The capacity is large because no consumer reads until execute returns, so execute must never
    // wait for room.
    auto queue = std::make_shared<ChunkQueue>(1000);
    chain->execute(out->GetRasterBand(1), &result, queue, false);
    // Marks the end of the stream so the drain loop below stops.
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
    // Strips are placed by y_offset. Summing their heights checks that every row arrived.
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
    // All three sinks may be null, and the division by zero does not throw.
    EXPECT_NO_THROW(chain->execute(nullptr, nullptr, nullptr, false));
}

TEST(ChunkQueue, ProducerWaitsForRoomAndConsumerDrainsBeforeTheEnd) {
    ChunkQueue queue(1);
    const float strip[2] = {1.0f, 2.0f};
    push_strip_to_queue(queue, 2, 1, strip, 0);
    std::thread producer([&] {
        push_strip_to_queue(queue, 2, 1, strip, 1); // waits until the first is taken
        finish_queue(queue);
    });
    // Taking the first strip frees the one slot, so the producer's waiting push can proceed.
    const auto first = next_chunk(queue);
    const auto second = next_chunk(queue);
    producer.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->y_offset, 0);
    EXPECT_EQ(second->y_offset, 1);
    EXPECT_EQ(second->data, (std::vector<float>{1.0f, 2.0f}));
    // After finish and a full drain, next_chunk keeps returning empty.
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
    // Whether the producer is already waiting or only arrives later, its push throws.
    abandon_queue(queue);
    producer.join();
    // Abandoning also discards the strip that was still queued.
    EXPECT_TRUE(queue.chunks.empty());
    EXPECT_THROW(push_strip_to_queue(queue, 2, 1, strip, 2), std::runtime_error);
}

TEST(TerrainUnit, ExactNamesOnly) {
    ExecutionPlan plan;
    plan.terrain.unit = "radians";
    // Without a terrain operation the unit string is ignored. With one, only the exact "radians"
    // or "percent" differ from degrees, so "Radians" and "" fall back to degrees.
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
