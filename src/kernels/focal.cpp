// Launcher of the focal kernels, and its host-backend loop.

#include "kernels/focal.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "kernels/focal_cuda.h"
#include "kernels/focal_element.h"
#include "kernels/focal_geometry.h"
#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

// True only in CUDA builds with the CUDA backend selected; otherwise every launch runs the host
// loops below.
bool on_cuda() {
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

// The launch arguments bundled for the host loops; the radius travels separately so it can be a
// compile-time constant.
struct FocalLaunch {
    const float* in;
    float* out;
    int in_width;
    int in_height;
    int out_width;
    int out_height;
    int stat;
    int shape;
};

// Pixels whose windows the host loop accumulates side by side.
constexpr int host_focal_lanes = 16;

// Radius is an int or a compile-time constant: the common radii get loops the compiler can
// unroll, as their tiled kernels do on the device.
template <class Radius>
float host_focal_pixel(const FocalLaunch& f, Radius radius, int x, int y) {
    // Centring offset: with 20 input and 16 output columns, output x = 0 reads input column 2.
    const int cx = x + (f.in_width - f.out_width) / 2;
    const int cy = y + (f.in_height - f.out_height) / 2;
    const auto fetch = [&](int dx, int dy) {
        // Cells past an edge repeat the nearest edge pixel.
        const int ix = focal_clamp(cx + dx, 0, f.in_width - 1);
        const int iy = focal_clamp(cy + dy, 0, f.in_height - 1);
        return f.in[static_cast<std::size_t>(iy) * f.in_width + ix];
    };
    // radius == 1 selects the exact 3 x 3 median network; larger radii take the median from the
    // histogram.
    return focal_value(fetch, radius, f.stat, f.shape, radius == 1);
}

// host_focal_lanes neighbouring pixels whose windows lie inside the input: no clamping, and
// one accumulation step covers every lane, updating the accumulators in Parts only.
template <unsigned Parts, class Radius>
void host_focal_group(const FocalLaunch& f, Radius radius, int x, int y, float* out) {
    // The caller passes only groups whose every window lies inside the input, so these offsets
    // need no clamping.
    const std::ptrdiff_t stride = f.in_width;
    const float* const first =
        f.in + static_cast<std::size_t>(y + (f.in_height - f.out_height) / 2) * stride + x +
        (f.in_width - f.out_width) / 2;
    const auto lane_fetch = [&](int lane) {
        const float* centre = first + lane;
        return [centre, stride](int dx, int dy) { return centre[dy * stride + dx]; };
    };
    // The radius-1 median uses the exact network per lane and needs no accumulators.
    if (focal_is_median(f.stat) && radius == 1) {
        for (int lane = 0; lane < host_focal_lanes; ++lane)
            out[lane] = focal_median9(lane_fetch(lane));
        return;
    }
    FocalLanes<host_focal_lanes> a;
    const int r = radius;
    for (int dy = -r; dy <= r; ++dy) {
        // Unrolled, the cells' lane loops fuse into shuffles; rolled, each stays whole vectors.
#pragma GCC unroll 1
        for (int dx = -r; dx <= r; ++dx) {
            // Each cell feeds one value to each lane from host_focal_lanes contiguous floats, so
            // one focal_add covers the whole group.
            if (focal_in_shape(dx, dy, r, f.shape)) focal_add<Parts>(a, first + dy * stride + dx);
        }
    }
    for (int lane = 0; lane < host_focal_lanes; ++lane) {
        // The histogram median visits the cells a second time, binned between each lane's own
        // minimum and maximum.
        out[lane] = focal_is_median(f.stat)
                        ? focal_histogram_median(lane_fetch(lane), r, f.shape, a, lane)
                        : focal_statistic(a, lane, f.stat);
    }
}

template <unsigned Parts, class Radius>
void host_focal_row(const FocalLaunch& f, Radius radius, int y) {
    const int r = radius;
    const int ox = (f.in_width - f.out_width) / 2;
    const int cy = y + (f.in_height - f.out_height) / 2;
    float* const row = f.out + static_cast<std::size_t>(y) * f.out_width;
    // Columns whose windows lie inside the input, when the rows do.
    int inside_begin = f.out_width;
    int inside_end = f.out_width;
    // Rows whose window rows leave the input keep begin = end = out_width, sending every pixel to
    // the clamped loop.
    if (cy - r >= 0 && cy + r < f.in_height) {
        // With r = 2, ox = 2, in_width 20, out_width 16: begin is max(0, 0) = 0 and end is min(16,
        // 16) = 16, so every column groups.
        inside_begin = std::min(std::max(r - ox, 0), f.out_width);
        inside_end = std::max(std::min(f.in_width - r - ox, f.out_width), inside_begin);
    }
    int x = 0;
    for (; x < inside_begin; ++x) row[x] = host_focal_pixel(f, radius, x, y);
    // Whole groups only; the rest of the inside span joins the clamped per-pixel loop below.
    for (; x + host_focal_lanes <= inside_end; x += host_focal_lanes)
        host_focal_group<Parts>(f, radius, x, y, row + x);
    for (; x < f.out_width; ++x) row[x] = host_focal_pixel(f, radius, x, y);
}

template <unsigned Parts, class Radius>
void host_focal_parts(const FocalLaunch& f, Radius radius) {
    // At least one row per task, even when a row alone exceeds host_items_per_chunk.
    const uint64_t rows_per_task =
        std::max<uint64_t>(1, host_items_per_chunk / static_cast<uint64_t>(f.out_width));
    host_parallel_for(
        static_cast<uint64_t>(f.out_height),
        [&](uint64_t y) { host_focal_row<Parts>(f, radius, static_cast<int>(y)); }, rows_per_task);
}

template <class Radius>
void host_focal(const FocalLaunch& f, Radius radius) {
    // Maps the runtime statistic to a compile-time Parts mask so focal_add updates only the
    // accumulators that statistic reads.
    switch (focal_parts(f.stat)) {
        case focal_sum_part: host_focal_parts<focal_sum_part>(f, radius); break;
        case focal_extremes_part: host_focal_parts<focal_extremes_part>(f, radius); break;
        case focal_mean_part: host_focal_parts<focal_mean_part>(f, radius); break;
        case focal_spread_part: host_focal_parts<focal_spread_part>(f, radius); break;
        // Unknown statistic codes update all accumulators; focal_statistic then writes 0 for them.
        default: host_focal_parts<focal_all_parts>(f, radius);
    }
}

// A radius as a type: int r = radius converts it back, while tests such as radius == 1 fold at
// compile time.
template <int R>
using FixedRadius = std::integral_constant<int, R>;

} // namespace

