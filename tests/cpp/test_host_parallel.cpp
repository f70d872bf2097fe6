#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <omp.h>

#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

// A strip worker launches while the rest of its team has no strip: the launch's chunks must
// reach those threads, also when there are far more chunks than threads (libgomp runs a
// taskloop of more than 64 tasks per thread on the encountering thread alone).
TEST(HostParallel, IdleThreadsOfTheTeamShareManyChunks) {
    constexpr uint64_t items = 2048;
    std::vector<int> thread_of(items, -1);
#pragma omp parallel num_threads(4)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int strip = 0; strip < 1; ++strip) {
            host_parallel_for(
                items,
                [&](uint64_t i) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    thread_of[i] = omp_get_thread_num();
                },
                1);
        }
    }
    const std::set<int> threads(thread_of.begin(), thread_of.end());
    EXPECT_EQ(threads.count(-1), 0u); // every item ran
    EXPECT_GT(threads.size(), 1u);
}

} // namespace
} // namespace tarnvale
