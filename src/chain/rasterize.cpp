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

// An edge between points[index] and points[index + 1] and the scanlines it crosses, both
// inclusive: y crosses it when the lower end's row is at or above y and the other's strictly
// below, that is from ceil(low) to ceil(high) - 1.
struct ScanEdge {
    size_t index;
    int64_t first;
    int64_t last;
};

// The edges that cross any scanline of `rows`, by first scanline. A row then meets only the
// edges active on it, where testing every edge on every row would cost edges x rows.
std::vector<ScanEdge> scan_edges(const std::vector<PixelPoint>& points, const RowRange& rows) {
    std::vector<ScanEdge> edges;
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const double low = std::min(points[i].row, points[i + 1].row);
        const double high = std::max(points[i].row, points[i + 1].row);
        // Level edges cross nothing, and a NaN end fails every comparison of the rule.
        if (!(low < high)) {
            continue;
        }
        // Clamped in double first: every row of the range is exact there, so far-away ends
        // convert without overflow and the clamp loses nothing.
        const double first = std::max(std::ceil(low), double(rows.first));
        const double last = std::min(std::ceil(high) - 1.0, double(rows.last));
        if (first <= last) {
            edges.push_back({i, static_cast<int64_t>(first), static_cast<int64_t>(last)});
        }
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const ScanEdge& a, const ScanEdge& b) { return a.first < b.first; });
    return edges;
}

// Column spans of one scanline from the edges crossing it, clamped to [0, width - 1]; a span
// may cover no column. Crossings are sorted before pairing, so the edges' order is free.
void scanline_spans(const std::vector<PixelPoint>& points, const std::vector<ScanEdge>& active,
                    int32_t y, int32_t width, std::vector<double>& crossings,
                    std::vector<GpuSpan>& spans) {
    const double scan = y;
    crossings.clear();
    for (const ScanEdge& edge : active) {
        const PixelPoint& p0 = points[edge.index];
        const PixelPoint& p1 = points[edge.index + 1];
        const double column =
            p0.column + (scan - p0.row) / (p1.row - p0.row) * (p1.column - p0.column);
        // Extreme coordinates can give NaN, which would break the sort's ordering.
        if (!std::isnan(column)) {
            crossings.push_back(column);
        }
    }
    std::sort(crossings.begin(), crossings.end());
    spans.clear();
    for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
        spans.push_back({std::max(0, truncate_to_int32(crossings[k])),
                         std::min(width - 1, truncate_to_int32(crossings[k + 1]))});
    }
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
    const std::vector<ScanEdge> edges = scan_edges(points, rows);
    std::vector<ScanEdge> active;
    std::vector<double> crossings;
    std::vector<GpuSpan> spans;
    size_t next = 0;
    for (int64_t row = rows.first; row <= rows.last; ++row) {
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](const ScanEdge& edge) { return edge.last < row; }),
                     active.end());
        for (; next < edges.size() && edges[next].first == row; ++next) {
            active.push_back(edges[next]);
        }
        if (active.empty()) {
            if (next == edges.size()) {
                break;
            }
            row = edges[next].first - 1; // no crossing before the next edge starts
            continue;
        }
        const auto y = static_cast<int32_t>(row);
        scanline_spans(points, active, y, width, crossings, spans);
        for (const GpuSpan& span : spans) {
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
