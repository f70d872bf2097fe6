#pragma once

// Launchers of the raster algebra and polygon mask kernels. Every pointer is a device
// address (device memory or the alias of mapped pinned memory); a launch enqueues on the
// stream and returns, its result being visible once the stream synchronises.

#include "chain/plan_records.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale {

// out[p] = program evaluated at pixel p for every p < pixel_count. band_table[slot] points at
// pixel_count floats of band slot; band buffers and out start on 16-byte boundaries.
void launch_raster_algebra(const Instruction* program, int instruction_count,
                           const float* const* band_table, float* out, unsigned long pixel_count,
                           GpuStream stream);

// data[i] *= 1.0 inside and 0.0 outside the spans of rows[i / width]. Launches nothing when
// there is no mask (rows null) or nothing to mask.
void launch_apply_mask(float* data, unsigned long pixel_count, int width, const GpuSpanRow* rows,
                       GpuStream stream);

} // namespace tarnvale
