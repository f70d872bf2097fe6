// Device side of the algebra and mask kernels: thread indexing and vector loads around the
// shared per-pixel arithmetic.

#include <cuda_runtime.h>

#include "kernels/algebra_mask_cuda.h"
#include "kernels/cuda_check.h"
#include "kernels/algebra_mask_element.h"
#include "kernels/algebra_mask_geometry.h"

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

// A refused launch raises at once; errors while a kernel runs surface at the stream's next
// synchronisation.
void cuda_launch_raster_algebra(const Instruction* program, int instruction_count,
                                const float* const* band_table, float* out,
                                unsigned long pixel_count, GpuStream stream) {
    const LaunchGeometry g = algebra_geometry(pixel_count);
    kernel_raster_algebra<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                            stream>>>(program, instruction_count, band_table, out, pixel_count);
    cuda_check_launch();
}

void cuda_launch_apply_mask(float* data, unsigned long pixel_count, int width,
                            const GpuSpanRow* rows, GpuStream stream) {
    const LaunchGeometry g = mask_geometry(pixel_count);
    kernel_apply_mask<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes,
                        stream>>>(data, pixel_count, width, rows);
    cuda_check_launch();
}

} // namespace tarnvale
