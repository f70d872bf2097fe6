#include "chain/rasterize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvale {
namespace {

struct PixelPoint {
    double column;
    double row;
};

// Inclusive; first > last means no row. Held as int64 so the loop over it cannot overflow.
struct RowRange {
    int64_t first;
    int64_t last;
};

// Truncation toward zero that saturates at the int32 limits, so a coordinate far outside the
// grid stays outside after clamping instead of wrapping or invoking undefined behaviour.
int32_t truncate_to_int32(double value) {
    constexpr double lowest = std::numeric_limits<int32_t>::min();
    constexpr double highest = std::numeric_limits<int32_t>::max();
    if (!(value > lowest)) { // NaN too
        return std::numeric_limits<int32_t>::min();
    }
    if (value >= highest) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

std::vector<PixelPoint> to_pixel_space(const OGRLinearRing& ring, const double g[6]) {
    std::vector<PixelPoint> points;
    points.reserve(static_cast<size_t>(std::max(0, ring.getNumPoints())));
    for (int i = 0; i < ring.getNumPoints(); ++i) {
        const double x = ring.getX(i);
        const double y = ring.getY(i);
        points.push_back({g[0] + g[1] * x + g[2] * y, g[3] + g[4] * x + g[5] * y});
    }
    return points;
}

// The ring's rows clipped to [lowest_row, highest_row].
RowRange rows_to_scan(const std::vector<PixelPoint>& points, int64_t lowest_row,
                      int64_t highest_row) {
    const auto [low, high] =
        std::minmax_element(points.begin(), points.end(),
                            [](const PixelPoint& a, const PixelPoint& b) { return a.row < b.row; });
    return {std::max<int64_t>(lowest_row, truncate_to_int32(low->row)),
            std::min<int64_t>(highest_row, truncate_to_int32(high->row))};
}

// Column spans of one scanline, clamped to [0, width - 1]; a span may cover no column.
std::vector<GpuSpan> scanline_spans(const std::vector<PixelPoint>& points, int32_t y,
                                    int32_t width) {
    const double scan = y;
    std::vector<double> crossings;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const PixelPoint& p0 = points[i];
        const PixelPoint& p1 = points[i + 1];
        if ((p0.row <= scan && scan < p1.row) || (p1.row <= scan && scan < p0.row)) {
            const double column =
                p0.column + (scan - p0.row) / (p1.row - p0.row) * (p1.column - p0.column);
            // Extreme coordinates can give NaN, which would break the sort's ordering.
            if (!std::isnan(column)) {
                crossings.push_back(column);
            }
        }
    }
    std::sort(crossings.begin(), crossings.end());
    std::vector<GpuSpan> spans;
    for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
        spans.push_back({std::max(0, truncate_to_int32(crossings[k])),
                         std::min(width - 1, truncate_to_int32(crossings[k + 1]))});
    }
    return spans;
}

// Sorts the spans and folds overlapping and adjacent ones together; spans that cover no column
// are dropped. The union of the spans is unchanged.
void merge_spans(std::vector<GpuSpan>& spans) {
    spans.erase(std::remove_if(spans.begin(), spans.end(),
                               [](const GpuSpan& s) { return s.x_end < s.x_begin; }),
                spans.end());
    std::sort(spans.begin(), spans.end(),
              [](const GpuSpan& a, const GpuSpan& b) { return a.x_begin < b.x_begin; });
    size_t kept = 0;
    for (const GpuSpan& span : spans) {
        if (kept > 0 && int64_t(span.x_begin) <= int64_t(spans[kept - 1].x_end) + 1) {
            spans[kept - 1].x_end = std::max(spans[kept - 1].x_end, span.x_end);
        } else {
            spans[kept++] = span;
        }
    }
    spans.resize(kept);
}

void add_span(GpuSpanRow& record, const GpuSpan& span, int32_t y) {
    if (record.count < max_spans_per_row) {
        record.spans[record.count++] = span;
        return;
    }
    std::vector<GpuSpan> all(record.spans, record.spans + record.count);
    all.push_back(span);
    merge_spans(all);
    if (all.size() > static_cast<size_t>(max_spans_per_row)) {
        throw std::runtime_error("Clip mask row " + std::to_string(y) + " needs more than " +
                                 std::to_string(max_spans_per_row) + " distinct spans");
    }
    std::copy(all.begin(), all.end(), record.spans);
    record.count = static_cast<int32_t>(all.size());
}

// Calls emit(y, span) for every span of every scanned row of the ring; rows are limited to
// [lowest_row, highest_row].
template <class Emit>
void for_each_ring_span(const OGRLinearRing& ring, const double inv_geotransform[6],
                        int64_t lowest_row, int64_t highest_row, int32_t width, Emit emit) {
    const std::vector<PixelPoint> points = to_pixel_space(ring, inv_geotransform);
    if (points.empty()) {
        return;
    }
    const RowRange rows = rows_to_scan(points, lowest_row, highest_row);
    for (int64_t row = rows.first; row <= rows.last; ++row) {
        const auto y = static_cast<int32_t>(row);
        for (const GpuSpan& span : scanline_spans(points, y, width)) {
            emit(y, span);
        }
    }
}

} // namespace

void rasterize_ring_spans(const OGRLinearRing& ring, const double inv_geotransform[6],
                          const RasterInfo& grid, ClipSpans& spans) {
    for_each_ring_span(ring, inv_geotransform, 0, int64_t(grid.height) - 1, grid.width,
                       [&](int32_t y, const GpuSpan& span) { add_span(spans[y], span, y); });
}

void burn_ring_zones(const OGRLinearRing& ring, const double inv_geotransform[6],
                     const RasterInfo& grid, int32_t first_row, int32_t row_count, uint16_t zone_id,
                     uint16_t* zone_ids) {
    const int64_t last_row = int64_t(first_row) + int64_t(row_count) - 1;
    for_each_ring_span(
        ring, inv_geotransform, first_row, last_row, grid.width,
        [&](int32_t y, const GpuSpan& span) {
            if (span.x_begin <= span.x_end) {
                uint16_t* strip_row = zone_ids + size_t(y - first_row) * size_t(grid.width);
                std::fill(strip_row + span.x_begin, strip_row + span.x_end + 1, zone_id);
            }
        });
}

} // namespace tarnvale
