// Launcher of the terrain kernel, and its host-backend loop.

#include "kernels/terrain.h"

#include <algorithm>
#include <cstddef>

#include "kernels/focal_element.h"
#include "kernels/host_parallel.h"
#include "kernels/terrain_cuda.h"
#include "kernels/terrain_element.h"
#include "kernels/terrain_geometry.h"

namespace tarnvale {
namespace {

bool on_cuda() {
    // Both conditions must hold, so a build without CUDA never takes the device path whatever
    // gpu_backend reports.
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

} // namespace

void launch_terrain_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                           int out_height, unsigned int metric_mask, float cell_size_x,
                           float cell_size_y, float sun_azimuth, float sun_altitude,
                           bool zevenbergen, int unit, unsigned long plane_stride,
                           GpuStream stream) {
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_terrain_kernel(in, out, in_width, in_height, out_width, out_height,
                                       metric_mask, cell_size_x, cell_size_y, sun_azimuth,
                                       sun_altitude, zevenbergen, unit, plane_stride, stream);
            return;
        }
    }
    host_check_launch(terrain_geometry(out_width, out_height));
    const TerrainSettings settings{metric_mask,  cell_size_x, cell_size_y, sun_azimuth,
                                   sun_altitude, zevenbergen, unit};
    // The sun terms are the same for the whole launch, so they are taken once here and passed to
    // the five-argument terrain_pixel instead of being recomputed per pixel.
    const TerrainSun sun = terrain_sun(settings);
    // Centring offset of the output inside the input: in_width 100 and out_width 98 give ox 1, so
    // output column 0 reads input columns 0 .. 2 with no clamping; an odd difference such as 5
    // truncates to 2.
    const int ox = (in_width - out_width) / 2;
    const int oy = (in_height - out_height) / 2;
    // Each task gets about host_items_per_chunk pixels of whole rows, and at least one row when a
    // single row is wider than a chunk.
    const uint64_t rows_per_task =
        std::max<uint64_t>(1, host_items_per_chunk / static_cast<uint64_t>(out_width));
    host_parallel_for(
        static_cast<uint64_t>(out_height),
        [&](uint64_t y) {
            const float* rows[3];
            for (int r = 0; r < 3; ++r) {
                // Rows above or below the input repeat its edge row: with y + oy at 0, the upper
                // row index -1 clamps to 0.
                const int iy = focal_clamp(static_cast<int>(y) + oy + r - 1, 0, in_height - 1);
                rows[r] = in + static_cast<std::size_t>(iy) * in_width;
            }
            float* const out_row = out + y * static_cast<uint64_t>(out_width);
            for (int x = 0; x < out_width; ++x) {
                const int cx = x + ox;
                // Inside the input the three columns need no clamping.
                const bool inside = cx >= 1 && cx + 1 < in_width;
                // The window is gathered row by row, upper row first, in the order terrain_pixel
                // and terrain_gradient index it.
                float z[9];
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c) {
                        z[r * 3 + c] =
                            rows[r][inside ? cx + c - 1 : focal_clamp(cx + c - 1, 0, in_width - 1)];
                    }
                }
                // The output row pointer plus x is plane 0 of this pixel; terrain_pixel places the
                // other selected metrics plane_stride apart from it.
                terrain_pixel(z, settings, sun, out_row + x, plane_stride);
            }
        },
        rows_per_task);
}

} // namespace tarnvale
