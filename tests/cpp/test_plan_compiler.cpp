/*
 * Checks compile_plan, which turns a list of ChainOps and the source RasterInfo into an
 * ExecutionPlan or throws runtime_error. The cases pin down its rules. A plan needs at least one
 * computing operation, and the last neighbourhood operation sets the band count. Bands are
 * gathered from every algebra expression, while only the last expression's program is kept. Band
 * references are checked against the source, and the first reprojection chooses the target grid.
 * Every clip is rasterised on that grid into per-row spans merged into one mask. Small builders
 * make single operations, and span_list flattens the spans so they compare as a plain map.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/output_grid.h"
#include "chain/plan_compiler.h"
#include "test_rasters.h"

namespace tarnvale {
namespace {

using SpanList = std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>>;

using test::wkt_of_epsg;

// 10 x 10 pixels of 1 x 1 unit with origin (100, 200), north up, three bands.
RasterInfo source_grid() {
    // No CRS is set. Pixel (c, r) covers x from 100 + c to 101 + c and y from 200 - r down to 199
    // - r.
    RasterInfo source;
    source.width = 10;
    source.height = 10;
    source.band_count = 3;
    source.geotransform = {100.0, 1.0, 0.0, 200.0, 0.0, -1.0};
    return source;
}

ChainOp op_of(ChainOpKind kind) {
    ChainOp op;
    op.kind = kind;
    return op;
}

ChainOp algebra(const std::string& expression) {
    ChainOp op = op_of(ChainOpKind::algebra);
    op.expression = expression;
    return op;
}

ChainOp clip(const std::string& geojson) {
    ChainOp op = op_of(ChainOpKind::clip);
    op.clip_geojson = geojson;
    return op;
}

ChainOp reproject(const std::string& target_crs) {
    ChainOp op = op_of(ChainOpKind::reproject);
    op.reproject.target_crs = target_crs;
    return op;
}

ChainOp terrain(int32_t metric_count) {
    ChainOp op = op_of(ChainOpKind::terrain);
    op.terrain.metric_count = metric_count;
    return op;
}

// Keeps only the first count spans of each row's record. Rows without spans are absent from
// ClipSpans, and so from the map, which makes the comparison exact. x_end is one past the last
// column: the square from x 102 to 106 gives {2, 6}, columns 2 to 5.
SpanList span_list(const ClipSpans& spans) {
    SpanList list;
    for (const auto& [row, record] : spans) {
        for (int32_t k = 0; k < record.count; ++k) {
            list[row].emplace_back(record.spans[k].x_begin, record.spans[k].x_end);
        }
    }
    return list;
}

// Returns "no error" when compilation succeeds, so a missing error fails as a plain string
// mismatch.
std::string error_of(const std::vector<ChainOp>& ops, const RasterInfo& source) {
    try {
        compile_plan(ops, source);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Columns 102-106, rows 2-5 of the source grid.
const std::string square =
    R"({"type":"Polygon","coordinates":[[[102,198],[106,198],[106,195],[102,195],[102,198]]]})";

TEST(CompilePlan, RequiresAnOperationThatComputes) {
    RasterInfo source = source_grid();
    source.crs = wkt_of_epsg(32633);
    const std::string message =
        "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
        "zonal_stats() operation.";
    EXPECT_EQ(error_of({}, source), message);
    // A clip and a reprojection alone get the same message as an empty list.
    EXPECT_EQ(error_of({clip(square), reproject("EPSG:4326")}, source), message);
}

// terrain(2) then focal gives 1 band, with bands {0}; focal then terrain(2) gives 2 bands.
TEST(CompilePlan, LastNeighbourhoodOperationSetsThePlaneCount) {
    const ExecutionPlan focal_last =
        compile_plan({terrain(2), op_of(ChainOpKind::focal)}, source_grid());
    EXPECT_TRUE(focal_last.has_focal && focal_last.has_terrain);
    EXPECT_EQ(focal_last.output_band_count, 1);
    EXPECT_EQ(focal_last.bands, std::vector<int32_t>{0});

    const ExecutionPlan terrain_last =
        compile_plan({op_of(ChainOpKind::focal), terrain(2)}, source_grid());
    EXPECT_EQ(terrain_last.output_band_count, 2);
}

// bands lists each source band in order of first reference: B3 as 2, then B1 as 0. The program is
// that of B1*2, and its band load uses slot 1, the position of band 0 in bands.
TEST(CompilePlan, KeepsTheLastProgramOverTheBandsOfAllExpressions) {
    const ExecutionPlan plan = compile_plan({algebra("B3"), algebra("B1*2")}, source_grid());
    EXPECT_EQ(plan.bands, (std::vector<int32_t>{2, 0}));
    ASSERT_EQ(plan.program.size(), 3u);
    EXPECT_EQ(plan.program[0].op, op_load_band);
    EXPECT_EQ(plan.program[0].slot, 1);
    EXPECT_EQ(plan.program[2].op, op_mul);
}

// Expressions number bands from B1, so with three bands both B0 and B4 are out of range. The
// message must name the reference and the band count.
TEST(CompilePlan, RejectsBandsTheSourceLacks) {
    for (const char* reference : {"B0", "B4"}) {
        const std::string message =
            error_of({algebra("B1"), algebra(std::string(reference) + " + 1")}, source_grid());
        EXPECT_NE(message.find(reference), std::string::npos) << message;
        EXPECT_NE(message.find("3 band"), std::string::npos) << message;
    }
}

// The plan must carry exactly the grid compute_target_grid gives for the first reprojection; the
// later one to EPSG:3857 leaves it unchanged.
TEST(CompilePlan, FirstReprojectionWins) {
    RasterInfo source = source_grid();
    source.geotransform = {500000.0, 30.0, 0.0, 5600000.0, 0.0, -30.0};
    source.crs = wkt_of_epsg(32633);
    const ChainOp first = reproject("EPSG:4326");
    const ExecutionPlan plan = compile_plan({algebra("B1"), first, reproject("EPSG:3857")}, source);
    const RasterInfo expected = compute_target_grid(source, first.reproject);
    EXPECT_TRUE(plan.has_reproject);
    EXPECT_EQ(plan.reproject.target_crs, "EPSG:4326");
    EXPECT_EQ(plan.target_grid.geotransform, expected.geotransform);
    EXPECT_EQ(plan.target_grid.crs, expected.crs);
}

// The source is only 4 x 4, yet the spans reach row 5, because they are in pixels of the 10 x 10
// target grid. The polygon runs from column (10.25 - 10) / 0.1 = 2.5 to 5.5 and from row (51 -
// 50.75) / 0.1 = 2.5 to 5.5.
TEST(CompilePlan, ClipsAreRasterisedOnTheTargetGrid) {
    RasterInfo source = source_grid();
    source.width = 4;
    source.height = 4;
    source.geotransform = {500000.0, 30.0, 0.0, 5600000.0, 0.0, -30.0};
    source.crs = wkt_of_epsg(32633);
    // Target: 10 x 10 pixels of 0.1 degree from (10 E, 51 N); the polygon is given in degrees.
    ChainOp to_wgs84 = reproject("EPSG:4326");
    to_wgs84.reproject.res_x = 0.1;
    to_wgs84.reproject.res_y = 0.1;
    to_wgs84.reproject.has_extent = true;
    to_wgs84.reproject.te_xmin = 10.0;
    to_wgs84.reproject.te_ymin = 50.0;
    to_wgs84.reproject.te_xmax = 11.0;
    to_wgs84.reproject.te_ymax = 51.0;
    const ExecutionPlan plan = compile_plan(
        {clip(R"({"type":"Polygon","coordinates":[[[10.25,50.75],[10.55,50.75],[10.55,50.45],)"
              R"([10.25,50.45],[10.25,50.75]]]})"),
         to_wgs84, algebra("B1")},
        source);
    EXPECT_EQ(span_list(plan.clip_spans), (SpanList{{3, {{2, 5}}}, {4, {{2, 5}}}, {5, {{2, 5}}}}));
}

// geojson holds one text per clip operation, and spans is the expected merged mask.
struct ClipCase {
    const char* name;
    std::vector<std::string> geojson; // one clip operation each
    SpanList spans;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class ClipGeometry : public testing::TestWithParam<ClipCase> {};

// Each case's clips follow one algebra operation, the computing operation compile_plan requires.
TEST_P(ClipGeometry, MergesIntoOneMask) {
    std::vector<ChainOp> ops{algebra("B1")};
    for (const std::string& text : GetParam().geojson) {
        ops.push_back(clip(text));
    }
    const ExecutionPlan plan = compile_plan(ops, source_grid());
    EXPECT_TRUE(plan.has_clip);
    EXPECT_EQ(span_list(plan.clip_spans), GetParam().spans);
}

// The square covers rows 2 to 4 and columns 2 to 5.
const SpanList square_spans{{2, {{2, 6}}}, {3, {{2, 6}}}, {4, {{2, 6}}}};
// The second part lies in row 9, over all of column 0 and half of column 1; only column 0 is kept.
const SpanList square_and_corner{{2, {{2, 6}}}, {3, {{2, 6}}}, {4, {{2, 6}}}, {9, {{0, 1}}}};

INSTANTIATE_TEST_SUITE_P(
    CompilePlan, ClipGeometry,
    testing::Values(
        ClipCase{"Polygon", {square}, square_spans},
        // Holes are inside the mask.
        ClipCase{"PolygonWithHole",
                 {R"({"type":"Polygon","coordinates":[[[102,198],[106,198],[106,195],[102,195],)"
                  R"([102,198]],[[103,197],[105,197],[105,196],[103,196],[103,197]]]})"},
                 square_spans},
        ClipCase{"MultiPolygon",
                 {R"({"type":"MultiPolygon","coordinates":[[[[102,198],[106,198],[106,195],)"
                  R"([102,195],[102,198]]],[[[100,191],[101.5,191],[101.5,190],[100,190],)"
                  R"([100,191]]]]})"},
                 square_and_corner},
        ClipCase{"TwoClipOperations",
                 {square, R"({"type":"Polygon","coordinates":[[[100,191],[101.5,191],[101.5,190],)"
                          R"([100,190],[100,191]]]})"},
                 square_and_corner},
        // No polygon: every pixel is masked out.
        ClipCase{"Point", {R"({"type":"Point","coordinates":[103,197]})"}, {}}),
    [](const testing::TestParamInfo<ClipCase>& c) { return std::string(c.param.name); });

// A zero pixel size makes the geotransform singular, so no clip can be mapped into pixels; only
// the start of the message is checked.
TEST(CompilePlan, ClipErrors) {
    EXPECT_EQ(error_of({algebra("B1"), clip("not json")}, source_grid()),
              "Invalid GeoJSON for clip operation.");

    RasterInfo degenerate = source_grid();
    degenerate.geotransform = {100.0, 0.0, 0.0, 200.0, 0.0, 0.0};
    EXPECT_EQ(error_of({algebra("B1"), clip(square)}, degenerate)
                  .rfind("Cannot invert the clip grid's geotransform", 0),
              0u);
}

// `count` disjoint one-column squares on row 3 of a wide grid.
std::string squares_on_one_row(int count) {
    std::string members;
    for (int i = 0; i < count; ++i) {
        const std::string x0 = std::to_string(100 + 2 * i);
        const std::string x1 = x0 + ".5";
        members += (i ? "," : "") + ("[[[" + x0 + ",197],[" + x1 + ",197],[" + x1 + ",196.5],[") +
                   (x0 + ",196.5],[" + x0 + ",197]]]");
    }
    return R"({"type":"MultiPolygon","coordinates":[)" + members + "]}";
}

// The last of 1024 squares falls in column 2046, inside the 2100-wide grid, so the row fills to
// max_spans_per_row. A 1025th square on the same row makes compile_plan fail with a message naming
// row 3.
TEST(CompilePlan, RowBeyondTheSpanLimitIsAnError) {
    RasterInfo wide = source_grid();
    wide.width = 2100;
    const ExecutionPlan full = compile_plan({algebra("B1"), clip(squares_on_one_row(1024))}, wide);
    EXPECT_EQ(full.clip_spans.at(3).count, max_spans_per_row);

    const std::string message = error_of({algebra("B1"), clip(squares_on_one_row(1025))}, wide);
    EXPECT_NE(message.find("row 3"), std::string::npos) << message;
}

} // namespace
} // namespace tarnvale
