/*
 * Runs a temporal operation over an opened stack and returns its result as a new chain.
 * StackChain::temporal turns the op name into a TemporalOp, fills and checks the temporal
 * parameters, and builds an ExecutionPlan whose sink copies each finished strip into a
 * RasterResult sized from scene 0. Once the engine has run on the calling thread, the result is
 * written as a single-band float GeoTIFF under a fresh /vsimem path, and that in-memory file
 * becomes the returned chain.
 */
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include "chain/chain.h"
#include "chain/gdal_handles.h"
#include "engine/budgets.h"
#include "engine/raster_result.h"
#include "stacks/temporal_engine.h"

namespace tarnvale {
namespace {

// Built once on first use; an op name is looked up by its exact spelling, so "Mean" is not found.
const std::unordered_map<std::string, TemporalOp>& temporal_op_codes() {
    static const std::unordered_map<std::string, TemporalOp> codes = {
        {"diff", TemporalOp::diff},
        {"ratio", TemporalOp::ratio},
        {"anomaly_mean", TemporalOp::anomaly_mean},
        {"anomaly_baseline", TemporalOp::anomaly_baseline},
        {"trend", TemporalOp::trend},
        {"mean", TemporalOp::mean},
        {"std", TemporalOp::std},
        {"min", TemporalOp::min},
        {"max", TemporalOp::max},
    };
    return codes;
}

std::string next_temporal_path() {
    static std::atomic<uint64_t> counter{0};
    // fetch_add returns the old value, so the first path ends in _1.tif; the atomic keeps paths
    // distinct even across threads.
    return "/vsimem/tarnvale_temporal_" + std::to_string(counter.fetch_add(1) + 1) + ".tif";
}

// The file is removed again when writing it fails, so a failed call leaves nothing behind.
void write_temporal_file(const std::string& path, const RasterResult& result) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDatasetUniquePtr dataset(
        driver == nullptr
            ? nullptr
            : driver->Create(path.c_str(), result.width, result.height, 1, GDT_Float32, nullptr));
    if (!dataset) throw std::runtime_error("Cannot create output: " + path);
    try {
        dataset->SetProjection(result.proj.c_str());
        // A copy is passed because GDAL takes the geotransform through a non-const pointer.
        std::array<double, 6> geotransform = result.geotransform;
        dataset->SetGeoTransform(geotransform.data());
        CPLErrorReset();
        // RasterIO takes a non-const buffer even when writing, hence the const_cast on the
        // result's data.
        const CPLErr written = dataset->GetRasterBand(1)->RasterIO(
            GF_Write, 0, 0, result.width, result.height, const_cast<float*>(result.data.data()),
            result.width, result.height, GDT_Float32, 0, 0, nullptr);
        if (written != CE_None) {
            throw std::runtime_error("Write failed: " + path + ": " + CPLGetLastErrorMsg());
        }
        close_output(std::move(dataset), path);
    } catch (...) {
        // The handle is closed before the unlink so the file is not removed while still open;
        // after close_output has taken the dataset, the reset does nothing.
        dataset.reset();
        VSIUnlink(path.c_str());
        throw;
    }
}

} // namespace

std::shared_ptr<Chain> StackChain::temporal(const std::string& op, int32_t t0, int32_t t1,
                                            const std::string& /*baseline*/,
                                            const std::vector<float>& time_values) const {
    const auto& codes = temporal_op_codes();
    const auto found = codes.find(op);
    if (found == codes.end()) {
        throw std::runtime_error("StackChain::temporal: unknown op '" + op + "'");
    }
    const int32_t n = static_cast<int32_t>(files_.size());
    TemporalParams params;
    params.op = static_cast<int32_t>(found->second);
    params.t0 = t0;
    // A negative t1 means the last scene, so t1 = -1 on a stack of 5 becomes 4.
    params.t1 = t1 < 0 ? n - 1 : t1;
    params.time_values = time_values;
    check_temporal_params(params, n);
    // Trend needs a time axis and denominator; the parameters are checked first, so given time
    // values already number one per scene.
    if (found->second == TemporalOp::trend) {
        params.time_values = trend_time_axis(time_values, n);
        params.trend_denominator = trend_denominator(params.time_values, n);
    }

    const RasterInfo& scene0 = scenes_.at(0);
    RasterResult result = make_raster_result(scene0);
    ExecutionPlan plan;
    plan.temporal = std::move(params);
    plan.scene_count = n;
    plan.scene_files = files_;
    plan.target_grid = scene0; // the engine checks the first file still has this size
    // The sink holds result by reference, which is sound only because run_engine_temporal finishes
    // before this function returns.
    plan.result_sink = [&result](int32_t width, int32_t rows, const float* data, int32_t y_offset) {
        write_strip_to_result(result, width, rows, data, y_offset);
    };
    // Drivers must be registered and the host budget set before the engine opens scenes and sizes
    // its chunks.
    GDALAllRegister();
    init_host_budget();
    run_engine_temporal(plan);

    const std::string path = next_temporal_path();
    write_temporal_file(path, result);
    // The returned chain reads band 1 of the in-memory file just written.
    return Chain(path).algebra("B1");
}

} // namespace tarnvale
