/*
 * Guards the engines against a source whose grid no longer matches the one the plan's sinks were
 * sized for, throwing a message that describes both grids.
 */
#include "engine/execution_grid.h"

#include <stdexcept>

namespace tarnvale {
namespace {

std::string describe(const RasterInfo& grid) {
    // For example "512 x 256 pixels, 3 bands", with "band" singular only for a count of one.
    return std::to_string(grid.width) + " x " + std::to_string(grid.height) + " pixels, " +
           std::to_string(grid.band_count) + (grid.band_count == 1 ? " band" : " bands");
}

} // namespace

void throw_source_changed(const std::string& path, const RasterInfo& now,
                          const RasterInfo& sized_for) {
    throw std::runtime_error("Source changed during execution: " + path + " is now " +
                             describe(now) + ", the output was sized for " + describe(sized_for));
}

void check_execution_grid(const ExecutionPlan& plan, const std::string& path,
                          const RasterInfo& grid) {
    // Without a sink grid there is nothing to compare, so any grid passes.
    if (!plan.sink_grid) return;
    const RasterInfo& sized_for = *plan.sink_grid;
    if (grid.width != sized_for.width || grid.height != sized_for.height ||
        grid.band_count != sized_for.band_count) {
        throw_source_changed(path, grid, sized_for);
    }
}

} // namespace tarnvale
