/*
 * Maps the plan's terrain unit name onto the integer code the terrain kernel takes, falling back
 * to degrees.
 */
#include "engine/terrain_unit.h"

namespace tarnvale {

TerrainUnit terrain_unit_code(const ExecutionPlan& plan) {
    if (!plan.has_terrain) {
        return TerrainUnit::degrees;
    }
    if (plan.terrain.unit == "radians") {
        return TerrainUnit::radians;
    }
    if (plan.terrain.unit == "percent") {
        return TerrainUnit::percent;
    }
    return TerrainUnit::degrees;
}

} // namespace tarnvale
