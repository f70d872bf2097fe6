#include "engine/budgets.h"

#include <algorithm>
#include <atomic>

#include <omp.h>
#include <unistd.h>

namespace tarnvale {
namespace {

uint64_t available_physical_bytes_times(double fraction) {
    const int64_t bytes = static_cast<int64_t>(sysconf(_SC_AVPHYS_PAGES)) *
                          static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    return static_cast<uint64_t>(fraction * static_cast<double>(bytes));
}

std::atomic<uint64_t> g_host_budget{0};

// Fixed while the shared object loads, so the OpenMP setting of that moment counts.
const int32_t g_worker_thread_limit = std::clamp(omp_get_max_threads(), 1, 11);

} // namespace

uint64_t host_budget() {
    return g_host_budget.load(std::memory_order_relaxed);
}

void init_host_budget() {
    if (g_host_budget.load(std::memory_order_relaxed) == 0) {
        g_host_budget.store(available_physical_bytes_times(0.55), std::memory_order_relaxed);
    }
}

uint64_t safely_available_memory() {
    return available_physical_bytes_times(0.75);
}

int32_t worker_thread_limit() {
    return g_worker_thread_limit;
}

} // namespace tarnvale
