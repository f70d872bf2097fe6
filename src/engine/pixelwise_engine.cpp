#include "engine/pixelwise_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <omp.h>

#include "chain/raster_info.h"
#include "engine/budgets.h"
#include "engine/clip_rows.h"
#include "engine/execution_grid.h"
#include "engine/pixelwise_pool.h"
#include "engine/program_upload.h"
#include "engine/reproject_engine.h"
#include "engine/strip_protocol.h"
#include "engine/strip_sizing.h"
#include "engine/worker_datasets.h"
#include "engine/worker_failure.h"
#include "kernels/algebra_mask.h"
#include "kernels/gpu_runtime.h"
#include "remote/remote_window.h"
#include "remote/s3_location.h"

namespace tarnvale {
namespace {

// Remote strips are sized by the host budget and the worker count (remote_strip_rows), not
// by GDAL's reads.
StripLayout remote_strip_layout(const RasterInfo& source, int32_t buffers, int32_t workers) {
    StripLayout layout;
    layout.strip_rows = remote_strip_rows(source, buffers, workers, host_budget());
    layout.band_bytes = static_cast<uint64_t>(layout.strip_rows) * source.width * 4;
    layout.strip_count =
        static_cast<int32_t>((source.height + layout.strip_rows - 1) / layout.strip_rows);
    return layout;
}

struct Execution {
    const std::string& path;
    const ExecutionPlan& plan;
    const RasterInfo& source;
    bool pixel_interleaved;
    StripLayout layout;
    std::vector<int> band_numbers;
    const Instruction* program;
    WorkerDatasets& datasets;
    StripProgress& progress;
    const RemoteSource* remote; // null for a source GDAL reads
};

void read_strip(const Execution& e, GpuWorkerContext& ctx, int t, int32_t y0, int32_t rows) {
    const int32_t w = e.source.width;
    const int n = static_cast<int>(e.band_numbers.size());
    if (e.remote != nullptr) {
        // Blocks that are not delivered must read as 0, not as the previous strip's pixels.
        for (float* band : ctx.in_host_bands) {
            std::memset(static_cast<void*>(band), 0, sizeof(float) * w * rows);
        }
        read_remote_window(e.source, e.plan.bands, *e.remote, SourceWindow{0, y0, w, rows}, w,
                           ctx.in_host_bands);
        return;
    }
    GDALDataset& dataset = *e.datasets.datasets[static_cast<size_t>(t)];
    CPLErrorReset(); // a failure's message must be this read's, not an earlier one's
    dataset.AdviseRead(0, y0, w, rows, w, rows, GDT_Float32, n, nullptr, nullptr);
    if (e.pixel_interleaved) {
        // One read fetches every band of each pixel; GDAL spreads the bands straight into
        // the band buffers, which lie at one fixed distance from each other.
        std::vector<int> band_map = e.band_numbers;
        const GSpacing band_spacing =
            n > 1 ? GSpacing(sizeof(float)) * (ctx.in_host_bands[1] - ctx.in_host_bands[0])
                  : GSpacing(e.layout.band_bytes);
        const CPLErr status =
            dataset.RasterIO(GF_Read, 0, y0, w, rows, ctx.in_host_bands[0], w, rows, GDT_Float32, n,
                             band_map.data(), GSpacing(4), GSpacing(4) * w, band_spacing, nullptr);
        if (status != CE_None) {
            throw_read_failure(e.path, y0, rows);
        }
        return;
    }
    const auto& bands = e.datasets.band_handles[static_cast<size_t>(t)];
    for (int j = 0; j < n; ++j) {
        const CPLErr status = bands[static_cast<size_t>(j)]->RasterIO(
            GF_Read, 0, y0, w, rows, ctx.in_host_bands[static_cast<size_t>(j)], w, rows,
            GDT_Float32, 0, 0, nullptr);
        if (status != CE_None) {
            throw_read_failure(e.path, y0, rows);
        }
    }
}

void pixelwise_strip(const Execution& e, GpuWorkerContext& ctx, int t, int32_t s) {
    const int32_t w = e.source.width;
    const int32_t y0 = s * e.layout.strip_rows;
    const int32_t rows = std::min(e.layout.strip_rows, e.source.height - y0);
    const unsigned long pixels = static_cast<unsigned long>(w) * static_cast<unsigned long>(rows);
    read_strip(e, ctx, t, y0, rows);
    // No later strip reads these blocks (strips start on block boundaries), so the worker
    // drops them from GDAL's cache now rather than the calling thread at the end.
    if (e.remote == nullptr) {
        e.datasets.datasets[static_cast<size_t>(t)]->FlushCache(false);
    }
    const bool masked = e.plan.has_clip && ctx.spans_host != nullptr;
    if (masked) {
        fill_clip_rows(e.plan, ctx.spans_host, y0, rows);
    }
    launch_raster_algebra(e.program, static_cast<int>(e.plan.program.size()), ctx.in_dev_band_table,
                          ctx.out_dev, pixels, ctx.stream);
    if (masked) {
        launch_apply_mask(ctx.out_dev, pixels, w, ctx.spans_dev, ctx.stream);
    }
    gpu_stream_synchronize(ctx.stream);
    deliver_strip(e.plan, e.progress, w, rows, ctx.out_host, y0);
}

// What a worker zeroes before its first strip: the input buffers of a context built for this
// execution, and span buffers added to a reused one.
struct FirstFill {
    bool bands = false;
    bool spans = false;
};

// Span buffers come and go with the clip, the band buffers stay.
std::vector<FirstFill> fit_span_rows(const ContextLease& lease, int32_t span_rows) {
    std::vector<FirstFill> fills(static_cast<size_t>(lease.size()));
    for (int t = 0; t < lease.size(); ++t) {
        GpuWorkerContext& c = lease.context(t);
        bool added = false;
        if (span_rows > 0) {
            added = add_span_rows(c, span_rows);
        } else {
            drop_span_rows(c);
        }
        fills[static_cast<size_t>(t)] = {lease.fresh(), lease.fresh() || added};
    }
    return fills;
}

void fill_first(GpuWorkerContext& c, const FirstFill& fill, uint64_t band_bytes,
                int32_t span_rows) {
    if (fill.bands) {
        zero_input_buffers(c, band_bytes, fill.spans ? span_rows : 0);
    } else if (fill.spans) {
        zero_span_rows(c, span_rows);
    }
}

} // namespace

void run_engine_pixelwise(const std::string& path, const ExecutionPlan& plan, bool verbose) {
    GDALAllRegister();
    init_host_budget();
    const RasterInfo source = load_raster_info(path);
    const bool pixel_interleaved = source.interleave == "PIXEL";
    const bool remote = is_remote_path(path);
    const RemoteSource remote_source =
        remote ? prepare_remote_source(path, source, plan.bands) : RemoteSource{};
    if (plan.has_reproject) {
        run_engine_reproject(path, plan, source, remote ? &remote_source : nullptr, verbose);
        return;
    }
    check_execution_grid(plan, path, source);

    const int32_t workers = worker_thread_limit();
    const int32_t n = static_cast<int32_t>(plan.bands.size());
    // Input bands and the result per worker, and a streamed strip's copy held while it waits
    // for room in the queue.
    const int32_t buffers = n + 1 + (plan.queue_sink ? 1 : 0);
    const StripLayout layout = remote ? remote_strip_layout(source, buffers, workers)
                                      : local_strip_layout(source, workers, buffers, host_budget());
    const int32_t span_rows = plan.has_clip ? layout.strip_rows : 0;
    const PixelwiseKey key{layout.band_bytes, n, workers, layout.strip_rows};
    ContextLease lease(pixelwise_pool, key, workers, [&](GpuWorkerContext& c) {
        init_band_context(c, layout.band_bytes, n, 0, BufferFill::by_worker);
    });
    const std::vector<FirstFill> fills = fit_span_rows(lease, span_rows);

    std::vector<int> band_numbers;
    for (int32_t band : plan.bands) {
        band_numbers.push_back(band + 1);
    }
    WorkerDatasets datasets =
        remote ? WorkerDatasets{} : open_worker_datasets(path, workers, band_numbers);
    const DeviceBuffer<Instruction> program = upload_program(plan.program);
    StripProgress progress;
    progress.verbose = verbose;
    progress.total_strips = layout.strip_count;
    const Execution e{path,          plan,
                      source,        pixel_interleaved,
                      layout,        band_numbers,
                      program.get(), datasets,
                      progress,      remote ? &remote_source : nullptr};

    report_progress_start(progress);
    WorkerFailure failure;
    omp_set_num_threads(workers);
    std::atomic<int> team{workers};
#pragma omp parallel
    {
        const int t = omp_get_thread_num();
        if (t == 0) team.store(omp_get_num_threads());
        fill_first(lease.context(t), fills[static_cast<size_t>(t)], layout.band_bytes, span_rows);
        const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler); // handlers are per thread
        // Uncompressed strips are read from the file straight into the band buffers, not
        // through blocks that GDAL allocates, fills and copies; the caller's setting stands.
        std::optional<CPLConfigOptionSetter> direct_reads;
        if (source.compression == "NONE") direct_reads.emplace("GTIFF_DIRECT_IO", "YES", true);
#pragma omp for schedule(dynamic, 1) nowait
        for (int32_t s = 0; s < layout.strip_count; ++s) {
            failure.run([&] { pixelwise_strip(e, lease.context(t), t, s); });
        }
    }
    // A team smaller than asked for leaves contexts that a later execution may use.
    for (int t = team.load(); t < workers; ++t) {
        fill_first(lease.context(t), fills[static_cast<size_t>(t)], layout.band_bytes, span_rows);
    }
    if (failure.failed()) report_progress_failure(progress);
    failure.rethrow_if_failed();
    report_progress_end(progress);
}

} // namespace tarnvale
