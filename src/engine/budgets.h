#pragma once

#include <cstdint>

namespace tarnvale {

// Host-memory budget in bytes: 0.55 x the physical memory available when first computed,
// then fixed for the life of the process. 0 until computed.
uint64_t host_budget();
void init_host_budget();

// 0.75 x the physical memory available right now, for the in-memory result check.
uint64_t safely_available_memory();

// Worker-thread ceiling: omp_get_max_threads() at load, clamped to 1..11.
int32_t worker_thread_limit();

} // namespace tarnvale
