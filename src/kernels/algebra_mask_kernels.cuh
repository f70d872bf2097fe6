#pragma once

// The algebra and mask kernels: thread indexing and vector loads around the shared
// per-pixel arithmetic. Compiled by nvcc for the device and, in the C++ tests, by the host
// compiler against the device emulation.

#include "kernels/algebra_mask_element.h"

namespace tarnvale {

__global__ void kernel_raster_algebra(const Instruction* program, int instruction_count,
                                      const float* const* band_table, float* out,
                                      unsigned long pixel_count) {
    const unsigned long thread = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
    const unsigned long threads = static_cast<unsigned long>(gridDim.x) * blockDim.x;
    for (unsigned long p = 4 * thread; p + 3 < pixel_count; p += 4 * threads) {
        const auto load = [&](int slot, AlgebraValue<4>& entry) {
            const float4 v = *reinterpret_cast<const float4*>(band_table[slot] + p);
            entry = AlgebraValue<4>{{v.x, v.y, v.z, v.w}};
        };
        AlgebraValue<4> r;
        evaluate_algebra<4>(program, instruction_count, load, r);
        *reinterpret_cast<float4*>(out + p) =
            make_float4(r.lane[0], r.lane[1], r.lane[2], r.lane[3]);
    }
    const unsigned long tail = pixel_count - pixel_count % 4 + thread;
    if (thread < 3 && tail < pixel_count) {
        const auto load = [&](int slot, AlgebraValue<1>& entry) {
            entry.lane[0] = band_table[slot][tail];
        };
        AlgebraValue<1> r;
        evaluate_algebra<1>(program, instruction_count, load, r);
        out[tail] = r.lane[0];
    }
}

__global__ void kernel_apply_mask(float* data, unsigned long pixel_count, int width,
                                  const GpuSpanRow* rows) {
    const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < pixel_count) apply_mask_element(data, i, width, rows);
}

} // namespace tarnvale
