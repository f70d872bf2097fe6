// Launcher of the focal kernels, and its host-backend loop.

#include "kernels/focal.h"

#include <cstddef>
#include <type_traits>

#include "kernels/focal_cuda.h"
#include "kernels/focal_element.h"
#include "kernels/focal_geometry.h"
#include "kernels/host_parallel.h"

namespace tarnvale {
namespace {

bool on_cuda() {
    return TARNVALE_WITH_CUDA && gpu_backend() == GpuBackendKind::cuda;
}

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

// Radius is an int or a compile-time constant: the common radii get loops the compiler can
// unroll, as their tiled kernels do on the device.
template <class Radius>
float host_focal_pixel(const FocalLaunch& f, Radius radius, int x, int y) {
    const int cx = x + (f.in_width - f.out_width) / 2;
    const int cy = y + (f.in_height - f.out_height) / 2;
    const bool network = radius == 1;
    const int r = radius;
    if (cx - r >= 0 && cy - r >= 0 && cx + r < f.in_width && cy + r < f.in_height) {
        // The whole window lies inside the input: no clamping needed.
        const float* centre = f.in + static_cast<std::size_t>(cy) * f.in_width + cx;
        const std::ptrdiff_t stride = f.in_width;
        const auto fetch = [centre, stride](int dx, int dy) { return centre[dy * stride + dx]; };
        return focal_value(fetch, radius, f.stat, f.shape, network);
    }
    const auto fetch = [&](int dx, int dy) {
        const int ix = focal_clamp(cx + dx, 0, f.in_width - 1);
        const int iy = focal_clamp(cy + dy, 0, f.in_height - 1);
        return f.in[static_cast<std::size_t>(iy) * f.in_width + ix];
    };
    return focal_value(fetch, radius, f.stat, f.shape, network);
}

template <class Radius>
void host_focal(const FocalLaunch& f, Radius radius) {
    const uint64_t width = static_cast<uint64_t>(f.out_width);
    host_parallel_for(width * static_cast<uint64_t>(f.out_height), [&](uint64_t p) {
        const int x = static_cast<int>(p % width);
        const int y = static_cast<int>(p / width);
        f.out[p] = host_focal_pixel(f, radius, x, y);
    });
}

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
    if (!launch_is_accepted(focal_geometry(out_width, out_height, radius))) return;
    const FocalLaunch f{in, out, in_width, in_height, out_width, out_height, stat, shape};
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
