/*
 * Chain::execute compiles the chain's operations against a fresh description of the source into a
 * plan and attaches whichever of the output band, in-memory result and stream queue were given as
 * the plan's sinks. It then hands the plan to one engine: the neighbourhood engine when a focal,
 * terrain or texture operation is present, and the pixelwise engine otherwise.
 */
#include <memory>
#include <stdexcept>

#include "chain/chain.h"
#include "chain/plan_compiler.h"
#include "engine/chunk_queue.h"
#include "engine/neighbourhood_engine.h"
#include "engine/pixelwise_engine.h"
#include "engine/raster_result.h"

namespace tarnvale {

void Chain::execute(GDALRasterBand* band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                    bool verbose) const {
    const RasterInfo source = load_raster_info(path_);
    ExecutionPlan plan = compile_plan(ops_, source);
    plan.output_band = band;
    if (result != nullptr) {
        plan.result_sink = [result](int32_t width, int32_t rows, const float* data,
                                    int32_t y_offset) {
            write_strip_to_result(*result, width, rows, data, y_offset);
        };
    }
    if (queue) {
        // The lambda holds its own copy of the shared pointer, so the queue lives at least as long
        // as the plan's sink.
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
