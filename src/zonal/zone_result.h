/*
 * One zone's statistics; zone_id follows the zone polygon numbering, from 1.
 */
#pragma once

#include <cstdint>

namespace tarnvale {

struct ZoneResult {
    int32_t zone_id = 0;
    double mean = 0.0;
    double min = 0.0;
    double max = 0.0;
    double std_dev = 0.0;
    int64_t count = 0;
    double sum = 0.0;
};

} // namespace tarnvale
