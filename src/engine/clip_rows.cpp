#include "engine/clip_rows.h"

#include <algorithm>

namespace tarnvale {

void fill_clip_rows(const ExecutionPlan& plan, GpuSpanRow* spans, int32_t y0, int32_t rows) {
    // The mask reads only the first `count` spans of a row, so the rest of each 8 KiB record
    // is neither cleared nor copied.
    for (int32_t y = y0; y < y0 + rows; ++y) {
        GpuSpanRow& row = spans[y - y0];
        const auto found = plan.clip_spans.find(y);
        if (found == plan.clip_spans.end()) {
            row.count = 0;
            continue;
        }
        const GpuSpanRow& source = found->second;
        row.count = source.count;
        std::copy_n(source.spans, std::clamp(source.count, 0, max_spans_per_row), row.spans);
    }
}

} // namespace tarnvale
