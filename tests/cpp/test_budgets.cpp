/*
 * Tests the host resource budgets and strip sizing. Control-group memory headroom is read from
 * fixture mount folders built under the test temp directory, one per case. Each case has its own
 * /proc-style self_cgroup text and v1 or v2 limit and usage files. The remaining tests check that
 * the worker thread limit stays within 1..11, that usable memory and the host budget are positive
 * after initialisation, and that block_rows_within rounds down to whole blocks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/budgets.h"
#include "engine/strip_sizing.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;

TEST(Budgets, WorkerThreadLimitWithinCeiling) {
    EXPECT_GE(worker_thread_limit(), 1);
    EXPECT_LE(worker_thread_limit(), 11);
}

struct GroupFile {
    const char* path; // under the fixture's mount folder
    const char* text;
};

struct HeadroomCase {
    const char* name;
    const char* self_cgroup;
    std::vector<GroupFile> files;
    std::optional<uint64_t> headroom;
};

// Headroom is limit minus usage, taken at the tightest level: in the ancestor case inner gives
// 5000 - 100 = 4900 and outer gives 800 - 200 = 600, so 600 wins. Usage above the limit yields 0,
// and a missing or "max" limit yields nullopt.
TEST(Budgets, ControlGroupHeadroomFromFixtureFolders) {
    const HeadroomCase cases[] = {
        {"v2 limit of the process's own group",
         "0::/app\n",
         {{"app/memory.max", "1000\n"}, {"app/memory.current", "300\n"}},
         700},
        {"v2 tighter ancestor wins",
         "0::/outer/inner\n",
         {{"outer/inner/memory.max", "5000\n"},
          {"outer/inner/memory.current", "100\n"},
          {"outer/memory.max", "800\n"},
          {"outer/memory.current", "200\n"}},
         600},
        {"v2 unlimited", "0::/app\n", {{"app/memory.max", "max\n"}}, std::nullopt},
        {"v2 container root without a cgroup namespace",
         "0::/docker/abc\n",
         {{"memory.max", "4096\n"}, {"memory.current", "1024\n"}},
         3072},
        {"v2 usage beyond the limit leaves nothing",
         "0::/\n",
         {{"memory.max", "100\n"}, {"memory.current", "150\n"}},
         0},
        {"v1 memory controller among others",
         "4:cpu,memory:/job\n0::/\n",
         {{"memory/job/memory.limit_in_bytes", "2000\n"},
          {"memory/job/memory.usage_in_bytes", "500\n"}},
         1500},
        {"v1 controllers other than memory are not read",
         "3:cpuset:/job\n",
         {{"memory/job/memory.limit_in_bytes", "2000\n"}},
         std::nullopt},
        {"no group files at all", "0::/\n", {}, std::nullopt},
    };
    int index = 0;
    for (const HeadroomCase& c : cases) {
        // A numbered folder per case keeps one case's files from being seen by the next.
        const fs::path mount = fs::path(test::temp_dir()) / ("cgroup" + std::to_string(index++));
        for (const GroupFile& file : c.files) {
            fs::create_directories((mount / file.path).parent_path());
            std::ofstream(mount / file.path) << file.text;
        }
        // Created even when a case has no files, so the mount folder exists but is empty.
        fs::create_directories(mount);
        EXPECT_EQ(cgroup_memory_headroom(c.self_cgroup, mount.string()), c.headroom) << c.name;
    }
}

TEST(Budgets, UsableMemoryIsPositiveAndBudgetFollowsIt) {
    // The budget is initialised first, so host_budget() is read after setup.
    init_host_budget();
    EXPECT_GT(usable_memory_bytes(), 0u);
    EXPECT_GT(host_budget(), 0u);
}

TEST(StripSizing, BlockRowsWithin) {
    // 1536 * 1000 bytes at 1000 per row fits 1536 rows, exactly three blocks of 512.
    EXPECT_EQ(block_rows_within(512, 4096, 1000, 1536 * 1000), 1536);       // whole blocks only
    EXPECT_EQ(block_rows_within(512, 1024, 1000, uint64_t(1) << 40), 1024); // capped by max_rows
    // 511 * 1000 bytes fits only 511 rows, less than one 512-row block, so the result is 0.
    EXPECT_EQ(block_rows_within(512, 4096, 1000, 511 * 1000), 0);
    EXPECT_EQ(block_rows_within(512, 100, 1000, uint64_t(1) << 40), 0); // max below one block
}

} // namespace
} // namespace tarnvale
