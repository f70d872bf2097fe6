#pragma once

// Device kernels of the texture family: one warp per output pixel counts the window's pairs
// into its own co-occurrence matrix in block-shared memory, then its first lane derives the
// features.

#include "kernels/device_shared.h"
#include "kernels/glcm_element.h"
#include "kernels/glcm_geometry.h"

namespace tarnvale {

inline constexpr unsigned int glcm_full_warp = 0xffffffffu;

__device__ __forceinline__ int glcm_min(int a, int b) {
    return a < b ? a : b;
}

__device__ __forceinline__ int glcm_max(int a, int b) {
    return a > b ? a : b;
}

// The occupied levels of the whole warp, known to every lane.
__device__ __forceinline__ int glcm_warp_min(int v) {
    for (int offset = 16; offset > 0; offset /= 2)
        v = glcm_min(v, __shfl_xor_sync(glcm_full_warp, v, offset));
    return v;
}

__device__ __forceinline__ int glcm_warp_max(int v) {
    for (int offset = 16; offset > 0; offset /= 2)
        v = glcm_max(v, __shfl_xor_sync(glcm_full_warp, v, offset));
    return v;
}

__global__ void kernel_glcm(const float* in, float* out, int in_width, int in_height, int out_width,
                            int out_height, int window, int levels, float val_min, float inv_range,
                            int dx, int dy, int plane_stride, bool log_scale) {
    TARNVALE_DYNAMIC_SHARED(unsigned int, matrices);
    const int warp = static_cast<int>(threadIdx.x / glcm_warp_threads);
    const int lane = static_cast<int>(threadIdx.x % glcm_warp_threads);
    const int x = static_cast<int>(blockIdx.x) * static_cast<int>(glcm_pixels_per_block) + warp;
    const int y = static_cast<int>(blockIdx.y);
    // x is the same for the whole warp, so a warp leaves together and its shuffles stay full.
    if (x >= out_width || y >= out_height) return;

    const int cells = levels * levels;
    unsigned int* counts = matrices + warp * cells;
    for (int e = lane; e < cells; e += static_cast<int>(glcm_warp_threads)) counts[e] = 0u;
    __syncwarp();

    const GlcmQuantiser quantiser{levels, val_min, inv_range, log_scale};
    const GlcmWindow w =
        glcm_window(x, y, in_width, in_height, out_width, out_height, window, dx, dy);
    int lo = levels;
    int hi = -1;
    for (int k = lane; k < window * window; k += static_cast<int>(glcm_warp_threads)) {
        const GlcmPair pair = glcm_pair(w, k);
        const int i = glcm_level(in[pair.reference], quantiser);
        const int j = glcm_level(in[pair.neighbour], quantiser);
        atomicAdd(&counts[i * levels + j], 1u);
        atomicAdd(&counts[j * levels + i], 1u);
        lo = glcm_min(lo, glcm_min(i, j));
        hi = glcm_max(hi, glcm_max(i, j));
    }
    lo = glcm_warp_min(lo);
    hi = glcm_warp_max(hi);
    __syncwarp();
    if (lane != 0) return;

    float features[glcm_feature_count];
    glcm_features(counts, levels, lo, hi, features);
    glcm_add_features(out, y * out_width + x, plane_stride, features);
}

__global__ void kernel_glcm_avg_divide(float* data, int plane_pixels, int plane_count,
                                       float factor) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < plane_pixels) glcm_scale_planes(data, i, plane_pixels, plane_count, factor);
}

} // namespace tarnvale
