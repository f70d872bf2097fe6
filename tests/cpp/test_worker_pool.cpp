/*
 * Checks how WorkerPool and ContextLease hand out per-worker contexts keyed by PixelwiseKey, and
 * how init_band_context and init_warp_context lay out their buffers. A lease with the pool's
 * current key reuses its contexts, and a new key releases them and rebuilds. A failed build leaves
 * the pool empty. A lease taken while the pool is held builds private contexts that go away with
 * it. The fixture counts builds through the lease callback; at teardown it releases the pool's
 * contexts and expects live host allocations back at their starting count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/pixelwise_pool.h"
#include "engine/worker_context.h"
#include "engine/worker_pool.h"
#include "kernels/host_backend.h"

namespace tarnvale {
namespace {

// Allocation counts make reuse observable; they exist on the host backend only.
struct PoolTest : testing::Test {
    void SetUp() override {
        if (gpu_backend() != GpuBackendKind::host) GTEST_SKIP() << "host backend only";
        live_before = host_backend_live_allocations();
    }
    void TearDown() override {
        // The pool keeps its contexts after each lease ends, so they must be released before the
        // allocation count can match.
        release_contexts(pool.contexts);
        if (!IsSkipped()) {
            EXPECT_EQ(host_backend_live_allocations(), live_before);
        }
    }

    // Builds the contexts a pixelwise execution with that key would, counting them.
    ContextLease lease(const PixelwiseKey& k, int workers) {
        return ContextLease(pool, k, workers, [this, k](GpuWorkerContext& c) {
            ++built;
            // A clip key also builds spans for strip_rows rows; otherwise the 0 asks for none.
            init_band_context(c, k.band_bytes, k.band_count, k.clip ? k.strip_rows : 0);
        });
    }

    WorkerPool<PixelwiseKey> pool;
    const PixelwiseKey key{1024, 2, 3, true, 8};
    uint64_t live_before = 0;
    int built = 0;
};

TEST_F(PoolTest, SameKeyReusesTheContexts) {
    float* first_input = nullptr;
    {
        // Ending this scope ends the lease and leaves its contexts in the pool.
        const ContextLease l = lease(key, 3);
        ASSERT_TRUE(l.uses_pool());
        first_input = l.context(2).in_host;
    }
    const uint64_t allocations = host_backend_allocation_count();
    const ContextLease l = lease(key, 3);
    // The second lease allocates nothing, builds nothing more and hands back the same buffers.
    EXPECT_EQ(host_backend_allocation_count(), allocations);
    EXPECT_EQ(built, 3);
    EXPECT_EQ(l.context(2).in_host, first_input);
}

TEST_F(PoolTest, ChangedKeyRebuildsEveryContext) {
    { const ContextLease l = lease(key, 3); }
    const uint64_t live = host_backend_live_allocations();
    PixelwiseKey more_bands = key;
    more_bands.band_count = 3;
    const ContextLease l = lease(more_bands, 3);
    // All three contexts are rebuilt for the changed band count.
    EXPECT_EQ(built, 6);
    EXPECT_EQ(l.context(0).in_host_bands.size(), 3u);
    EXPECT_EQ(host_backend_live_allocations(), live); // the old contexts were released
}

TEST_F(PoolTest, FailedBuildIsNeverReused) {
    int calls = 0;
    const auto fail_on_second = [&](GpuWorkerContext& c) {
        init_band_context(c, key.band_bytes, key.band_count, 0);
        if (++calls == 2) throw std::runtime_error("CUDA error: out of memory");
    };
    // The second of three builds throws. The pool must then hold no key and not be busy, so
    // nothing half built is offered to the next lease.
    EXPECT_THROW(ContextLease(pool, key, 3, fail_on_second), std::runtime_error);
    EXPECT_FALSE(pool.key.has_value());
    EXPECT_FALSE(pool.busy.load());

    // fail_on_second never adds to built, so the count of 3 shows this lease built all three
    // afresh.
    const ContextLease l = lease(key, 3);
    EXPECT_TRUE(l.uses_pool());
    EXPECT_EQ(built, 3); // rebuilt, not taken as it was left
}

TEST_F(PoolTest, ConcurrentExecutionBuildsPrivateContexts) {
    const ContextLease held = lease(key, 3);
    const uint64_t live = host_backend_live_allocations();
    // The first lease still holds the pool, so this lease gets private contexts with buffers of
    // their own.
    std::thread other([&] {
        const ContextLease l = lease(key, 3);
        EXPECT_FALSE(l.uses_pool());
        EXPECT_NE(l.context(0).in_host, held.context(0).in_host);
    });
    other.join();
    EXPECT_EQ(host_backend_live_allocations(), live); // private contexts are released
    EXPECT_EQ(built, 6);
}

TEST_F(PoolTest, BandContextLaysOutBandsAndSpans) {
    GpuWorkerContext c;
    init_band_context(c, 256, 3, 0);
    EXPECT_EQ(c.spans_host, nullptr);
    EXPECT_EQ(c.spans_dev, nullptr);
    ASSERT_EQ(c.in_dev_bands.size(), 3u);
    // 256 bytes per band is 64 floats, so band 2 starts 128 floats into the shared host buffer.
    EXPECT_EQ(c.in_host_bands[2], c.in_host + 2 * 64);
    std::vector<float*> table(3);
    gpu_memcpy(table.data(), c.in_dev_band_table, 3 * sizeof(float*), GpuCopyKind::device_to_host);
    EXPECT_EQ(table, c.in_dev_bands);
    c.release();

    // A strip 1831 pixels wide and 13 rows high: every band still starts a multiple of 256
    // bytes into the buffer, on the 16-byte boundary the device's vector loads need, with
    // room for all its pixels.
    constexpr uint64_t strip_bytes = 1831 * 13 * 4;
    // 95212 bytes is not a multiple of 256; a band rounded up to 95232 bytes would meet both
    // checks below.
    init_band_context(c, strip_bytes, 3, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::ptrdiff_t offset = reinterpret_cast<const char*>(c.in_host_bands[i]) -
                                      reinterpret_cast<const char*>(c.in_host);
        EXPECT_EQ(offset % 256, 0) << "band " << i;
        EXPECT_GE(offset, static_cast<std::ptrdiff_t>(i * strip_bytes)) << "band " << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.in_dev_bands[i]) % 16, 0u) << "band " << i;
    }
    c.in_host_bands[2][strip_bytes / 4 - 1] = 1.0f; // the last pixel lies inside the buffer
    c.release();

    // Four strip rows give four spans, the last with a count of 0, and the device reads the host
    // spans through their device alias.
    init_band_context(c, 256, 1, 4);
    ASSERT_NE(c.spans_host, nullptr);
    EXPECT_EQ(c.spans_host[3].count, 0);
    EXPECT_EQ(c.spans_dev, gpu_device_alias(c.spans_host));
    c.release();
    // release() nulls the pointers and clears the band lists, which lets the same context be built
    // again, as the calls above do.
    EXPECT_EQ(c.in_host, nullptr);
    EXPECT_EQ(c.spans_host, nullptr);
    EXPECT_EQ(c.stream, nullptr);
    EXPECT_TRUE(c.in_host_bands.empty());
}

// Between the texels of a 2 x 1 window, point filtering takes the right one and linear
// filtering their mean; every resource of the section goes with release().
TEST_F(PoolTest, WarpContextTexturesFilterAsAskedAndRelease) {
    for (const int32_t resampling : {0, 1}) {
        GpuWorkerContext c;
        init_band_context(c, 64, 2, 0);
        init_warp_context(c, 2, 1, 16, 2, resampling);
        ASSERT_EQ(c.window_bands.size(), 2u);
        // Each window band holds two pixels, so band 1 starts two floats in.
        EXPECT_EQ(c.window_bands[1], c.window_host + 2);
        const float texels[2] = {0.0f, 10.0f};
        // 8 bytes is one row of two floats, used as both the source pitch and the row width.
        gpu_memcpy_to_array_async(c.window_arrays[1], texels, 8, 8, 1, c.stream);
        std::vector<GpuTexture> table(2);
        gpu_memcpy(table.data(), c.texture_table_dev, 2 * sizeof(GpuTexture),
                   GpuCopyKind::device_to_host);
        EXPECT_EQ(table, c.window_textures);
        // Texel centres sit at 0.5 and 1.5, so x = 1.0 lies between them. Resampling 0 picks the
        // right texel's 10, and resampling 1 gives their mean, 5.
        EXPECT_EQ(host_texture_fetch(table[1], 1.0f, 0.5f), resampling == 1 ? 5.0f : 10.0f);

        std::vector<float*> planes(2);
        gpu_memcpy(planes.data(), c.warp_out_table_dev, 2 * sizeof(float*),
                   GpuCopyKind::device_to_host);
        // Each warp output plane is 16 floats, matching warp_band_pixels.
        EXPECT_EQ(planes[1], c.warp_out_dev + 16);
        EXPECT_EQ(c.warp_band_pixels, 16u);
        c.release();
        EXPECT_EQ(c.window_host, nullptr);
        EXPECT_TRUE(c.window_textures.empty());
        EXPECT_EQ(c.warp_out_dev, nullptr);
    }
}

} // namespace
} // namespace tarnvale
