// CUDA launchers of the algebra and mask kernels.

#include <cuda_runtime.h>

#include "kernels/algebra_mask_kernels.cuh"

#include "kernels/algebra_mask_cuda.h"
#include "kernels/algebra_mask_geometry.h"
#include "kernels/cuda_check.h"

namespace tarnvale {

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
