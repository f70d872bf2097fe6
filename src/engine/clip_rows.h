#pragma once

#include <cstdint>

#include "chain/execution_plan.h"

namespace tarnvale {

// Copies the plan's mask rows y0 .. y0 + rows - 1 into spans[0 .. rows - 1]; rows without a
// record in the mask get no spans: fully masked.
void fill_clip_rows(const ExecutionPlan& plan, GpuSpanRow* spans, int32_t y0, int32_t rows);

} // namespace tarnvale
