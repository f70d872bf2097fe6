#pragma once

// Per-pixel arithmetic of the warp kernel, shared by the device kernel and the host loop:
// where a target pixel's source position lies, interpolated from the 32 x 32 lattice of
// control points, and whether that position falls inside the source window.

#include "kernels/host_device.h"

namespace tarnvale {

inline constexpr int warp_lattice_side = 32;
inline constexpr int warp_lattice_entries = warp_lattice_side * warp_lattice_side;
// The last lattice cell; the last pixel of a row or column lands in it with fraction 1.
inline constexpr int warp_last_cell = warp_lattice_side - 2;

struct WarpSample {
    float sx;
    float sy;
    bool inside;
};

// Lattice coordinate of pixel index i among `size` pixels: 0 .. 31 across the strip.
TARNVALE_HOST_DEVICE inline float warp_lattice_coordinate(int i, int size) {
    if (size < 2) return 0.0f;
    return approx_divide(static_cast<float>(i), static_cast<float>(size - 1)) *
           static_cast<float>(warp_lattice_side - 1);
}

TARNVALE_HOST_DEVICE inline int warp_cell(float g) {
    const int cell = static_cast<int>(g);
    return cell < warp_last_cell ? cell : warp_last_cell;
}

// Bilinear blend of the four lattice entries around cell k, in the order the device sums
// them, so both backends round alike.
TARNVALE_HOST_DEVICE inline float warp_blend(const float* lattice, int k, float w00, float w10,
                                             float w01, float w11) {
    float v = lattice[k] * w00;
    v = multiply_add(lattice[k + 1], w10, v);
    v = multiply_add(lattice[k + warp_lattice_side], w01, v);
    return multiply_add(lattice[k + warp_lattice_side + 1], w11, v);
}

// Texel k sits at coordinate k and covers [k - 0.5, k + 0.5), so the window covers
// [-0.5, size - 0.5) on each axis: a target pixel whose centre maps anywhere onto a window
// texel is inside, and one whose centre maps beyond the window's outer texel edges is not.
// A NaN position is outside, like an infinite one, so no texture is ever fetched at NaN.
TARNVALE_HOST_DEVICE inline bool warp_inside(float sx, float sy, int src_width, int src_height) {
    return sx >= -0.5f && sy >= -0.5f && sx < static_cast<float>(src_width) - 0.5f &&
           sy < static_cast<float>(src_height) - 0.5f;
}

// Source-window position of target pixel (x, y) from the lattices (grid_x, grid_y).
TARNVALE_HOST_DEVICE inline WarpSample warp_sample(const float* grid_x, const float* grid_y, int x,
                                                   int y, int dst_width, int dst_height,
                                                   int src_width, int src_height) {
    const float gx = warp_lattice_coordinate(x, dst_width);
    const float gy = warp_lattice_coordinate(y, dst_height);
    const int ix = warp_cell(gx);
    const int iy = warp_cell(gy);
    const float fx = gx - static_cast<float>(ix);
    const float fy = gy - static_cast<float>(iy);
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w10 = fx * (1.0f - fy);
    const float w01 = (1.0f - fx) * fy;
    const float w11 = fx * fy;
    const int k = iy * warp_lattice_side + ix;
    WarpSample s;
    s.sx = warp_blend(grid_x, k, w00, w10, w01, w11);
    s.sy = warp_blend(grid_y, k, w00, w10, w01, w11);
    s.inside = warp_inside(s.sx, s.sy, src_width, src_height);
    return s;
}

// Texture coordinate of source-window position s: texel k is fetched at its centre, k + 0.5.
TARNVALE_HOST_DEVICE inline float warp_texel_coordinate(float s) {
    return s + 0.5f;
}

// Writes every band of one target pixel: the nodata value outside, else the band's texture
// fetched at the sample. `fetch(band, x, y)` samples one band.
template <class Fetch>
TARNVALE_HOST_DEVICE inline void warp_write_bands(const WarpSample& s, int band_count, float nodata,
                                                  float* out, unsigned long pixel,
                                                  unsigned long plane_stride, const Fetch& fetch) {
    for (int b = 0; b < band_count; ++b) {
        out[pixel + static_cast<unsigned long>(b) * plane_stride] =
            s.inside ? fetch(b, warp_texel_coordinate(s.sx), warp_texel_coordinate(s.sy)) : nodata;
    }
}

} // namespace tarnvale
