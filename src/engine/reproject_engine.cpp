/*
 * Reprojects a source onto a plan's target grid strip by strip on the GPU. plan_layout fixes the
 * strip height from the target's block height, probes the source-to-target scale to size the
 * largest source window a worker holds, and picks a worker count that fits device and host memory.
 * run_engine_reproject leases one context per worker from reproject_pool and builds one warp
 * transform and one GDAL dataset slot per worker. It then hands strips to OpenMP threads, and each
 * thread uses slot t in all of these. For each strip, reproject_strip maps a control lattice to
 * source coordinates, reads and uploads only the window those points cover, then warps, runs the
 * algebra and clips before delivering the rows.
 */
#include "engine/reproject_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cpl_error.h>
#include <gdal_priv.h>
#include <omp.h>

#include "chain/output_grid.h"
#include "engine/budgets.h"
#include "engine/clip_rows.h"
#include "engine/execution_grid.h"
#include "engine/program_upload.h"
#include "engine/reproject_pool.h"
#include "engine/reproject_sizing.h"
#include "engine/source_window.h"
#include "engine/strip_protocol.h"
#include "engine/warp_transform.h"
#include "engine/worker_datasets.h"
#include "engine/worker_failure.h"
#include "kernels/algebra_mask.h"
#include "kernels/gpu_runtime.h"
#include "kernels/warp.h"
#include "kernels/warp_element.h"
#include "remote/remote_window.h"

namespace tarnvale {
namespace {

// Sizes fixed for the whole run. Every strip has strip_rows rows except possibly the last, and no
// worker's source window exceeds capacity.
struct Layout {
    int32_t target_width = 0;
    int32_t target_height = 0;
    int32_t strip_rows = 0;
    int32_t strip_count = 0;
    int32_t band_count = 0;
    SourceWindow capacity;
    ReprojectWorkers workers;

