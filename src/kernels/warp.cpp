// Launcher of the warp kernel, and its host-backend loop.

#include "kernels/warp.h"

#include <algorithm>

#include "kernels/host_backend.h"
#include "kernels/host_parallel.h"
#include "kernels/warp_cuda.h"
#include "kernels/warp_element.h"
#include "kernels/warp_geometry.h"

namespace tarnvale {
namespace {

// Pixels of a row sampled per texture call: positions are computed for the whole run first,
// in a loop without calls, and each band is then fetched for the run in one call.
constexpr int host_warp_run = 256;

struct HostWarp {
    const float* grid_x;
    const float* grid_y;
    const GpuTexture* textures;
    float* out;
    int src_width, src_height, dst_width, dst_height, band_count;
    float nodata;
    unsigned long plane_stride;
};

void host_warp_run_of_row(const HostWarp& w, int y, int x0, int count) {
    float u[host_warp_run];
    float v[host_warp_run];
    bool inside[host_warp_run];
    float values[host_warp_run];
    for (int i = 0; i < count; ++i) {
        const WarpSample s = warp_sample(w.grid_x, w.grid_y, x0 + i, y, w.dst_width, w.dst_height,
                                         w.src_width, w.src_height);
        inside[i] = s.inside;
        // Outside positions (NaN among them) are never used: fetch texel 0 in their place.
        u[i] = s.inside ? warp_texel_coordinate(s.sx) : 0.0f;
        v[i] = s.inside ? warp_texel_coordinate(s.sy) : 0.0f;
    }
    const unsigned long first = static_cast<unsigned long>(y) * w.dst_width + x0;
    for (int b = 0; b < w.band_count; ++b) {
        host_texture_fetch_n(w.textures[b], u, v, static_cast<std::size_t>(count), values);
        float* plane = w.out + first + static_cast<unsigned long>(b) * w.plane_stride;
        for (int i = 0; i < count; ++i) plane[i] = inside[i] ? values[i] : w.nodata;
    }
}

void host_warp(const HostWarp& w) {
    // Whole rows per item, so no pixel index is divided back into (x, y); a chunk still holds
    // about as many pixels as other host kernels give one task.
    const uint64_t width = static_cast<uint64_t>(w.dst_width);
    const uint64_t rows_per_chunk =
        host_items_per_chunk / width > 0 ? host_items_per_chunk / width : 1;
    host_parallel_for(
        static_cast<uint64_t>(w.dst_height),
        [&](uint64_t row) {
            for (int x0 = 0; x0 < w.dst_width; x0 += host_warp_run) {
                host_warp_run_of_row(w, static_cast<int>(row), x0,
                                     std::min(host_warp_run, w.dst_width - x0));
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
    host_warp(HostWarp{grid_x, grid_y, textures, out, src_width, src_height, dst_width, dst_height,
                       band_count, nodata, plane_stride});
}

} // namespace tarnvale
