// Launcher of the warp kernel, and its host-backend loop.

#include "kernels/warp.h"

#include "kernels/host_backend.h"
#include "kernels/host_parallel.h"
#include "kernels/warp_cuda.h"
#include "kernels/warp_element.h"
#include "kernels/warp_geometry.h"

namespace tarnvale {
namespace {

void host_warp(const float* grid_x, const float* grid_y, const GpuTexture* textures, float* out,
               int src_width, int src_height, int dst_width, int dst_height, int band_count,
               float nodata, unsigned long plane_stride) {
    const auto fetch = [&](int b, float u, float v) {
        return host_texture_fetch(textures[b], u, v);
    };
    // Whole rows per item, so no pixel index is divided back into (x, y); a chunk still holds
    // about as many pixels as other host kernels give one task.
    const uint64_t width = static_cast<uint64_t>(dst_width);
    const uint64_t rows_per_chunk =
        host_items_per_chunk / width > 0 ? host_items_per_chunk / width : 1;
    host_parallel_for(
        static_cast<uint64_t>(dst_height),
        [&](uint64_t row) {
            const int y = static_cast<int>(row);
            for (int x = 0; x < dst_width; ++x) {
                const WarpSample s =
                    warp_sample(grid_x, grid_y, x, y, dst_width, dst_height, src_width, src_height);
                warp_write_bands(s, band_count, nodata, out, row * width + static_cast<uint64_t>(x),
                                 plane_stride, fetch);
            }
        },
        rows_per_chunk);
}

} // namespace

void launch_warp_kernel(const float* grid_x, const float* grid_y, const GpuTexture* textures,
                        float* out, int src_width, int src_height, int dst_width, int dst_height,
                        int band_count, float nodata, unsigned long plane_stride,
                        GpuStream stream) {
    // An empty target has nothing to warp; the device would refuse its empty grid.
    if (dst_width <= 0 || dst_height <= 0) return;
    if constexpr (TARNVALE_WITH_CUDA) {
        if (gpu_backend() == GpuBackendKind::cuda) {
            cuda_launch_warp_kernel(grid_x, grid_y, textures, out, src_width, src_height, dst_width,
                                    dst_height, band_count, nodata, plane_stride, stream);
            return;
        }
    }
    host_check_launch(warp_geometry(dst_width, dst_height));
    host_warp(grid_x, grid_y, textures, out, src_width, src_height, dst_width, dst_height,
              band_count, nodata, plane_stride);
}

} // namespace tarnvale
