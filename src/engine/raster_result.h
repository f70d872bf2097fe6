#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/raster_info.h"

namespace tarnvale {

// Leaves elements uninitialised on resize, so that a large buffer can be zero-filled by many
// threads at once: the first touch of each page, not the arithmetic, is the cost.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PixelVector = std::vector<float, UninitialisedAllocator<float>>;

// The whole output of one chain in host memory, row-major, zero-filled when created.
struct RasterResult {
    int32_t width = 0;
    int32_t height = 0;
    RasterInfo info;
    std::string proj;
    std::array<double, 6> geotransform{};
    PixelVector data;
};

// Runs body(begin, end) over [0, count) in chunks spread over the OpenMP team. Large pixel
// buffers are bound by the first touch of their pages, which many threads do faster.
template <class Body>
void for_pixel_chunks(int64_t count, const Body& body) {
    constexpr int64_t chunk = 1 << 20;
#pragma omp parallel for schedule(static)
    for (int64_t begin = 0; begin < count; begin += chunk) {
        body(begin, std::min(begin + chunk, count));
    }
}

// Whether a new result's pixels are zeroed. A result that a successful execution fills row
// by row, and that a failed one never hands out, need not be: its pages are then first
// touched by the workers' strips instead of by a pass of zeros before them.
enum class PixelFill { zeros, by_execution };

// A result on `grid`, zero-filled unless `fill` leaves every row to the execution.
RasterResult make_raster_result(const RasterInfo& grid, PixelFill fill = PixelFill::zeros);

// Copies one finished strip into the result at row y_offset. Strips never overlap, so
// concurrent calls need no lock. A strip that does not lie inside the result (another width,
// rows beyond its height) throws and copies nothing.
void write_strip_to_result(RasterResult& result, int32_t width, int32_t rows, const float* data,
                           int32_t y_offset);

} // namespace tarnvale