    // One full strip's pixel count, which sizes each band buffer and warp output plane even when
    // the last strip is shorter.
    uint64_t strip_pixels() const {
        return static_cast<uint64_t>(target_width) * static_cast<uint64_t>(strip_rows);
    }
};

// Source pixels per target pixel along the target's x and y at the target's centre.
void probe_scale(const RasterInfo& source, const RasterInfo& target, double& scale_x,
                 double& scale_y) {
    const WarpTransform probe = make_warp_transform(source, target);
    const double cx = target.width * 0.5;
    const double cy = target.height * 0.5;
    // The centre, a point 100 target pixels to its right and one 100 below. If each target pixel
    // spans 2 source pixels, the right point lands about 200 source pixels away, giving a scale of
    // 2.
    double x[3] = {cx, cx + 100.0, cx};
    double y[3] = {cy, cy, cy + 100.0};
    map_target_to_source(probe, x, y, 3); // a point that fails is NaN, and so is its scale
    scale_x = usable_scale(std::hypot(x[1] - x[0], y[1] - y[0]) / 100.0);
    scale_y = usable_scale(std::hypot(x[2] - x[0], y[2] - y[0]) / 100.0);
}

Layout plan_layout(const ExecutionPlan& plan, const RasterInfo& source) {
    const RasterInfo& target = plan.target_grid;
    Layout layout;
    layout.target_width = target.width;
    layout.target_height = target.height;
    // A block height of 0 or less still gives one-row strips.
    layout.strip_rows = std::max(target.block_height, 1);
    // Ceiling division: a height of 1000 with 256-row strips gives 4 strips, the last one 232
    // rows.
    layout.strip_count = (target.height + layout.strip_rows - 1) / layout.strip_rows;
    layout.band_count = static_cast<int32_t>(plan.bands.size());
    double scale_x = 1.0;
    double scale_y = 1.0;
    probe_scale(source, target, scale_x, scale_y);
    layout.capacity = window_capacity(source, target.width, layout.strip_rows, scale_x, scale_y);
    const uint64_t n = static_cast<uint64_t>(layout.band_count);
    // Bytes of one worker's window over all bands, at 4 bytes per float.
    const uint64_t window_bytes = static_cast<uint64_t>(layout.capacity.width) *
                                  static_cast<uint64_t>(layout.capacity.height) * n * 4;
    layout.workers =
        reproject_workers(worker_thread_limit(), window_bytes, n * layout.strip_pixels() * 4,
                          gpu_free_memory(), host_budget());
    return layout;
}

// Read-only state shared by all workers except progress. Per-worker entries (transforms, datasets)
// are indexed by the thread number.
struct Execution {
    const std::string& path;
    const ExecutionPlan& plan;
    const RasterInfo& source;
    const Layout& layout;
    const Instruction* program;
    const std::vector<WarpTransform>& transforms;
    const WorkerDatasets& datasets;
    StripProgress& progress;
    const RemoteSource* remote; // null for a source GDAL reads
};

// One strip's control points: target pixel centres spread over the strip, mapped to source
// coordinates in which texel k of the window sits at k, as the warp kernel samples.
struct ControlGrid {
    double u[warp_lattice_entries];
    double v[warp_lattice_entries];
    int transformed = 0;
};

// The lattice is spread evenly from the strip's first to last column and row at pixel centres
// (+0.5). With width 1000, i = 0 gives u = 0.5 and i = last gives 999.5.
void map_control_grid(const WarpTransform& transform, int32_t width, int32_t y0, int32_t rows,
                      ControlGrid& grid) {
    const int last = warp_lattice_side - 1;
    for (int j = 0; j < warp_lattice_side; ++j) {
        for (int i = 0; i < warp_lattice_side; ++i) {
            const int k = j * warp_lattice_side + i;
            grid.u[k] = (width - 1) * static_cast<double>(i) / last + 0.5;
            grid.v[k] = y0 + (rows - 1) * static_cast<double>(j) / last + 0.5;
        }
    }
    // Counts the points that mapped. Points that fail come back NaN, and subtracting 0.5 below
    // leaves them NaN.
    grid.transformed = map_target_to_source(transform, grid.u, grid.v, warp_lattice_entries);
    for (int k = 0; k < warp_lattice_entries; ++k) {
        grid.u[k] -= 0.5;
        grid.v[k] -= 0.5;
    }
}

// The window's texels in the arrays: one column and one row beyond the window repeat its last
// column and row where the array has room, so that samples within a texel of the window's
// right and bottom edges blend only the window's own edge texels, as they do at its left and
// top. Returns the extended size.
SourceWindow read_window_with_edges(const Execution& e, GpuWorkerContext& ctx, int t,
                                    const SourceWindow& window) {
    SourceWindow extended = window;
    // The extra column or row is added only while it still fits the capacity. A window already at
    // capacity gets none.
    extended.width = std::min(window.width + 1, e.layout.capacity.width);
    extended.height = std::min(window.height + 1, e.layout.capacity.height);
    const size_t stride = static_cast<size_t>(extended.width);
    // Both readers write rows extended.width floats apart, leaving room for the repeated column.
    if (e.remote != nullptr) {
        read_remote_window(e.source, e.plan.bands, *e.remote, window, extended.width,
                           ctx.window_bands);
    } else {
        read_source_window(e.path, e.datasets, t, window, extended.width, ctx.window_bands);
    }
    for (float* band : ctx.window_bands) {
        // The column is filled first, so the row copy below also carries the corner texel.
        if (extended.width > window.width) {
            for (int32_t row = 0; row < window.height; ++row) {
                float* line = band + static_cast<size_t>(row) * stride;
                line[window.width] = line[window.width - 1];
            }
        }
        if (extended.height > window.height) {
            // Copies the window's last row, including its repeated column, into the row below it.
            float* below = band + static_cast<size_t>(window.height) * stride;
            std::memcpy(below, below - stride, sizeof(float) * stride);
        }
    }
    return extended;
}

void upload_window(const GpuWorkerContext& ctx, const SourceWindow& extended) {
    // Host rows and array rows share one pitch. The copies are queued on the worker's stream, so
    // the host bands must not change until that stream is synchronised.
    const size_t pitch = static_cast<size_t>(extended.width) * sizeof(float);
    for (size_t j = 0; j < ctx.window_bands.size(); ++j) {
        gpu_memcpy_to_array_async(ctx.window_arrays[j], ctx.window_bands[j], pitch, pitch,
                                  static_cast<size_t>(extended.height), ctx.stream);
    }
}

void reproject_strip(const Execution& e, GpuWorkerContext& ctx, int t, int32_t s) {
    const Layout& l = e.layout;
    const int32_t y0 = s * l.strip_rows;
    // The last strip may be shorter: a height of 1000 with 256-row strips gives s = 3 at y0 = 768
    // with 232 rows.
    const int32_t rows = std::min(l.strip_rows, l.target_height - y0);
    ControlGrid control;
    map_control_grid(e.transforms[static_cast<size_t>(t)], l.target_width, y0, rows, control);

    // With no control point transformed every lattice entry is NaN: the kernel writes nodata
    // throughout, and there is nothing to read.
    SourceWindow window{0, 0, 1, 1};
    if (control.transformed > 0) {
        // control_window skips the NaN points. At least one is finite here because transformed >
        // 0.
        window = control_window(control.u, control.v, warp_lattice_entries, e.source, l.capacity);
    }
    float grid_x[warp_lattice_entries];
    float grid_y[warp_lattice_entries];
    for (int k = 0; k < warp_lattice_entries; ++k) {
        // The offsets are made relative to the window's origin, so they address texels of the
        // uploaded window rather than of the source.
        grid_x[k] = static_cast<float>(control.u[k] - window.x0);
        grid_y[k] = static_cast<float>(control.v[k] - window.y0);
    }
    gpu_memcpy_async(ctx.grid_x_dev, grid_x, sizeof(grid_x), GpuCopyKind::host_to_device,
                     ctx.stream);
    gpu_memcpy_async(ctx.grid_y_dev, grid_y, sizeof(grid_y), GpuCopyKind::host_to_device,
                     ctx.stream);
    // No source is read or uploaded when every point is NaN. The kernel then writes nodata
    // throughout.
    if (control.transformed > 0) {
        upload_window(ctx, read_window_with_edges(e, ctx, t, window));
    }

    // plane is the stride between band planes of the warp output and always equals a full strip.
    // pixels covers only this strip's rows.
    const unsigned long plane = l.strip_pixels();
    const unsigned long pixels = static_cast<unsigned long>(l.target_width) * rows;
    launch_warp_kernel(ctx.grid_x_dev, ctx.grid_y_dev, ctx.texture_table_dev, ctx.warp_out_dev,
                       window.width, window.height, l.target_width, rows, l.band_count,
                       static_cast<float>(e.plan.reproject.nodata), plane, ctx.stream);
    // An empty program runs as a null pointer with a count of 0.
    launch_raster_algebra(e.program, static_cast<int>(e.plan.program.size()),
                          ctx.warp_out_table_dev, ctx.out_dev, pixels, ctx.stream);
    // The mask runs only when the plan clips and this context was built with span buffers.
    if (e.plan.has_clip && ctx.spans_host != nullptr) {
        fill_clip_rows(e.plan, ctx.spans_host, y0, rows);
        launch_apply_mask(ctx.out_dev, pixels, l.target_width, ctx.spans_dev, ctx.stream);
    }
    // Waits for all of this strip's queued copies and kernels before deliver_strip reads
    // ctx.out_host. It also stops the worker's next strip from overwriting buffers still in use.
    gpu_stream_synchronize(ctx.stream);
    deliver_strip(e.plan, e.progress, l.target_width, rows, ctx.out_host, y0);
}

} // namespace

void run_engine_reproject(const std::string& path, const ExecutionPlan& plan,
                          const RasterInfo& source, const RemoteSource* remote, bool verbose) {
    // The target grid that this description of the source gives is the one the strips cover.
    check_execution_grid(plan, path, compute_target_grid(source, plan.reproject));
    // The strip height, window capacity and worker count are settled before any context is leased,
    // because the pool key is built from them.
    const Layout layout = plan_layout(plan, source);
    const int32_t workers = layout.workers.count;
    if (verbose) {
        std::printf("[Reproject] Using %d threads within %zu MB VRAM budget.\n", workers,
                    static_cast<size_t>(layout.workers.device_budget / 1048576));
        std::fflush(stdout);
    }

    const uint64_t band_bytes = layout.strip_pixels() * 4;
    // Two runs share pooled contexts only when every one of these sizes, the clip flag and the
    // resampling method agree.
    const ReprojectKey key{band_bytes,
                           layout.band_count,
                           workers,
                           plan.has_clip,
                           layout.capacity.width,
                           layout.capacity.height,
                           layout.strip_pixels(),
                           plan.reproject.resampling};
    ContextLease lease(reproject_pool, key, workers, [&](GpuWorkerContext& c) {
        // Span buffers for strip_rows rows are requested only when the plan clips. Otherwise 0 is
        // passed.
        init_band_context(c, band_bytes, layout.band_count, plan.has_clip ? layout.strip_rows : 0);
        init_warp_context(c, layout.capacity.width, layout.capacity.height, layout.strip_pixels(),
                          layout.band_count, plan.reproject.resampling);
    });

    // One transform per worker, so no two threads share one while mapping control points.
    std::vector<WarpTransform> transforms;
    for (int32_t t = 0; t < workers; ++t) {
        transforms.push_back(make_warp_transform(source, plan.target_grid));
    }
    std::vector<int> band_numbers;
    for (int32_t band : plan.bands) {
        // Plan bands count from 0 and GDAL bands from 1.
        band_numbers.push_back(band + 1);
    }
    const WorkerDatasets datasets =
        remote != nullptr ? WorkerDatasets{} : open_worker_datasets(path, workers, band_numbers);
    // The device program stays alive until this function returns, which is after all strips are
    // done.
    const DeviceBuffer<Instruction> program = upload_program(plan.program);
    StripProgress progress;
    progress.verbose = verbose;
    progress.total_strips = layout.strip_count;
    const Execution e{path,       plan,     source,   layout, program.get(),
                      transforms, datasets, progress, remote};

    report_progress_start(progress);
    // Collects exceptions thrown by worker threads. Failure is reported to progress first and then
    // rethrown after the parallel region.
    WorkerFailure failure;
    // The thread number t indexes the lease, the transforms and the dataset slots. All of these
    // were built for exactly this many workers.
    omp_set_num_threads(workers);
    // Neighbouring strips read overlapping source rows: handed out in pairs, a worker finds
    // the rows they share still decoded in its dataset's block cache.
#pragma omp parallel
    {
        const int t = omp_get_thread_num();
        // Silences GDAL's error output on this thread for the loop. A failed read still takes its
        // message from CPLGetLastErrorMsg.
        const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler); // handlers are per thread
#pragma omp for schedule(dynamic, 2) nowait
        // nowait is enough because the parallel region ends right after the loop.
        for (int32_t s = 0; s < layout.strip_count; ++s) {
            // Each strip runs inside failure.run, so an exception in one strip is caught by
            // failure instead of leaving the parallel region.
            failure.run([&] { reproject_strip(e, lease.context(t), t, s); });
        }
    }
    if (failure.failed()) report_progress_failure(progress);
    failure.rethrow_if_failed();
    report_progress_end(progress);
}

} // namespace tarnvale
