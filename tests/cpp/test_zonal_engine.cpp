/*
 * Checks zonal statistics end to end. burn_zones turns GeoJSON polygons into uint16 zone ids for a
 * strip of grid rows, and zonal_strip_rows picks a strip height from a byte budget.
 * prepare_zonal_state keeps or rebuilds its buffers by key, and reduce_zones reads a test raster
 * strip by strip into the plan's per-zone results. Zones are numbered from 1 in the order their
 * polygons appear, and 0 means no zone. The engine tests compile a one-operation zonal chain and
 * expect the same results from every strip height.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "chain/chain.h"
#include "chain/plan_compiler.h"
#include "test_rasters.h"
#include "zonal/burn_zones.h"
#include "zonal/zonal_engine.h"
#include "zonal/zonal_state.h"

namespace tarnvale::test {
namespace {

// Pixel space equals georeferenced space, so coordinates read as (column, row).
RasterInfo grid_of(int32_t width, int32_t height) {
    RasterInfo grid;
    grid.width = width;
    grid.height = height;
    grid.geotransform = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    return grid;
}

// Builds a closed ring of five points and wraps it in one more bracket, so the result is a
// polygon's list of rings.
std::string box(int x0, int y0, int x1, int y1) {
    const auto p = [](int x, int y) {
        return "[" + std::to_string(x) + "," + std::to_string(y) + "]";
    };
    return "[[" + p(x0, y0) + "," + p(x1, y0) + "," + p(x1, y1) + "," + p(x0, y1) + "," +
           p(x0, y0) + "]]";
}

std::string polygon(const std::string& rings) {
    return R"({"type":"Polygon","coordinates":)" + rings + "}";
}

// Each member is already a list of rings, so the members join straight into MultiPolygon
// coordinates.
std::string multi_polygon(const std::vector<std::string>& members) {
    std::string text = R"({"type":"MultiPolygon","coordinates":[)";
    for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
    return text + "]}";
}

// Ids of a 6 x 4 grid after burning, as one string of digits per row.
std::vector<std::string> burned(const std::string& geojson, int32_t first_row = 0,
                                int32_t rows = 4) {
    const RasterInfo grid = grid_of(6, 4);
    // Each id prints as one digit, so only ids 0 to 9 read back as themselves.
    std::vector<uint16_t> ids(std::size_t(6 * rows), 7); // burn_zones clears it first
    burn_zones(geojson, grid, first_row, rows, ids.data());
    std::vector<std::string> text;
    for (int32_t y = 0; y < rows; ++y) {
        std::string row;
        for (int32_t x = 0; x < 6; ++x) row += char('0' + ids[std::size_t(y * 6 + x)]);
        text.push_back(row);
    }
    return text;
}

struct BurnCase {
    const char* name;
    std::string geojson;
    std::vector<std::string> ids;
};

// Lets gtest name each case by its name rather than printing its bytes.
void PrintTo(const BurnCase& c, std::ostream* os) {
    *os << c.name;
}

class BurnZones : public testing::TestWithParam<BurnCase> {};

// Inside a GeometryCollection only Polygon members take ids: the Point and the MultiPolygon get
// none, so the two boxes become zones 1 and 2. Where zones overlap, the later zone overwrites the
// earlier one, and a hole stays in its polygon's zone.
TEST_P(BurnZones, IdsByGeometryType) {
    EXPECT_EQ(burned(GetParam().geojson), GetParam().ids);
}

// A box from column x0 to x1 covers columns x0 .. x1 inclusive and rows y0 .. y1 - 1: the
// scanline lies on a row's top edge and crossings are truncated to inclusive columns.
INSTANTIATE_TEST_SUITE_P(
    Table, BurnZones,
    testing::Values(
        BurnCase{"polygon_is_zone_1",
                 polygon(box(1, 1, 3, 3)),
                 {"000000", "011100", "011100", "000000"}},
        BurnCase{"multipolygon_members_in_order",
                 multi_polygon({box(0, 0, 1, 1), box(4, 0, 5, 1), box(2, 2, 3, 4)}),
                 {"110022", "000000", "003300", "003300"}},
        BurnCase{
            "collection_numbers_polygons_only",
            R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[0,0]},)"
            R"({"type":"MultiPolygon","coordinates":[)" +
                box(0, 0, 5, 4) + "]}," + polygon(box(3, 1, 4, 2)) + "," +
                polygon(box(0, 3, 1, 4)) + "]}",
            {"000000", "000110", "000000", "220000"}},
        BurnCase{"overlap_goes_to_the_later_zone",
                 multi_polygon({box(0, 0, 3, 3), box(2, 1, 5, 2)}),
                 {"111100", "112222", "111100", "000000"}},
        BurnCase{"hole_belongs_to_its_zone",
                 polygon("[" + box(0, 0, 5, 4).substr(1, box(0, 0, 5, 4).size() - 2) + "," +
                         box(2, 1, 3, 2).substr(1, box(2, 1, 3, 2).size() - 2) + "]"),
                 {"111111", "111111", "111111", "111111"}},
        BurnCase{"point_has_no_zone",
                 R"({"type":"Point","coordinates":[1,1]})",
                 {"000000", "000000", "000000", "000000"}}),
    [](const testing::TestParamInfo<BurnCase>& param) { return std::string(param.param.name); });

TEST(BurnZones, StripRowsAreGridRowsAndTextMustParse) {
    // The strip covers grid rows 2 and 3, and the box reaches row 2 only.
    EXPECT_EQ(burned(polygon(box(1, 1, 3, 3)), 2, 2),
              (std::vector<std::string>{"011100", "000000"}));
    EXPECT_EQ(error_of([] { burned("not json"); }), "zonal_stats: invalid GeoJSON");
    RasterInfo flat = grid_of(6, 4);
    flat.geotransform = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    std::vector<uint16_t> ids(24);
    EXPECT_EQ(error_of([&] { burn_zones(polygon(box(1, 1, 3, 3)), flat, 0, 4, ids.data()); }),
              "zonal_stats: the raster's geotransform cannot be inverted");
}

struct StripRowsCase {
    int32_t width, height, block_height;
    uint64_t budget;
    int32_t rows;
};

// Each budget is 24 x width x n bytes for n rows. The expected answer is n rounded down to whole
// 16-row blocks, capped by the raster height, and never below one block or the height. So 100 rows
// give 96, 31 give 16, 5000 capped at 1000 give 992, and a budget of 0 still gives 16.
TEST(ZonalStripRows, LargestBlockMultipleWithinBudget) {
    const std::vector<StripRowsCase> cases = {
        {100, 1000, 16, 24ull * 100 * 100, 96},   // 100 rows fit: six blocks
        {100, 1000, 16, 24ull * 100 * 31, 16},    // less than two blocks fit: one block
        {100, 1000, 16, 24ull * 100 * 5000, 992}, // the height limits before the budget
        {100, 10, 16, 24ull * 100 * 5000, 10},    // shorter than one block
        {100, 1000, 16, 0, 16},
    };
    for (const StripRowsCase& c : cases) {
        RasterInfo source;
        source.width = c.width;
        source.height = c.height;
        source.block_height = c.block_height;
        EXPECT_EQ(zonal_strip_rows(source, c.budget), c.rows)
            << c.width << " x " << c.height << " budget " << c.budget;
    }
}

TEST(ZonalState, KeptForTheSameKeyAndRebuiltForAnother) {
    prepare_zonal_state(zonal_state, 3, 4, 5);
    const float* values = zonal_state.context.in_host;
    const uint16_t* ids = zonal_state.alt_zone_ids_host;
    // With the same zone count, rows and width, the host buffers stay where they were.
    prepare_zonal_state(zonal_state, 3, 4, 5);
    EXPECT_EQ(zonal_state.context.in_host, values);
    EXPECT_EQ(zonal_state.alt_zone_ids_host, ids);
    // Each tuple changes one of zones, rows or width from the one before, and each change must
    // rebuild the state and record the new key.
    for (const auto& [zones, rows, width] : {std::tuple{4, 4, 5}, {4, 2, 5}, {4, 2, 7}}) {
        prepare_zonal_state(zonal_state, zones, rows, width);
        EXPECT_TRUE(zonal_state.ready);
        EXPECT_EQ(zonal_state.context.zone_count, zones);
        EXPECT_EQ(std::tuple(zonal_state.key_zones, zonal_state.key_rows, zonal_state.key_width),
                  std::tuple(zones, rows, width));
        // Both buffer sets hold a whole strip; the last id of each is writable.
        for (const int parity : {0, 1}) {
            // Both parities are checked. Writing the last id and value of each set shows that
            // every set spans rows x width.
            const ZonalBufferSet set = zonal_buffer_set(zonal_state, parity);
            set.zone_ids_host[rows * width - 1] = 1;
            set.values_host[rows * width - 1] = 1.0f;
            EXPECT_NE(set.stream, nullptr);
        }
    }
}

class ZonalEngine : public testing::Test {
protected:
    // The raster is 20 x 13 pixels with two bands and one-row blocks, in pixel space so the boxes
    // read as columns and rows.
    static std::string raster() {
        TestRasterSpec spec;
        spec.width = 20;
        spec.height = 13;
        spec.bands = 2;
        spec.options = {"BLOCKYSIZE=1"};
        const double pixel_space[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
        std::copy(pixel_space, pixel_space + 6, spec.geotransform);
        return write_test_raster("zonal_engine.tif", spec);
    }

    static std::vector<ZoneResult> reduce(const std::string& geojson, int32_t band,
                                          int32_t strip_rows) {
        const std::string path = raster();
        const RasterInfo source = load_raster_info(path);
        ChainOp op;
        op.kind = ChainOpKind::zonal;
        op.zonal.geojson = geojson;
        op.zonal.band = band;
        ExecutionPlan plan = compile_plan({op}, source);
        // Runs the plan from one zonal op over the given band with strip_rows rows per strip.
        // zone_results then holds one entry per zone.
        reduce_zones(path, source, strip_rows, plan, false);
        return plan.zone_results;
    }
};

// Band 2 holds 2000 + row * 20 + column. Zone 1 covers columns 2 .. 5 of rows 1 .. 11, zone
// 2 lies outside the raster, zone 3 covers row 12's columns 0 .. 19.
TEST_F(ZonalEngine, EveryRowCountedOnceWhateverTheStripHeight) {
    // Zone 1 is 4 x 11 = 44 pixels, with its min 2022 at (2, 1), its max 2225 at (5, 11) and its
    // mean at row 6, column 3.5. Zone 3 is clipped to 20 columns of row 12, so its sum is 20 x
    // 2240 plus 0 + ... + 19 = 190.
    const std::string zones =
        multi_polygon({box(2, 1, 5, 12), box(40, 0, 45, 5), box(-3, 12, 30, 13)});
    // Strips of 1 row, of 5 rows (5 + 5 + 3) and of all 13 rows.
    for (const int32_t rows : {1, 5, 13}) {
        const std::vector<ZoneResult> r = reduce(zones, 2, rows);
        ASSERT_EQ(r.size(), 3u) << rows << " rows";
        EXPECT_EQ(r[0].count, 44);
        EXPECT_EQ(r[0].min, 2000 + 20 + 2);
        EXPECT_EQ(r[0].max, 2000 + 11 * 20 + 5);
        EXPECT_DOUBLE_EQ(r[0].mean, 2000 + 6 * 20 + 3.5);
        EXPECT_EQ(r[1].count, 0);
        // An empty zone keeps its min at the largest float and its max at that value's negative,
        // with sum and mean 0.
        EXPECT_EQ(r[1].min, 3.4028234663852886e38);
        EXPECT_EQ(r[1].max, -3.4028234663852886e38);
        EXPECT_EQ(r[1].sum, 0.0);
        EXPECT_EQ(r[1].mean, 0.0);
        EXPECT_EQ(r[2].count, 20);
        EXPECT_EQ(r[2].sum, 20 * (2000 + 240) + 190);
        // The population deviation of 0 .. 19, from float sums of squares near 1e8: their
        // rounding leaves about two digits.
        EXPECT_NEAR(r[2].std_dev, 5.766281297335398, 0.1);
    }
}

TEST_F(ZonalEngine, TooManyZonesAreRefusedWithTheirCount) {
    // Zone ids are uint16 and 0 means no zone, so 65535 zones is the most allowed and 65536 must
    // be refused.
    std::vector<std::string> members(65536, box(0, 0, 1, 1));
    EXPECT_EQ(error_of([&] { reduce(multi_polygon(members), 1, 13); }),
              "zonal_stats: 65536 zones, more than the 65535 that zone ids can tell apart");
}

} // namespace
} // namespace tarnvale::test
