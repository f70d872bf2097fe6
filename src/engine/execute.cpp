#include <memory>
#include <stdexcept>

#include <cpl_error.h>
#include <gdal_priv.h>

#include "chain/chain.h"
#include "chain/plan_compiler.h"
#include "engine/chunk_queue.h"
#include "engine/execution_grid.h"
#include "engine/neighbourhood_engine.h"
#include "engine/pixelwise_engine.h"
#include "engine/raster_result.h"

namespace tarnvale {

void Chain::execute(GDALRasterBand* band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                    bool verbose) const {
    // GDAL's own messages of a failing execution are carried by its exception; printed as
    // well, they would only repeat it on standard error.
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    const RasterInfo source = load_raster_info(path_);
    ExecutionPlan plan = compile_plan(ops_, source);
    plan.output_band = band;
    const RasterInfo& executed = plan.has_reproject ? plan.target_grid : source;
    plan.sink_grid = result != nullptr ? result->info : executed;
    if (band != nullptr &&
        (band->GetXSize() != executed.width || band->GetYSize() != executed.height)) {
        RasterInfo sized_for = executed;
        sized_for.width = band->GetXSize();
        sized_for.height = band->GetYSize();
        throw_source_changed(path_, executed, sized_for);
    }
    check_execution_grid(plan, path_, executed);
    if (result != nullptr) {
        plan.result_sink = [result](int32_t width, int32_t rows, const float* data,
                                    int32_t y_offset) {
            write_strip_to_result(*result, width, rows, data, y_offset);
        };
    }
    if (queue) {
        plan.queue_sink = [queue](int32_t width, int32_t rows, const float* data,
                                  int32_t y_offset) {
            push_strip_to_queue(*queue, width, rows, data, y_offset);
        };
    }

    const bool neighbourhood = plan.has_focal || plan.has_terrain || plan.has_texture;
    if (neighbourhood && plan.has_reproject) {
        // The neighbourhood engine computes on the source grid while the outputs are sized by
        // the reprojected grid; running it would write outside the result.
        throw std::runtime_error(
            "A reprojection cannot be combined with focal(), terrain() or texture() in one chain.");
    }
    if (neighbourhood) {
        run_engine_neighbourhood(path_, plan, verbose);
        return;
    }
    run_engine_pixelwise(path_, plan, verbose);
}

} // namespace tarnvale
