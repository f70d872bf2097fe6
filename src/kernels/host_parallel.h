#pragma once

// The host kernels' loop over work items. Launched from a strip worker inside a parallel
// region, the work becomes tasks that idle threads of the team pick up; launched outside one,
// it runs its own parallel loop. Returns when every item is done, as a launch on the host
// backend must.

#include <algorithm>
#include <cstdint>

#include <omp.h>

#include "kernels/host_float_mode.h"

namespace tarnvale {

// Items per task: large enough that scheduling costs little beside the work.
inline constexpr uint64_t host_items_per_chunk = 16384;
// Threads of a launch that no busy team takes up: the process's OpenMP thread count when it
// started, not the team size an engine last set for its strip workers (one for one strip).
inline const int host_launch_threads = omp_get_max_threads();
// Tasks per team thread inside a parallel region: enough to balance the load, and few enough
// that the strip workers' tasks together stay queued (see host_parallel_for).
inline constexpr uint64_t host_tasks_per_thread = 4;

template <class Body>
void host_run_chunk(uint64_t chunk, uint64_t count, uint64_t per_chunk, const Body& body) {
    const ScopedFlushToZero flush;
    const uint64_t begin = chunk * per_chunk;
    const uint64_t end = count - begin < per_chunk ? count : begin + per_chunk;
    for (uint64_t item = begin; item < end; ++item) body(item);
}

// `per_chunk` items make one task; callers whose items are groups of pixels pass fewer.
template <class Body>
void host_parallel_for(uint64_t count, const Body& body,
                       uint64_t per_chunk = host_items_per_chunk) {
    if (count == 0) return;
    const uint64_t chunks = (count + per_chunk - 1) / per_chunk;
    if (chunks == 1) {
        host_run_chunk(0, count, per_chunk, body);
    } else if (omp_in_parallel()) {
        // libgomp runs a taskloop of more tasks than 64 per thread of the team as a plain
        // loop on the encountering thread, so the team's idle threads would get none; a few
        // tasks per thread, each of consecutive chunks, keep them all on it.
        const uint64_t tasks =
            std::min<uint64_t>(chunks, host_tasks_per_thread * omp_get_num_threads());
#pragma omp taskloop num_tasks(tasks)
        for (uint64_t chunk = 0; chunk < chunks; ++chunk)
            host_run_chunk(chunk, count, per_chunk, body);
    } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(host_launch_threads)
        for (uint64_t chunk = 0; chunk < chunks; ++chunk)
            host_run_chunk(chunk, count, per_chunk, body);
    }
}

} // namespace tarnvale
