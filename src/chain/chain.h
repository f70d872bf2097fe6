#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_op.h"
#include "chain/raster_info.h"
#include "zonal/zone_result.h"

class GDALRasterBand;

namespace tarnvale {

struct RasterResult;
struct ChunkQueue;

// A lazy, immutable chain of operations over one source raster. Operation methods return a
// new chain with one more op; the receiver never changes, so chains may be shared freely.
class Chain {
public:
    explicit Chain(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    const std::vector<ChainOp>& ops() const { return ops_; }

    std::shared_ptr<Chain> algebra(const std::string& expression) const;
    std::shared_ptr<Chain> clip(const std::string& geojson) const;
    std::shared_ptr<Chain> reproject(const std::string& target_crs, double res_x, double res_y,
                                     const std::string& resampling, double nodata, double te_xmin,
                                     double te_ymin, double te_xmax, double te_ymax) const;
    std::shared_ptr<Chain> focal(const std::string& stat, int32_t radius, const std::string& shape,
                                 bool clamp_border) const;
    std::shared_ptr<Chain> terrain(const std::vector<std::string>& metrics, const std::string& unit,
                                   double sun_azimuth, double sun_altitude,
                                   const std::string& method) const;
    std::shared_ptr<Chain> texture(const std::vector<std::string>& features, int32_t window,
                                   int32_t levels, const std::string& direction_mode,
                                   bool log_scale, float val_min, float val_max) const;

    // Statistics of one source band (1-based, clamped to the bands) per polygon of `geojson`,
    // in zone-id order; computed at once. `stats` is accepted and has no effect.
    std::vector<ZoneResult> zonal_stats(const std::string& geojson,
                                        const std::vector<std::string>& stats, int32_t band,
                                        bool verbose) const;

    // Runs the chain, handing every finished strip to the sinks that are set.
    void execute(GDALRasterBand* band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                 bool verbose) const;

    std::shared_ptr<RasterResult> to_memory(bool verbose) const;
    void save_local(const std::string& path, bool verbose) const;
    void write_s3(const std::string& path, bool verbose) const;

    // Starts a producer thread that streams the result strip by strip into a queue of at
    // least one chunk and returns the consumer's handle at once. Releasing the last copy of
    // the handle abandons the stream.
    std::shared_ptr<ChunkQueue> iter_begin(int32_t buf_chunks) const;

private:
    std::shared_ptr<Chain> with_op(ChainOp op) const;

    std::string path_;
    std::vector<ChainOp> ops_;
};

// Several co-registered scenes reduced per pixel over time.
class StackChain {
public:
    StackChain(std::vector<std::string> files, std::vector<RasterInfo> scenes)
        : files_(std::move(files)), scenes_(std::move(scenes)) {}

    const std::vector<std::string>& files() const { return files_; }
    const std::vector<RasterInfo>& scenes() const { return scenes_; }
    const std::vector<ChainOp>& ops() const { return ops_; }

    std::shared_ptr<StackChain> algebra(const std::string& expression) const;
    std::shared_ptr<StackChain> reproject(const std::string& target_crs, double res_x, double res_y,
                                          const std::string& resampling, double nodata) const;

    // Reduces the scenes pixel by pixel at once and returns a chain over the result, kept in
    // an in-memory GeoTIFF for the life of the process. `baseline` has no effect.
    std::shared_ptr<Chain> temporal(const std::string& op, int32_t t0, int32_t t1,
                                    const std::string& baseline,
                                    const std::vector<float>& time_values) const;

private:
    std::shared_ptr<StackChain> with_op(ChainOp op) const;

    std::vector<std::string> files_;
    std::vector<RasterInfo> scenes_;
    std::vector<ChainOp> ops_;
};

} // namespace tarnvale