void launch_focal_kernel(const float* in, float* out, int in_width, int in_height, int out_width,
                         int out_height, int radius, int stat, int shape, GpuStream stream) {
    if constexpr (TARNVALE_WITH_CUDA) {
        if (on_cuda()) {
            cuda_launch_focal_kernel(in, out, in_width, in_height, out_width, out_height, radius,
                                     stat, shape, stream);
            return;
        }
    }
    // The geometry is checked before any pixel is written.
    host_check_launch(focal_geometry(out_width, out_height, radius));
    const FocalLaunch f{in, out, in_width, in_height, out_width, out_height, stat, shape};
    // The radii that have tiled device kernels get constant radii for unrollable loops; every
    // other value runs with the plain int.
    switch (radius) {
        case 1: host_focal(f, FixedRadius<1>{}); break;
        case 2: host_focal(f, FixedRadius<2>{}); break;
        case 3: host_focal(f, FixedRadius<3>{}); break;
        case 5: host_focal(f, FixedRadius<5>{}); break;
        case 7: host_focal(f, FixedRadius<7>{}); break;
        case 10: host_focal(f, FixedRadius<10>{}); break;
        case 15: host_focal(f, FixedRadius<15>{}); break;
        default: host_focal(f, radius);
    }
}

} // namespace tarnvale
