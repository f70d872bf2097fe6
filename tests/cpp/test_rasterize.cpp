/*
 * Tests for the scanline rasterizer that turns polygon rings into per-row column spans (ClipSpans,
 * keyed by row, each record holding a span count and span array), and for burn_ring_zones, which
 * writes zone ids into a strip of rows. Rings are parsed from GeoJSON and rasterized with an
 * identity geotransform, so coordinates are read as column and row. covered and picture turn the
 * spans back into '#' strings that are compared with hand-drawn masks. every_edge_every_row is a
 * direct reference implementation that the real rasterizer must match span for span on complex
 * rings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "chain/gdal_handles.h"
#include "chain/rasterize.h"

namespace tarnvale {
namespace {

// Pixel space equals georeferenced space, so ring coordinates read as (column, row).
const double identity[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// Only width and height are set; every other RasterInfo field keeps its default.
RasterInfo grid_of(int32_t width, int32_t height) {
    RasterInfo grid;
    grid.width = width;
    grid.height = height;
    return grid;
}

// A parse failure is recorded against the GeoJSON text, but the null pointer is still returned to
// the caller.
GeometryPtr parse(const std::string& geojson) {
    QuietGdalErrors quiet(CPLQuietErrorHandler); // unclosed rings warn
    GeometryPtr geometry(OGRGeometryFactory::createFromGeoJson(geojson.c_str(), -1));
    EXPECT_TRUE(geometry) << geojson;
    return geometry;
}

// ring is one ring's coordinate array, wrapped as the only ring of a polygon.
GeometryPtr polygon(const std::string& ring) {
    return parse(R"({"type":"Polygon","coordinates":[)" + ring + "]}");
}

// Assumes the geometry is a polygon; the exterior ring is the one the rasterizer receives.
const OGRLinearRing& exterior(const GeometryPtr& geometry) {
    return *geometry->toPolygon()->getExteriorRing();
}

// Span ends are inclusive, only the first count entries of a record are read, and a row with no
// record covers nothing.
bool covered(const ClipSpans& spans, int32_t row, int32_t column) {
    const auto record = spans.find(row);
    if (record == spans.end()) {
        return false;
    }
    for (int32_t k = 0; k < record->second.count; ++k) {
        const GpuSpan& s = record->second.spans[k];
        if (s.x_begin <= column && column <= s.x_end) {
            return true;
        }
    }
    return false;
}

// One string per grid row, top row first, '#' for covered columns and '.' for the rest.
std::vector<std::string> picture(const ClipSpans& spans, const RasterInfo& grid) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < grid.height; ++y) {
        std::string row;
        for (int32_t x = 0; x < grid.width; ++x) {
            row += covered(spans, y, x) ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

// The all-empty mask of the 10 x 8 grid.
const std::vector<std::string> nothing(8, "..........");

struct RingCase {
    const char* name;
    const char* ring;
    std::vector<std::string> mask; // rows 0-7 of a 10 x 8 grid
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class RasterizeRing : public testing::TestWithParam<RingCase> {};

// Each case rasterizes into a fresh ClipSpans, so the mask shows that one ring alone.
TEST_P(RasterizeRing, CoversTheHandComputedPixels) {
    const RasterInfo grid = grid_of(10, 8);
    const GeometryPtr geometry = polygon(GetParam().ring);
    ClipSpans spans;
    rasterize_ring_spans(exterior(geometry), identity, grid, spans);
    EXPECT_EQ(picture(spans, grid), GetParam().mask);
}

// Row y is sampled at y itself, an edge counts when one end is at or above y and the other
// strictly below, and crossings are paired after sorting. For example, in UShape row 5 both inner
// verticals end at 5, so only the outer edges at 1 and 7 cross, giving columns 1-7. In row 7 both
// side edges end there and nothing is covered.
INSTANTIATE_TEST_SUITE_P(
    Scanline, RasterizeRing,
    testing::Values(
        // A vertex on a scanline with both neighbours below gives a one-column span (row 0);
        // a vertex the ring passes through gives one crossing (row 4).
        RingCase{"Diamond",
                 "[[5,0],[9,4],[5,8],[1,4],[5,0]]",
                 {".....#....", "....###...", "...#####..", "..#######.", ".#########",
                  "..#######.", "...#####..", "....###..."}},
        // A vertex on a scanline with both neighbours above gives nothing (row 5).
        RingCase{"BottomVertexOnScanline",
                 "[[1,2],[8,2],[4.5,5],[1,2]]",
                 {"..........", "..........", ".########.", "..#####...", "...###....",
                  "..........", "..........", ".........."}},
        RingCase{"UShape",
                 "[[1,1],[3,1],[3,5],[5,5],[5,1],[7,1],[7,7],[1,7],[1,1]]",
                 {"..........", ".###.###..", ".###.###..", ".###.###..", ".###.###..",
                  ".#######..", ".#######..", ".........."}},
        // Without the closing edge rows 1-4 have three crossings and rows 5-6 one.
        RingCase{"UnclosedRing",
                 "[[1,1],[3,1],[3,5],[5,5],[5,1],[7,1],[7,7],[1,7]]",
                 {"..........", "...###....", "...###....", "...###....", "...###....",
                  "..........", "..........", ".........."}},
        // Crossings at -0.7 and 5.9 truncate to columns 0 and 5.
        RingCase{"TruncatedCrossings",
                 "[[-0.7,0],[5.9,0],[5.9,1.5],[-0.7,1.5],[-0.7,0]]",
                 {"######....", "######....", "..........", "..........", "..........",
                  "..........", "..........", ".........."}},
        RingCase{"ClampedLeftAndRight",
                 "[[-3.5,2],[12.5,2],[12.5,3.5],[-3.5,3.5],[-3.5,2]]",
                 {"..........", "..........", "##########", "##########", "..........",
                  "..........", "..........", ".........."}},
        RingCase{"EntirelyLeft", "[[-5,2],[-2,2],[-2,5],[-5,5],[-5,2]]", nothing},
        RingCase{"EntirelyRight", "[[12,2],[15,2],[15,5],[12,5],[12,2]]", nothing},
        RingCase{"RowsAbove", "[[1,-5],[6,-5],[6,-1],[1,-1],[1,-5]]", nothing},
        RingCase{"RowsBelow", "[[1,12],[6,12],[6,15],[1,15],[1,12]]", nothing},
        // Coordinates beyond int32 saturate, so what lies outside the grid stays outside.
        RingCase{"BeyondInt32",
                 "[[-1e12,-1e12],[1e12,-1e12],[1e12,1e12],[-1e12,1e12],[-1e12,-1e12]]",
                 std::vector<std::string>(8, "##########")},
        RingCase{"BeyondInt32Right", "[[1e11,0],[1e12,0],[1e12,3],[1e11,3],[1e11,0]]", nothing},
        RingCase{"SinglePoint", "[[3,3]]", nothing}),
    [](const testing::TestParamInfo<RingCase>& c) { return std::string(c.param.name); });

// Each square spans [i, i+0.5] x [3, 3.5], so row 3 crosses it at i and i+0.5, and both truncate
// to the one-column span i..i.
TEST(RasterizeRing, FullRowRecordMergesItsSpans) {
    // 1100 adjacent one-column spans on row 3: more than a record holds, but their union is
    // the single run of columns 0-1099.
    std::string members;
    // Builds the 1100 squares as members of one MultiPolygon in GeoJSON.
    for (int i = 0; i < 1100; ++i) {
        members += (i ? "," : "") + std::string("[[[") + std::to_string(i) + ",3],[" +
                   std::to_string(i) + ".5,3],[" + std::to_string(i) + ".5,3.5],[" +
                   std::to_string(i) + ",3.5],[" + std::to_string(i) + ",3]]]";
    }
    const GeometryPtr geometry =
        parse(R"({"type":"MultiPolygon","coordinates":[)" + members + "]}");
    const OGRMultiPolygon& multi = *geometry->toMultiPolygon();
    // The grid is 2000 columns wide, so no square is clamped and columns 1100-1999 must stay
    // uncovered.
    const RasterInfo grid = grid_of(2000, 8);
    ClipSpans spans;
    // Every member writes into the same ClipSpans, so row 3's record accumulates across the calls.
    for (int i = 0; i < multi.getNumGeometries(); ++i) {
        rasterize_ring_spans(*multi.getGeometryRef(i)->getExteriorRing(), identity, grid, spans);
    }
    // Row 3.5 is not a scanline, so row 3 must be the only row with a record.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_LE(spans.at(3).count, max_spans_per_row);
    for (int32_t x = 0; x < 2000; ++x) {
        EXPECT_EQ(covered(spans, 3, x), x < 1100) << "column " << x;
    }
}

// The scanline rule applied the plain way: every edge tested on every row of the grid.
ClipSpans every_edge_every_row(const std::vector<std::pair<double, double>>& ring,
                               const RasterInfo& grid) {
    // Crossings are paired in sorted order, truncated toward zero and clamped to 0..width-1. A
    // pair beyond one side of the grid therefore keeps a begin greater than its end rather than
    // being dropped.
    ClipSpans spans;
    for (int32_t y = 0; y < grid.height; ++y) {
        const double scan = y;
        std::vector<double> crossings;
        for (size_t i = 0; i + 1 < ring.size(); ++i) {
            const auto [c0, r0] = ring[i];
            const auto [c1, r1] = ring[i + 1];
            // Half-open test: an edge counts for rows from its lower end up to but excluding its
            // upper end, and a level edge never passes, so the division below never divides by
            // zero.
            if ((r0 <= scan && scan < r1) || (r1 <= scan && scan < r0)) {
                // Column where the edge meets the scanline, by linear interpolation between its
                // ends.
                crossings.push_back(c0 + (scan - r0) / (r1 - r0) * (c1 - c0));
            }
        }
        std::sort(crossings.begin(), crossings.end());
        for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
            // operator[] creates a record only when a row has at least one pair, so rows without
            // crossings have no entry, as in the rasterizer's output.
            GpuSpanRow& record = spans[y];
            record.spans[record.count++] = {
                std::max(0, static_cast<int32_t>(crossings[k])),
                std::min(grid.width - 1, static_cast<int32_t>(crossings[k + 1]))};
        }
    }
    return spans;
}

// std::to_string prints six decimals, so the text may round the coordinates; the test below
// re-reads what OGR parsed instead of reusing the doubles.
std::string ring_json(const std::vector<std::pair<double, double>>& ring) {
    std::string text = "[";
    for (size_t i = 0; i < ring.size(); ++i) {
        text += (i ? ",[" : "[") + std::to_string(ring[i].first) + "," +
                std::to_string(ring[i].second) + "]";
    }
    return text + "]";
}

TEST(RasterizeRing, RowsMeetOnlyTheirEdgesYetMatchEveryEdgeOnEveryRow) {
    // Stars with vertices on and off scanlines, rows without crossings between two lobes of
    // one ring, level edges and ends beyond the grid: the spans, their order and the spans
    // that cover no column are the same as testing every edge on every row.
    const RasterInfo grid = grid_of(97, 83);
    std::vector<std::vector<std::pair<double, double>>> rings;
    // With offset 0 every vertex row is rounded onto a scanline; 0.37 moves every vertex off one.
    for (const double offset : {0.0, 0.37}) {
        std::vector<std::pair<double, double>> star;
        for (int k = 0; k < 400; ++k) {
            const double angle = 2 * M_PI * k / 400;
            // Alternating radii 45 and 30 around (48, 41) make a 200-point star reaching rows -4
            // to 86, beyond both ends of the 83-row grid.
            const double radius = k % 2 == 0 ? 45.0 : 30.0;
            star.push_back({48 + radius * std::cos(angle),
                            std::round(41 + radius * std::sin(angle)) + offset});
        }
        star.push_back(star.front());
        rings.push_back(star);
    }
    rings.push_back({{2, 2},
                     {20, 2},
                     {20, 10},
                     {60, 10},
                     {60, 50},
                     {80, 50},
                     {80, 70},
                     {50, 70},
                     {50, 11},
                     {2, 11},
                     {2, 2}});
    // Reaches past the grid on the left, right, top and bottom.
    rings.push_back({{-40, -30.5}, {150, 20.25}, {30, 200}, {10, 40}, {-40, -30.5}});
    rings.push_back({{5, 5}, {90, 5}, {90, 5.5}, {5, 30.7}}); // unclosed
    for (const auto& ring : rings) {
        const GeometryPtr geometry = polygon(ring_json(ring));
        // Both rasterizers get the points as OGR stored them, so any rounding in ring_json affects
        // both alike.
        std::vector<std::pair<double, double>> parsed;
        for (int i = 0; i < exterior(geometry).getNumPoints(); ++i) {
            parsed.push_back({exterior(geometry).getX(i), exterior(geometry).getY(i)});
        }
        ClipSpans spans;
        rasterize_ring_spans(exterior(geometry), identity, grid, spans);
        const ClipSpans expected = every_edge_every_row(parsed, grid);
        // Same set of rows, then per row the same count and the same ends in the same order,
        // including spans whose begin lies past their end.
        ASSERT_EQ(spans.size(), expected.size()) << ring_json(ring);
        for (const auto& [y, record] : expected) {
            ASSERT_EQ(spans.count(y), 1u) << "row " << y;
            const GpuSpanRow& got = spans.at(y);
            ASSERT_EQ(got.count, record.count) << "row " << y;
            for (int32_t k = 0; k < record.count; ++k) {
                EXPECT_EQ(got.spans[k].x_begin, record.spans[k].x_begin) << "row " << y;
                EXPECT_EQ(got.spans[k].x_end, record.spans[k].x_end) << "row " << y;
            }
        }
    }
}

// zones holds row_count rows of grid.width ids each, for grid rows first_row onward. In rows 3-4
// the bar's crossings at 4 and 9 give columns 4-9, which overwrite the U's 1 with 2 because the
// bar is burned second.
TEST(BurnRingZones, LaterRingsOverwriteInsideTheStrip) {
    // Strip of rows 2-5: the U's rows 1 and 6 fall outside it.
    const RasterInfo grid = grid_of(10, 8);
    const int32_t first_row = 2;
    const int32_t row_count = 4;
    // Zero is the background that no ring has burned.
    std::vector<uint16_t> zones(size_t(row_count) * 10, 0);
    const GeometryPtr u_shape = polygon("[[1,1],[3,1],[3,5],[5,5],[5,1],[7,1],[7,7],[1,7],[1,1]]");
    const GeometryPtr bar = polygon("[[4,3],[9,3],[9,4.5],[4,4.5],[4,3]]");
    burn_ring_zones(exterior(u_shape), identity, grid, first_row, row_count, 1, zones.data());
    burn_ring_zones(exterior(bar), identity, grid, first_row, row_count, 2, zones.data());

    std::vector<std::string> rows;
    for (int32_t y = 0; y < row_count; ++y) {
        std::string row;
        for (int32_t x = 0; x < 10; ++x) {
            // Zone ids here are single digits, so each prints as one character.
            row += char('0' + zones[size_t(y) * 10 + size_t(x)]);
        }
        rows.push_back(row);
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{"0111011100", "0111222222", "0111222222", "0111111100"}));
}

} // namespace
} // namespace tarnvale
