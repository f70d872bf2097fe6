// CUDA launcher of the focal kernels.

#include <cuda_runtime.h>

#include "kernels/focal_kernels.cuh"

#include "kernels/cuda_check.h"
#include "kernels/focal_cuda.h"

namespace tarnvale {
namespace {

template <int R>
void launch_tiled(const LaunchGeometry& g, const float* in, float* out, int in_width, int in_height,
                  int out_width, int out_height, int stat, int shape, GpuStream stream) {
    kernel_focal<R, focal_block_width, focal_block_height>
        <<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y), g.shared_bytes, stream>>>(
            in, out, in_width, in_height, out_width, out_height, stat, shape);
}

} // namespace

// A refused launch raises at once; errors while a kernel runs surface at the stream's next
// synchronisation.
void cuda_launch_focal_kernel(const float* in, float* out, int in_width, int in_height,
                              int out_width, int out_height, int radius, int stat, int shape,
                              GpuStream stream) {
    const LaunchGeometry g = focal_geometry(out_width, out_height, radius);
    const auto tiled = [&](auto launch) {
        launch(g, in, out, in_width, in_height, out_width, out_height, stat, shape, stream);
    };
    switch (radius) {
        case 1: tiled(launch_tiled<1>); break;
        case 2: tiled(launch_tiled<2>); break;
        case 3: tiled(launch_tiled<3>); break;
        case 5: tiled(launch_tiled<5>); break;
        case 7: tiled(launch_tiled<7>); break;
        case 10: tiled(launch_tiled<10>); break;
        case 15: tiled(launch_tiled<15>); break;
        default:
            kernel_focal_generic<<<dim3(g.grid_x, g.grid_y), dim3(g.block_x, g.block_y),
                                   g.shared_bytes, stream>>>(
                in, out, in_width, in_height, out_width, out_height, radius, stat, shape);
    }
    cuda_check_launch();
}

} // namespace tarnvale
