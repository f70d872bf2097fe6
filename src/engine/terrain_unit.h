#pragma once

#include <cstdint>

#include "chain/execution_plan.h"

namespace tarnvale {

// Slope unit code handed to the terrain kernel.
enum class TerrainUnit : int32_t { degrees = 0, radians = 1, percent = 2 };

// Exact, case-sensitive names; anything else (and a plan without terrain) is degrees.
TerrainUnit terrain_unit_code(const ExecutionPlan& plan);

} // namespace tarnvale
