/*
 * Checks how the neighbourhood engine sizes its work and reuses its buffers. neighbourhood_layout
 * picks the strip rows and a worker count from the host and GPU allowances, the block height and a
 * launch row limit. neighbourhood_schedule then divides the rows into per-worker shares no taller
 * than that layout. The engine itself runs through Chain: its buffer pool survives between runs
 * until the halo changes, and it refuses arguments no kernel accepts when the chain executes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "chain/chain.h"
#include "engine/neighbourhood_engine.h"
#include "engine/raster_result.h"
#include "kernels/host_backend.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

// 2^50 bytes is an allowance far above any need here, so it never limits a case.
constexpr uint64_t plenty = uint64_t{1} << 50;

struct LayoutCase {
    const char* name;
    NeighbourhoodSizing sizing;
    int32_t strip_rows;
    int32_t workers;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// The thread limit is 4 unless a case changes it with with_threads. Cases that leave max_rows at 0
// get no launch limit.
NeighbourhoodSizing sizing(int64_t width, int64_t height, int64_t block, int64_t halo,
                           int64_t planes, uint64_t host, uint64_t gpu, int64_t max_rows = 0) {
    NeighbourhoodSizing s;
    s.width = width;
    s.height = height;
    s.block_height = block;
    s.halo = halo;
    s.planes = planes;
    s.max_strip_rows = max_rows;
    s.thread_limit = 4;
    s.host_allowance = host;
    s.gpu_allowance = gpu;
    return s;
}

// Needs of 4 workers, 100 columns, halo 2, 1 plane at r rows: host 4 * 4 * 100 * (2r + 4)
// bytes, GPU 4 * (16 * 100 * 2 + 400 r) bytes; a worker's share 2 * (400 (r + 4) + 200 r).
const LayoutCase layout_cases[] = {
    {"everything fits: the largest multiple of the block",
     sizing(100, 1000, 64, 2, 1, plenty, plenty), 960, 4},
    {"host allowance stops at three blocks",
     sizing(100, 1000, 64, 2, 1, 1600 * (2 * 192 + 4), plenty), 192, 4},
    {"GPU allowance stops at two blocks",
     sizing(100, 1000, 64, 2, 1, plenty, 4 * (3200 + 400 * 128)), 128, 1},
    {"nothing fits: one block, one worker", sizing(100, 1000, 64, 2, 1, 0, 0), 64, 1},
    {"shorter than two blocks: one block", sizing(100, 100, 64, 2, 1, plenty, plenty), 64, 4},
    {"shorter than one block: the whole raster", sizing(100, 50, 64, 2, 1, plenty, plenty), 50, 4},
    {"launch limit in whole blocks", sizing(1, 200000, 16, 5, 18, plenty, plenty, 65535), 65520, 4},
    {"launch limit below one block", sizing(1, 200000, 100000, 5, 18, plenty, plenty, 65535), 65535,
     4},
    {"workers from the GPU allowance",
     sizing(100, 64, 64, 2, 1, plenty, 3 * 2 * (400 * 68 + 200 * 64)), 64, 3},
};

// Host case: the need 1600 * (2r + 4) equals the allowance at r = 192, three blocks of 64. GPU
// case: rows stop at 128, where a worker's share is 2 * (400 * 132 + 200 * 128) = 156800; that
// fits once into the allowance of 217600, hence one worker. Launch limit: 65535 rows hold 4095
// blocks of 16, which is 65520 rows. A block taller than the limit is cut to 65535.
class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, StripRowsAndWorkers) {
    const LayoutCase& c = GetParam();
    const NeighbourhoodLayout layout = neighbourhood_layout(c.sizing);
    EXPECT_EQ(layout.strip_rows, c.strip_rows);
    EXPECT_EQ(layout.workers, c.workers);
    // strip_count is the rows divided by the strip rows, rounded up: 1000 rows in strips of 960
    // make 2 strips.
    EXPECT_EQ(layout.strip_count, (c.sizing.height + c.strip_rows - 1) / c.strip_rows);
}

INSTANTIATE_TEST_SUITE_P(Table, Layout, testing::ValuesIn(layout_cases));

NeighbourhoodSizing with_threads(NeighbourhoodSizing s, int32_t threads) {
    s.thread_limit = threads;
    return s;
}

// The engine's strips: a share of the rows per worker in whole blocks, still within the
// allowances and the launch limit, and never more workers than strips.
const LayoutCase schedule_cases[] = {
    {"a share per worker", with_threads(sizing(100, 8192, 512, 5, 1, plenty, plenty), 8), 1024, 8},
    {"a share rounded up to whole blocks", sizing(100, 1000, 64, 2, 1, plenty, plenty), 256, 4},
    {"fewer blocks than workers: one block each, fewer workers",
     sizing(100, 100, 64, 2, 1, plenty, plenty), 64, 2},
    {"shorter than one block: one strip, one worker", sizing(100, 50, 64, 2, 1, plenty, plenty), 50,
     1},
    {"host allowance below the share", sizing(100, 1000, 64, 2, 1, 1600 * (2 * 192 + 4), plenty),
     192, 4},
    {"launch limit below the share",
     with_threads(sizing(1, 200000, 16, 5, 18, plenty, plenty, 65535), 1), 65520, 1},
};

// A share is the rows divided by the threads, rounded up to whole blocks, so 1000 / 4 = 250
// becomes 256. 100 rows in 64-row blocks give 2 blocks, so 2 workers. With 1 thread, the share of
// 200000 rows exceeds the layout's 65520 and is cut to it.
class Schedule : public testing::TestWithParam<LayoutCase> {};

TEST_P(Schedule, StripRowsAndWorkersWithinTheBudgetLayout) {
    const LayoutCase& c = GetParam();
    const NeighbourhoodLayout budget = neighbourhood_layout(c.sizing);
    const NeighbourhoodLayout run = neighbourhood_schedule(c.sizing);
    EXPECT_LE(run.strip_rows, budget.strip_rows);
    EXPECT_EQ(std::make_pair(run.strip_rows, run.workers), std::make_pair(c.strip_rows, c.workers));
    EXPECT_EQ(run.strip_count, (c.sizing.height + run.strip_rows - 1) / run.strip_rows);
}

INSTANTIATE_TEST_SUITE_P(Table, Schedule, testing::ValuesIn(schedule_cases));

// Allocates a result sized from the chain's source raster, executes the chain into it and copies
// the pixels out.
std::vector<float> run(const std::shared_ptr<Chain>& chain) {
    RasterResult result = make_raster_result(load_raster_info(chain->path()));
    chain->execute(nullptr, &result, nullptr, false);
    return std::vector<float>(result.data.begin(), result.data.end());
}

// The raster is written in 8-row blocks. After the first run, context 0's host input buffer and
// the allocation count serve as markers. A run with the same radius must keep both, even with
// another statistic and shape. Radius 3 makes the pool allocate again and key itself on halo 3.
TEST(NeighbourhoodEngine, ReusesItsPoolUntilTheHaloChanges) {
    if (gpu_backend() != GpuBackendKind::host) GTEST_SKIP() << "host backend only";
    test::TestRasterSpec spec;
    spec.options = {"BLOCKYSIZE=8"};
    const auto source = std::make_shared<Chain>(test::write_test_raster("pool.tif", spec));
    const std::vector<float> first = run(source->focal("mean", 2, "square", true));
    const float* const input = neighbourhood_pool.contexts.at(0).alt_in_host;
    const uint64_t allocations = host_backend_allocation_count();
    EXPECT_EQ(run(source->focal("max", 2, "circle", true)).size(), first.size());
    EXPECT_EQ(host_backend_allocation_count(), allocations);
    EXPECT_EQ(neighbourhood_pool.contexts.at(0).alt_in_host, input);
    run(source->focal("mean", 3, "square", true));
    EXPECT_GT(host_backend_allocation_count(), allocations);
    EXPECT_EQ(neighbourhood_pool.key->halo, 3);
}

// The chains are built outside error_of, so each message must come from execution, not from
// building the chain. Levels outside 1..55 and negative sizes are refused.
TEST(NeighbourhoodEngine, RefusesArgumentsNoKernelRunsWith) {
    const auto source =
        std::make_shared<Chain>(test::write_test_raster("refused.tif", test::TestRasterSpec{}));
    const struct {
        std::shared_ptr<Chain> chain;
        std::string message;
    } cases[] = {
        {source->focal("mean", -2, "square", true), "focal() radius must not be negative: -2"},
        {source->texture({}, 11, 56, "average", false, 0, 1),
         "Texture levels must be between 1 and 55, got 56"},
        {source->texture({}, 11, 0, "average", false, 0, 1),
         "Texture levels must be between 1 and 55, got 0"},
        {source->texture({}, -3, 8, "average", false, 0, 1),
         "texture() window must be at least 1: -3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::error_of([&] { run(c.chain); }), c.message);
    }
}

} // namespace
} // namespace tarnvale
