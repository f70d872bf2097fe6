#pragma once

// The warp kernel. Compiled by nvcc for the device and by the host compiler under the
// device emulation of the C++ tests, so it uses only what both provide.

#include "kernels/device_shared.h"
#include "kernels/gpu_runtime.h"
#include "kernels/warp_element.h"

namespace tarnvale {

// Thread (x, y) resamples target pixel (x, y) of every band. The block first stages both
// lattices in block-shared memory, where each pixel reads four neighbouring entries.
__global__ void kernel_warp(const float* grid_x, const float* grid_y, const GpuTexture* textures,
                            float* out, int src_width, int src_height, int dst_width,
                            int dst_height, int band_count, float nodata,
                            unsigned long plane_stride) {
    TARNVALE_DYNAMIC_SHARED(float, lattice);
    const int threads = static_cast<int>(blockDim.x * blockDim.y);
    // Threads outside the strip help with the copy, so every block stages the whole lattice.
    for (int k = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x); k < warp_lattice_entries;
         k += threads) {
        lattice[k] = grid_x[k];
        lattice[warp_lattice_entries + k] = grid_y[k];
    }
    __syncthreads();

    const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= dst_width || y >= dst_height) return;
    const WarpSample s = warp_sample(lattice, lattice + warp_lattice_entries, x, y, dst_width,
                                     dst_height, src_width, src_height);
    const unsigned long pixel =
        static_cast<unsigned long>(y) * static_cast<unsigned long>(dst_width) +
        static_cast<unsigned long>(x);
    warp_write_bands(s, band_count, nodata, out, pixel, plane_stride,
                     [&](int b, float u, float v) { return tex2D<float>(textures[b], u, v); });
}

} // namespace tarnvale
