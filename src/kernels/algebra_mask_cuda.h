/*
 * Each declaration takes its launcher's arguments unchanged; the launcher calls it only in CUDA
 * builds with the CUDA backend selected.
 */
#pragma once

// The CUDA launches behind launch_raster_algebra and launch_apply_mask.

#include "chain/plan_records.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale {

void cuda_launch_raster_algebra(const Instruction* program, int instruction_count,
                                const float* const* band_table, float* out,
                                unsigned long pixel_count, GpuStream stream);
// Reached only with pixel_count > 0, rows non-null and width > 0, since the launcher returns
// before that.
void cuda_launch_apply_mask(float* data, unsigned long pixel_count, int width,
                            const GpuSpanRow* rows, GpuStream stream);

} // namespace tarnvale
