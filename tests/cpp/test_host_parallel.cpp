#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <omp.h>

#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

constexpr uint64_t items = 2048;

// Which thread ran each item of a launch of `items` one-item chunks.
std::vector<int> threads_of_a_launch() {
    std::vector<int> thread_of(items, -1);
    host_parallel_for(
        items,
        [&](uint64_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            thread_of[i] = omp_get_thread_num();
        },
        1);
    return thread_of;
}

std::size_t distinct_threads(const std::vector<int>& thread_of) {
    const std::set<int> threads(thread_of.begin(), thread_of.end());
    EXPECT_EQ(threads.count(-1), 0u); // every item ran
    return threads.size();
}

// A strip worker launches while the rest of its team has no strip: the launch's chunks must
// reach those threads, also when there are far more chunks than threads (libgomp runs a
// taskloop of more than 64 tasks per thread on the encountering thread alone).
TEST(HostParallel, IdleThreadsOfTheTeamShareManyChunks) {
    std::vector<int> thread_of;
#pragma omp parallel num_threads(4)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int strip = 0; strip < 1; ++strip) thread_of = threads_of_a_launch();
    }
    EXPECT_GT(distinct_threads(thread_of), 1u);
}

// An engine with one strip runs one worker and sets the team size to 1; the host launches of
// that worker, and those after it, still spread over the process's threads.
TEST(HostParallel, ATeamOfOneLeavesLaunchesTheProcessThreads) {
    if (host_launch_threads < 2) GTEST_SKIP() << "one OpenMP thread in this process";
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<int> inside;
#pragma omp parallel
    inside = threads_of_a_launch();
    const std::vector<int> after = threads_of_a_launch();
    omp_set_num_threads(saved);
    EXPECT_GT(distinct_threads(inside), 1u);
    EXPECT_GT(distinct_threads(after), 1u);
}

} // namespace
} // namespace tarnvale
