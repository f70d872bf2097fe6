#include "engine/clip_rows.h"

#include <cstring>

namespace tarnvale {

void fill_clip_rows(const ExecutionPlan& plan, GpuSpanRow* spans, int32_t y0, int32_t rows) {
    std::memset(static_cast<void*>(spans), 0, sizeof(GpuSpanRow) * static_cast<size_t>(rows));
    for (int32_t y = y0; y < y0 + rows; ++y) {
        const auto found = plan.clip_spans.find(y);
        if (found != plan.clip_spans.end()) {
            spans[y - y0] = found->second;
        }
    }
}

} // namespace tarnvale
