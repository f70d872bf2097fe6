#include "engine/reproject_sizing.h"

#include <algorithm>
#include <cmath>

namespace tarnvale {
namespace {

int32_t capacity_along(double target_pixels, double scale, int32_t block, int32_t source_size) {
    const double want = std::floor(target_pixels * scale * 1.5 + 2.0 * block + 128.0);
    return static_cast<int32_t>(std::min(want, static_cast<double>(source_size)));
}

// [first, last] pixel span of coordinates lo .. hi with the margin, inside 0 .. size - 1 and
// no longer than `most`. Formed in double so that far-off coordinates cannot overflow.
void window_span(double lo, double hi, int32_t size, int32_t most, int32_t& first,
                 int32_t& length) {
    const double last_pixel = static_cast<double>(size) - 1.0;
    // A span wholly beyond the far edge still starts inside, so the read stays valid; its
    // points then fall outside the window and get the nodata value.
    const double begin = std::min(std::max(0.0, std::floor(lo) - 2.0), last_pixel);
    const double end = std::min(last_pixel, std::ceil(hi) + 2.0);
    const double span = std::max(1.0, end - begin + 1.0);
    first = static_cast<int32_t>(begin);
    length = static_cast<int32_t>(std::min(span, static_cast<double>(most)));
}

} // namespace

double usable_scale(double scale) {
    return scale > 0.0 && scale < 1000.0 ? scale : 1.0;
}

SourceWindow window_capacity(const RasterInfo& source, int32_t target_width, int32_t strip_rows,
                             double scale_x, double scale_y) {
    SourceWindow capacity;
    capacity.width = capacity_along(target_width, scale_x, source.block_width, source.width);
    capacity.height = capacity_along(strip_rows, scale_y, source.block_height, source.height);
    return capacity;
}

ReprojectWorkers reproject_workers(int32_t limit, uint64_t window_bytes, uint64_t strip_band_bytes,
                                   uint64_t free_device, uint64_t host_budget) {
    ReprojectWorkers workers;
    workers.device_budget = static_cast<uint64_t>(0.9 * static_cast<double>(free_device));
    uint64_t count = static_cast<uint64_t>(std::max(limit, 1));
    if (window_bytes != 0) {
        count = std::min(count, std::max<uint64_t>(1, workers.device_budget / window_bytes));
    }
    const uint64_t host_bytes = strip_band_bytes + window_bytes;
    if (host_bytes != 0) {
        count = std::min(count, std::max<uint64_t>(1, host_budget / host_bytes));
    }
    workers.count = static_cast<int32_t>(count);
    return workers;
}

SourceWindow control_window(const double* u, const double* v, int count, const RasterInfo& source,
                            const SourceWindow& capacity) {
    double u_lo = INFINITY, u_hi = -INFINITY, v_lo = INFINITY, v_hi = -INFINITY;
    for (int i = 0; i < count; ++i) {
        if (std::isnan(u[i]) || std::isnan(v[i])) continue;
        u_lo = std::min(u_lo, u[i]);
        u_hi = std::max(u_hi, u[i]);
        v_lo = std::min(v_lo, v[i]);
        v_hi = std::max(v_hi, v[i]);
    }
    SourceWindow window;
    window_span(u_lo, u_hi, source.width, capacity.width, window.x0, window.width);
    window_span(v_lo, v_hi, source.height, capacity.height, window.y0, window.height);
    return window;
}

} // namespace tarnvale
