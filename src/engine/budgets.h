#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnvale {

// Host-memory budget in bytes: 0.55 x the memory this process may use when first computed,
// then fixed for the life of the process. 0 until computed.
uint64_t host_budget();
void init_host_budget();

// 0.75 x the memory this process may use right now, for the in-memory result check.
uint64_t safely_available_memory();

// Memory this process may use right now: the machine's available physical memory, lowered to
// what its control groups still allow.
uint64_t usable_memory_bytes();

// What the control groups of a process still allow it to allocate: limit less usage, the least
// over its groups and their ancestors, cgroup v2 (memory.max, memory.current) and v1
// (memory.limit_in_bytes, memory.usage_in_bytes). `self_cgroup` is the text of
// /proc/self/cgroup, `mount` the folder where the hierarchies are mounted (/sys/fs/cgroup).
// Empty when no group sets a limit.
std::optional<uint64_t> cgroup_memory_headroom(const std::string& self_cgroup,
                                               const std::string& mount);

// Worker-thread ceiling: omp_get_max_threads() at load, clamped to 1..11.
int32_t worker_thread_limit();

} // namespace tarnvale
