#pragma once

#include <cstdint>
#include <vector>

#include "chain/execution_plan.h"

namespace tarnvale {

// Reduces the plan's scene files pixel by pixel with the plan's temporal parameters, chunk by
// chunk on the calling thread, and hands every chunk to the plan's sinks. When the plan's
// target grid has a size, the first scene must still have that size. Chunks are sized from the
// budgets unless chunk_rows is positive (tests cut several chunks from small rasters).
void run_engine_temporal(const ExecutionPlan& plan, int32_t chunk_rows = 0);

// Rows per chunk: from 0.6 x the host budget for 2 (n + 1) chunk buffers, in whole blocks and
// at least two where the budget allows, then cut back to what the stack leaves of 0.85 x the
// free device memory, never below one block.
int32_t temporal_chunk_rows(int32_t scene_count, int32_t width, int32_t height,
                            int32_t block_height, uint64_t host_budget, uint64_t free_device);

// Makes the engine's cached GPU state fit (scene_count, rows, width), reusing it when the key
// is unchanged.
void prepare_temporal_buffers(int32_t scene_count, int32_t rows, int32_t width);

// Throws unless t0 and t1 (a negative t1 meaning the last scene) are scene indices for an op
// that reads them, and unless time values, when given, number one per scene.
void check_temporal_params(const TemporalParams& params, int32_t scene_count);

// The trend's time axis: the given values, or 0, 1, ..., n - 1 when none are given.
std::vector<float> trend_time_axis(const std::vector<float>& time_values, int32_t scene_count);

// n x Sxx - Sx x Sx over the time axis, in single precision; 1.0 when it is not above 1e-10
// in magnitude.
float trend_denominator(const std::vector<float>& time_axis, int32_t scene_count);

} // namespace tarnvale
