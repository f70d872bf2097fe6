// Chain::zonal_stats: statistics of the source band per polygon, computed at once.

#include "chain/chain.h"
#include "chain/plan_compiler.h"
#include "zonal/zonal_engine.h"

namespace tarnvale {

// `stats` has no effect: every record carries all its values. The whole chain is compiled,
// so its other operations raise their errors, but only the source band is reduced.
std::vector<ZoneResult> Chain::zonal_stats(const std::string& geojson,
                                           const std::vector<std::string>& stats, int32_t band,
                                           bool verbose) const {
    (void)stats;
    ChainOp op;
    op.kind = ChainOpKind::zonal;
    op.zonal.geojson = geojson;
    op.zonal.band = band;
    const std::shared_ptr<Chain> copy = with_op(std::move(op));
    const RasterInfo source = load_raster_info(path_);
    ExecutionPlan plan = compile_plan(copy->ops(), source);
    run_engine_zonal(*copy, plan, verbose);
    return std::move(plan.zone_results);
}

} // namespace tarnvale
