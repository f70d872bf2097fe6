/*
 * Computes per-zone statistics of one raster band over the zones of a GeoJSON text. reduce_zones
 * counts the zones, makes the shared zonal state fit, zeroes the accumulators, and runs the raster
 * strip by strip: each strip's values are read and its zone ids burned on the host into one of two
 * buffer sets, while the device reduces the other. After the last strip, the per-zone counts,
 * sums, sums of squares, minima and maxima are copied back and turned into ZoneResult values on
 * the plan.
 */
#include "zonal/zonal_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_progress.h>
#include <gdal_priv.h>

#include "engine/budgets.h"
#include "kernels/gpu_runtime.h"
#include "kernels/zonal.h"
#include "zonal/burn_zones.h"
#include "zonal/zonal_state.h"
#include "zonal/zone_polygons.h"

namespace tarnvale {
namespace {

// Zone ids are unsigned 16-bit, 0 being outside every zone.
constexpr int64_t max_zones = 65535;

struct Execution {
    const std::string& path;
    const std::string& geojson;
    const RasterInfo& source;
    GDALRasterBand& band;
    int32_t strip_rows;
    int32_t strip_count;
    int32_t zones;
    bool verbose;
};

// Clamps the requested band into range: 0 becomes 1, and 9 on a three-band raster becomes 3.
int32_t zonal_band(int32_t requested, const RasterInfo& source) {
    return std::clamp(requested, 1, std::max(source.band_count, 1));
}

void report(const Execution& e, double fraction) {
    if (e.verbose) GDALTermProgress(fraction, "", nullptr);
}

int32_t strip_height(const Execution& e, int32_t strip) {
    // The last strip may be shorter: height 1000 with 300-row strips leaves strip 3 with 100 rows.
    return std::min(e.strip_rows, e.source.height - strip * e.strip_rows);
}

// The values and zone ids of one strip, into the host side of a buffer set.
void stage_strip(const Execution& e, const ZonalBufferSet& set, int32_t strip) {
    const int32_t y0 = strip * e.strip_rows;
    const int32_t rows = strip_height(e, strip);
    const int32_t w = e.source.width;
    CPLErrorReset(); // a failure's message must be this read's, not an earlier one's
    if (e.band.RasterIO(GF_Read, 0, y0, w, rows, set.values_host, w, rows, GDT_Float32, 0, 0,
                        nullptr) != CE_None) {
        // The buffer would keep the previous strip's values, which would be counted again.
        throw std::runtime_error("Read failed: " + e.path + " rows " + std::to_string(y0) + " to " +
                                 std::to_string(y0 + rows - 1) + ": " + CPLGetLastErrorMsg());
    }
    // The zone ids are burned for these rows only, so they line up with the values just read.
    burn_zones(e.geojson, e.source, y0, rows, set.zone_ids_host);
}

void reduce_strip(const Execution& e, const ZonalBufferSet& set, int32_t strip) {
    const GpuWorkerContext& c = zonal_state.context;
    const unsigned long pixels = static_cast<unsigned long>(strip_height(e, strip)) *
                                 static_cast<unsigned long>(e.source.width);
    // pixels covers only this strip's rows, so a shorter last strip never counts stale values.
    launch_zonal_reduction(set.values_dev, set.zone_ids_dev, pixels, c.zone_counts_dev,
                           c.zone_sums_dev, c.zone_sumsq_dev, c.zone_mins_dev, c.zone_maxs_dev,
                           e.zones, set.stream);
}

// Strip i + 1 is read and burned on the host while the device reduces strip i. A set is
// written again only after its stream was synchronised, so the device never reads a buffer
// that is being overwritten.
void run_strips(const Execution& e) {
    // Strip 0 is staged before the loop so each iteration finds its strip ready.
    stage_strip(e, zonal_buffer_set(zonal_state, 0), 0);
    for (int32_t strip = 0; strip < e.strip_count; ++strip) {
        // Set strip % 2 holds strip's data: staged before the loop for strip 0, and in the
        // previous iteration for later strips.
        const ZonalBufferSet current = zonal_buffer_set(zonal_state, strip % 2);
        reduce_strip(e, current, strip);
        if (strip + 1 < e.strip_count) {
            // The other set is free: its reduction was synchronised in the previous iteration.
            stage_strip(e, zonal_buffer_set(zonal_state, (strip + 1) % 2), strip + 1);
        }
        // After this wait the current set can be staged again, two strips later.
        gpu_stream_synchronize(current.stream);
        report(e, double(strip + 1) / double(e.strip_count));
    }
}

template <class T>
std::vector<T> download(const T* device, std::size_t count) {
    std::vector<T> host(count);
    gpu_memcpy(host.data(), device, count * sizeof(T), GpuCopyKind::device_to_host);
    return host;
}

// Results in double from the float totals; the population deviation.
std::vector<ZoneResult> read_zone_results(int32_t zones) {
    const GpuWorkerContext& c = zonal_state.context;
    // Slot 0 collects unzoned pixels, so zones + 1 slots are copied and slot 0 is skipped below.
    const std::size_t slots = std::size_t(zones) + 1;
    const std::vector<int32_t> counts = download(c.zone_counts_dev, slots);
    const std::vector<float> sums = download(c.zone_sums_dev, slots);
    const std::vector<float> sums_sq = download(c.zone_sumsq_dev, slots);
    const std::vector<float> mins = download(c.zone_mins_dev, slots);
    const std::vector<float> maxs = download(c.zone_maxs_dev, slots);
    std::vector<ZoneResult> results;
    results.reserve(std::size_t(zones));
    for (int32_t z = 1; z <= zones; ++z) {
        ZoneResult r;
        r.zone_id = z;
        r.count = counts[std::size_t(z)];
        r.sum = sums[std::size_t(z)];
        r.min = mins[std::size_t(z)];
        r.max = maxs[std::size_t(z)];
        // A zone with no pixels keeps ZoneResult's default mean and deviation.
        if (r.count > 0) {
            r.mean = r.sum / double(r.count);
            // The population variance as mean of squares minus squared mean; values 2 and 4 give
            // 10 - 9 = 1.
            const double variance =
                double(sums_sq[std::size_t(z)]) / double(r.count) - r.mean * r.mean;
            // Rounding can push the variance slightly below zero, which is reported as 0.
            r.std_dev = variance > 0.0 ? std::sqrt(variance) : 0.0;
        }
        results.push_back(r);
    }
    return results;
}

int64_t zone_count_of(const std::string& geojson) {
    const GeometryPtr geometry = parse_zone_geojson(geojson);
    // Text that does not parse counts as zero zones.
    return geometry ? count_zones(*geometry) : 0;
}

} // namespace

int32_t zonal_strip_rows(const RasterInfo& source, uint64_t budget) {
    const int64_t h = source.height;
    const int64_t b = std::max<int32_t>(source.block_height, 1);
    // 24 bytes per pixel are charged against the budget: a budget of 24000000 and width 1000 give
    // 1000 rows.
    const int64_t per_budget =
        static_cast<int64_t>(budget / (24 * uint64_t(std::max(source.width, 1))));
    const int64_t limit = std::min(per_budget, h);
    // Whole blocks once the limit covers two: 1000 rows with 256-row blocks become 768; otherwise
    // one block, at most the height.
    const int64_t rows = 2 * b <= limit ? limit / b * b : b;
    return static_cast<int32_t>(std::min(rows, h));
}

void run_engine_zonal(const Chain& chain, ExecutionPlan& plan, bool verbose) {
    // The exception of a failed read carries GDAL's message; printed too, it would repeat it.
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    GDALAllRegister();
    init_host_budget();
    const RasterInfo source = load_raster_info(chain.path());
    // Drivers and the host budget are set before the strip height is derived from that budget.
    reduce_zones(chain.path(), source, zonal_strip_rows(source, host_budget()), plan, verbose);
}

void reduce_zones(const std::string& path, const RasterInfo& source, int32_t strip_rows,
                  ExecutionPlan& plan, bool verbose) {
    const int32_t band_number = zonal_band(plan.zonal.band, source);
    const int64_t zones = zone_count_of(plan.zonal.geojson);
    // With no zones, nothing runs and plan.zone_results is left as it was.
    if (zones == 0) return;
    if (zones > max_zones) {
        throw std::runtime_error("zonal_stats: " + std::to_string(zones) +
                                 " zones, more than the 65535 that zone ids can tell apart");
    }
    prepare_zonal_state(zonal_state, int32_t(zones), strip_rows, source.width);
    // The state is reused between calls, so totals from an earlier run are cleared before any
    // strip is reduced.
    reset_zone_accumulators(zonal_state);

    GDALDatasetUniquePtr dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    // The dataset is opened here because the shared description holds no handle, and the band must
    // exist.
    GDALRasterBand* band = dataset ? dataset->GetRasterBand(band_number) : nullptr;
    if (band == nullptr) {
        throw std::runtime_error("run_engine_zonal: cannot open " + path);
    }
    const Execution e{path,           plan.zonal.geojson,
                      source,         *band,
                      strip_rows,     (source.height + strip_rows - 1) / strip_rows,
                      int32_t(zones), verbose};
    report(e, 0.0);
    run_strips(e);
    // Read only after run_strips, whose last iteration has synchronised the last strip's stream.
    plan.zone_results = read_zone_results(e.zones);
    report(e, 1.0);
}

} // namespace tarnvale
