#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/chain_op.h"
#include "chain/plan_records.h"
#include "chain/raster_info.h"
#include "zonal/zone_result.h"

class GDALRasterBand;

namespace tarnvale {

// Receives one finished strip: (width, rows, data, y_offset). `data` is valid only during the
// call; a sink that keeps pixels copies them.
using ChunkSink = std::function<void(int32_t, int32_t, const float*, int32_t)>;

// Clip mask: absolute output row -> that row's spans. A row without an entry has no span.
using ClipSpans = std::unordered_map<int32_t, GpuSpanRow>;

// What one execution runs. Built by compile_plan (or by the temporal engine for its own run),
// owned by the call that runs it, read concurrently by the workers.
struct ExecutionPlan {
    ExecutionPlan() = default;
    ExecutionPlan(const ExecutionPlan&) = delete;
    ExecutionPlan& operator=(const ExecutionPlan&) = delete;
    ExecutionPlan(ExecutionPlan&&) = default;
    ExecutionPlan& operator=(ExecutionPlan&&) = default;

    std::vector<Instruction> program;
    std::vector<int32_t> bands; // zero-based source band indices, in order of first use
    bool has_clip = false;
    ClipSpans clip_spans;
    GDALRasterBand* output_band = nullptr; // not owned
    // The grid the sinks were sized for; the grid an engine executes on must match it.
    std::optional<RasterInfo> sink_grid;
    ChunkSink result_sink;
    ChunkSink queue_sink;
    bool has_reproject = false;
    ReprojectParams reproject;
    RasterInfo target_grid;
    bool has_focal = false;
    FocalParams focal;
    int32_t output_band_count = 1;
    bool has_terrain = false;
    TerrainParams terrain;
    bool has_texture = false;
    TextureParams texture;
    bool has_zonal = false;
    ZonalParams zonal;
    std::vector<ZoneResult> zone_results;
    TemporalParams temporal;
    int32_t scene_count = 0;
    std::vector<std::string> scene_files;
};

} // namespace tarnvale
