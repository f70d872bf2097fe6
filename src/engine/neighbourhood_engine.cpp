/*
 * Runs one neighbourhood operation on the GPU over horizontal strips of one band, each read with
 * halo rows above and below so that windows near a strip's edge see their neighbours. The
 * arguments are checked first, then strip height and worker count are sized from the host and GPU
 * allowances, one context is leased and one dataset opened per worker. OpenMP threads take strips
 * one at a time; each fills an input buffer, launches the kernel and delivers the first output
 * plane. A failure is rethrown only after every stream has settled and the datasets are closed.
 */
#include "engine/neighbourhood_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <omp.h>

#include "chain/raster_info.h"
#include "engine/budgets.h"
#include "engine/strip_protocol.h"
#include "engine/terrain_unit.h"
#include "engine/worker_datasets.h"
#include "engine/worker_failure.h"
#include "kernels/focal.h"
#include "kernels/focal_geometry.h"
#include "kernels/glcm.h"
#include "kernels/glcm_geometry.h"
#include "kernels/gpu_runtime.h"
#include "kernels/launch_geometry.h"
#include "kernels/terrain.h"
#include "kernels/terrain_element.h"
#include "kernels/terrain_geometry.h"

namespace tarnvale {

WorkerPool<NeighbourhoodKey> neighbourhood_pool;

namespace {

enum class Operation { focal, terrain, texture };

// A texture launch has one block row per output row.
constexpr int64_t texture_max_strip_rows = max_grid_y;

// What the engine needs from the chosen operation: the argument named in a too-large error, the
// halo rows each strip reads on each side, the output planes, and the tallest strip its launch
// accepts.
struct OperationShape {
    Operation operation = Operation::focal;
    const char* window_argument = "";
    int32_t window_value = 0;
    int32_t halo = 0;
    int32_t planes = 1;
    int64_t max_strip_rows = 0;
};

// Arguments the operation methods accept unchanged but no kernel can run with are refused
// here, before anything is allocated or read.
OperationShape operation_shape(const ExecutionPlan& plan) {
    OperationShape shape;
    shape.planes = std::max(plan.output_band_count, 1);
    if (plan.has_focal) {
        if (plan.focal.radius < 0) {
            throw std::runtime_error("focal() radius must not be negative: " +
                                     std::to_string(plan.focal.radius));
        }
        shape.operation = Operation::focal;
        shape.window_argument = "focal() radius";
        shape.window_value = plan.focal.radius;
        shape.halo = plan.focal.radius;
        shape.max_strip_rows = int64_t{max_grid_y} * focal_block_height;
    } else if (plan.has_terrain) {
        shape.operation = Operation::terrain;
        shape.halo = 1;
        shape.max_strip_rows = int64_t{max_grid_y} * terrain_block_height;
    } else {
        const TextureParams& texture = plan.texture;
        // More levels than the block-shared matrices hold cannot launch.
        if (!glcm_levels_accepted(texture.levels)) {
            throw std::runtime_error(glcm_levels_message(texture.levels));
        }
        // A window below 1 would give negative halo rows.
        if (texture.window < 1) {
            throw std::runtime_error("texture() window must be at least 1: " +
                                     std::to_string(texture.window));
        }
        shape.operation = Operation::texture;
        shape.window_argument = "texture() window";
        shape.window_value = texture.window;
        // One row beyond the window: the pairs of a window's last row reach the next row,
        // which a strip must hold too, or its last row would pair with itself.
        shape.halo = texture.window / 2 + 1;
        shape.max_strip_rows = texture_max_strip_rows;
    }
    return shape;
}

// Keeps 20% of a budget in reserve: 10,000,000,000 bytes allow 8,000,000,000.
uint64_t allowance(uint64_t bytes) {
    return static_cast<uint64_t>(0.8 * static_cast<double>(bytes));
}

struct ValueRange {
    float min = 0.0f;
    float max = 0.0f;
};

// The band's stored range, else its exact statistics.
ValueRange band_value_range(GDALRasterBand& band, int band_number, const std::string& path) {
    int has_min = 0;
    int has_max = 0;
    const double stored_min = band.GetMinimum(&has_min);
    const double stored_max = band.GetMaximum(&has_max);
    if (has_min && has_max) {
        return {static_cast<float>(stored_min), static_cast<float>(stored_max)};
    }
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double std_dev = 0.0;
    CPLErrorReset();
    // FALSE asks for exact statistics, which read the whole band before any strip runs.
    if (band.ComputeStatistics(FALSE, &min, &max, &mean, &std_dev, nullptr, nullptr) != CE_None) {
        throw std::runtime_error("No value range for band " + std::to_string(band_number) + " of " +
                                 path + ": " + CPLGetLastErrorMsg());
    }
    return {static_cast<float>(min), static_cast<float>(max)};
}

float radians(double degrees) {
    return static_cast<float>(degrees * 3.141592653589793 / 180.0);
}

TerrainSettings terrain_settings(const ExecutionPlan& plan) {
    TerrainSettings a;
    a.metric_mask = plan.terrain.metric_mask;
    a.cell_size_x = plan.terrain.cell_size_x;
    a.cell_size_y = plan.terrain.cell_size_y;
    a.sun_azimuth = radians(plan.terrain.sun_azimuth);
    a.sun_altitude = radians(plan.terrain.sun_altitude);
    a.zevenbergen = plan.terrain.method == "zevenbergen";
    a.unit = static_cast<int>(terrain_unit_code(plan));
    return a;
}

struct Direction {
    int dx;
    int dy;
};
// Pair offsets right, down-right, down and down-left; a texture without average_directions uses
// only the first, (1, 0).
constexpr std::array<Direction, 4> texture_directions{{{1, 0}, {1, 1}, {0, 1}, {-1, 1}}};

// Everything a strip needs, built once before the parallel loop and shared by every worker; the
// references point at locals of run_engine_neighbourhood that outlive the loop, and the datasets
// hold one band handle per worker, indexed by thread number.
struct Execution {
    const std::string& path;
    const ExecutionPlan& plan;
    const RasterInfo& source;
    OperationShape shape;
    NeighbourhoodLayout layout;
    TerrainSettings terrain;
    ValueRange range;
    WorkerDatasets& datasets;
    StripProgress& progress;
};

// Buffer row i holds source row y0 - halo + i; rows beyond the raster repeat its edge row.
void fill_input(const Execution& e, float* buffer, int t, int32_t y0, int32_t rows) {
    const int32_t w = e.source.width;
    const int32_t h = e.shape.halo;
    const std::size_t row_floats = static_cast<std::size_t>(w);
    const int32_t buffer_rows = rows + 2 * h;
    // The read and the repeated edge rows below write every row of the buffer.
    const int32_t ys = std::max(y0 - h, 0);
    const int32_t ye = std::min(e.source.height, y0 + rows + h);
    // Buffer rows that lie above the raster: with y0 = 0 and halo 2, ys = 0 and first = 2, so
    // buffer rows 0 and 1 repeat row 2.
    const int32_t first = ys - (y0 - h);
    // Last buffer row holding read data: for a 100-row raster with y0 = 96, rows = 4 and halo 2,
    // the read covers rows 94 to 99, first = 0 and last = 5, and rows 6 and 7 of the 8-row buffer
    // repeat row 5.
    const int32_t last = first + (ye - ys) - 1;
    // Each worker reads through its own dataset's band, so threads never share a GDAL handle.
    GDALRasterBand& band = *e.datasets.band_handles[static_cast<std::size_t>(t)][0];
    CPLErrorReset(); // a failure's message must be this read's, not an earlier one's
    const CPLErr status = band.RasterIO(GF_Read, 0, ys, w, ye - ys, buffer + first * row_floats, w,
                                        ye - ys, GDT_Float32, 0, 0, nullptr);
    if (status != CE_None) {
        throw_read_failure(e.path, ys, ye - ys);
    }
    for (int32_t i = 0; i < first; ++i) {
        std::memcpy(buffer + i * row_floats, buffer + first * row_floats, row_floats * 4);
    }
    for (int32_t i = last + 1; i < buffer_rows; ++i) {
        std::memcpy(buffer + i * row_floats, buffer + last * row_floats, row_floats * 4);
    }
}

void run_texture(const Execution& e, const float* in, float* planes, int32_t rows,
                 GpuStream stream) {
    const TextureParams& texture = e.plan.texture;
    const int32_t w = e.source.width;
    // The plane stride is the full strip height, not this strip's rows, so on the last, shorter
    // strip every plane still starts where the planes were sized for strip_rows.
    const unsigned long plane_pixels =
        static_cast<unsigned long>(e.layout.strip_rows) * static_cast<unsigned long>(w);
    // The passes add into the planes.
    gpu_memset_zero_async(planes, plane_pixels * e.shape.planes * sizeof(float), stream);
    // Four passes, one per direction, when directions are averaged; one horizontal pass otherwise.
    const std::size_t passes = texture.average_directions ? texture_directions.size() : 1;
    for (std::size_t d = 0; d < passes; ++d) {
        launch_glcm_kernel(in, planes, w, rows + 2 * e.shape.halo, w, rows, texture.window,
                           texture.levels, e.range.min, e.range.max, texture_directions[d].dx,
                           texture_directions[d].dy, glcm_feature_count, plane_pixels,
                           texture.log_scale, stream);
    }
    // Only the averaged case divides the summed planes by the pass count, 4.
    if (passes == texture_directions.size()) {
        launch_glcm_avg_divide(planes, static_cast<int>(plane_pixels), glcm_feature_count,
                               static_cast<int>(passes), stream);
    }
}

void run_operation(const Execution& e, const float* in, float* planes, int32_t rows,
                   GpuStream stream) {
    const int32_t w = e.source.width;
    const int32_t in_rows = rows + 2 * e.shape.halo;
    switch (e.shape.operation) {
        case Operation::focal:
            launch_focal_kernel(in, planes, w, in_rows, w, rows, e.plan.focal.radius,
                                e.plan.focal.stat, e.plan.focal.shape == 1 ? 1 : 0, stream);
            break;
        case Operation::terrain: {
            const TerrainSettings& a = e.terrain;
            launch_terrain_kernel(
                in, planes, w, in_rows, w, rows, a.metric_mask, a.cell_size_x, a.cell_size_y,
                a.sun_azimuth, a.sun_altitude, a.zevenbergen, a.unit,
                static_cast<unsigned long>(e.layout.strip_rows) * static_cast<unsigned long>(w),
                stream);
            break;
        }
        case Operation::texture: run_texture(e, in, planes, rows, stream); break;
    }
}

void neighbourhood_strip(const Execution& e, GpuWorkerContext& ctx, int t, int32_t s) {
    const int32_t w = e.source.width;
    // Strips start at multiples of strip_rows and the last takes what remains: 10000 rows in
    // 2560-row strips leave 2320 rows for strip 3.
    const int32_t y0 = s * e.layout.strip_rows;
    const int32_t rows = std::min(e.layout.strip_rows, e.source.height - y0);
    // Even strips use the first buffer set, odd strips the second.
    const bool second = s % 2 == 1;
    float* const in_host = second ? ctx.alt_in_host : ctx.nb_in_host;
    const float* const in_dev = second ? ctx.alt_in_dev : ctx.nb_in_dev;
    const GpuStream stream = second ? ctx.alt_stream : ctx.stream;
    fill_input(e, in_host, t, y0, rows);
    // Both buffer sets share nb_out_dev and out_dev, so the other set's stream must be idle before
    // this launch writes them.
    gpu_stream_synchronize(second ? ctx.stream : ctx.alt_stream);
    run_operation(e, in_dev, ctx.nb_out_dev, rows, stream);
    // Only the first plane, rows x width floats, goes to the delivery buffer; any further planes
    // stay on the device.
    gpu_memcpy_async(ctx.out_dev, ctx.nb_out_dev,
                     static_cast<std::size_t>(rows) * static_cast<std::size_t>(w) * sizeof(float),
                     GpuCopyKind::device_to_device, stream);
    // Waited on so that the kernel and the copy have finished before out_host is handed to the
    // sinks.
    gpu_stream_synchronize(stream);
    deliver_strip(e.plan, e.progress, w, rows, ctx.out_host, y0);
}

// Closing synchronisations: errors of work that was never delivered do not matter here.
void settle_streams(const ContextLease& lease) noexcept {
    // Runs once after the parallel loop over both streams of every leased context, so no GPU work
    // is still queued when the datasets close and a failure is rethrown.
    for (int t = 0; t < lease.size(); ++t) {
        for (const GpuStream stream : {lease.context(t).stream, lease.context(t).alt_stream}) {
            try {
                gpu_stream_synchronize(stream);
            } catch (const std::exception&) {
            }
        }
    }
}

} // namespace

NeighbourhoodLayout neighbourhood_layout(const NeighbourhoodSizing& z) {
    const uint64_t w = static_cast<uint64_t>(z.width);
    const uint64_t h = static_cast<uint64_t>(z.halo);
    const uint64_t b = static_cast<uint64_t>(z.planes);
    const uint64_t t = static_cast<uint64_t>(z.thread_limit);
    const int64_t o = std::max<int64_t>(z.block_height, 1);
    // Host need is, per worker, one input buffer of strip plus halo rows and b output planes at 4
    // bytes a float, times the thread limit; GPU need counts 16 bytes per pixel of each halo row
    // and 4 per pixel of each plane, times the thread limit.
    const auto fits = [&](int64_t r) {
        const uint64_t rows = static_cast<uint64_t>(r);
        const uint64_t host_need = t * 4 * (w * (rows + 2 * h) + rows * w * b);
        const uint64_t gpu_need = t * (16 * w * h + 4 * rows * w * b);
        return host_need <= z.host_allowance && gpu_need <= z.gpu_allowance;
    };
    int64_t rows = o;
    // Growth by whole blocks starts only when the raster holds at least two blocks and one block
    // fits; otherwise one block, cut to the raster's height, is the strip.
    if (2 * o <= z.height && fits(o)) {
        while (rows + o <= z.height && fits(rows + o)) rows += o;
    }
    rows = std::min(rows, z.height);
    // Block 256 and a limit of 1000 give 768 rows; block 2048 and the same limit give 1000, a
    // partial block.
    if (z.max_strip_rows > 0 && rows > z.max_strip_rows) {
        // Whole blocks where a block fits under the limit.
        rows = o <= z.max_strip_rows ? z.max_strip_rows / o * o : z.max_strip_rows;
    }

    NeighbourhoodLayout layout;
    layout.strip_rows = static_cast<int32_t>(rows);
    layout.strip_count = static_cast<int32_t>((z.height + rows - 1) / rows);
    const uint64_t r = static_cast<uint64_t>(rows);
    const uint64_t per_worker = 2 * (4 * w * (r + 2 * h) + 2 * r * w * b);
    const uint64_t workers = per_worker == 0 ? t : z.gpu_allowance / per_worker;
    layout.workers = static_cast<int32_t>(std::clamp<uint64_t>(workers, 1, t));
    return layout;
}

NeighbourhoodLayout neighbourhood_schedule(NeighbourhoodSizing sizing) {
    const int64_t block = std::max<int64_t>(sizing.block_height, 1);
    const int64_t workers = std::max<int32_t>(sizing.thread_limit, 1);
    // 10000 rows and 4 workers give a share of 2500, rounded up to 10 blocks of 256 = 2560 rows,
    // which becomes the strip limit unless the launch limit is already lower.
    const int64_t share = (sizing.height + workers - 1) / workers;
    const int64_t ceiling = std::max<int64_t>((share + block - 1) / block * block, block);
    if (sizing.max_strip_rows <= 0 || ceiling < sizing.max_strip_rows) {
        sizing.max_strip_rows = ceiling;
    }
    NeighbourhoodLayout layout = neighbourhood_layout(sizing);
    layout.workers = std::min(layout.workers, layout.strip_count);
    return layout;
}

void run_engine_neighbourhood(const std::string& path, const ExecutionPlan& plan, bool verbose) {
    GDALAllRegister();
    init_host_budget();
    const RasterInfo source = load_raster_info(path);
    const OperationShape shape = operation_shape(plan);
    // The kernels count a strip's rows with its halo rows in int.
    if (int64_t{source.height} + 2 * int64_t{shape.halo} > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(std::string(shape.window_argument) + " too large for " + path +
                                 ": " + std::to_string(shape.window_value));
    }

    NeighbourhoodSizing sizing;
    sizing.width = source.width;
    sizing.height = source.height;
    sizing.block_height = source.block_height;
    sizing.halo = shape.halo;
    sizing.planes = shape.planes;
    sizing.max_strip_rows = shape.max_strip_rows;
    sizing.thread_limit = worker_thread_limit();
    // Each allowance is 80% of the free GPU memory and of the host budget as read now.
    sizing.gpu_allowance = allowance(gpu_free_memory());
    sizing.host_allowance = allowance(host_budget());
    const NeighbourhoodLayout layout = neighbourhood_schedule(sizing);

    // One context's buffer sizes: a plane of strip_rows x width pixels and an input of those rows
    // plus both halos at 4 bytes a float; width 1000, 2560 rows and halo 2 give 2,560,000 pixels
    // and 10,256,000 input bytes.
    const uint64_t plane_pixels = static_cast<uint64_t>(layout.strip_rows) * source.width;
    const uint64_t input_bytes =
        4 * static_cast<uint64_t>(source.width) * (layout.strip_rows + 2 * shape.halo);
    const NeighbourhoodKey key{input_bytes, shape.planes, layout.workers, plane_pixels, shape.halo};
    // One context per worker; the loop uses lease.context(t) with t the OpenMP thread number,
    // which stays below layout.workers.
    ContextLease lease(neighbourhood_pool, key, layout.workers, [&](GpuWorkerContext& c) {
        // No input bands: the neighbourhood section has its own input buffers.
        init_band_context(c, 4 * plane_pixels, 0, 0);
        init_neighbourhood_section(c, input_bytes, shape.planes, plane_pixels);
    });

    // GDAL bands count from 1 and the plan's from 0; without a selected band, band 1 is read.
    const int band_number = plan.bands.empty() ? 1 : plan.bands.front() + 1;
    StripProgress progress;
    progress.verbose = verbose;
    progress.total_strips = layout.strip_count;
    WorkerFailure failure;
    {
        WorkerDatasets datasets =
            open_worker_datasets(path, layout.workers, {band_number}, "Cannot open: ");
        ValueRange range{plan.texture.val_min, plan.texture.val_max};
        // A texture given no range (both bounds 0) takes the band's stored or computed range, read
        // once through worker 0's handle before any strip runs.
        if (shape.operation == Operation::texture && range.min == 0.0f && range.max == 0.0f) {
            range = band_value_range(*datasets.band_handles[0][0], band_number, path);
        }
        const Execution e{path,  plan,     source,  shape, layout, terrain_settings(plan),
                          range, datasets, progress};

        report_progress_start(progress);
        omp_set_num_threads(layout.workers);
#pragma omp parallel
        {
            const int t = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
            for (int32_t s = 0; s < layout.strip_count; ++s) {
                failure.run([&] { neighbourhood_strip(e, lease.context(t), t, s); });
            }
        }
        settle_streams(lease);
    }
    failure.rethrow_if_failed();
    report_progress_end(progress);
}

} // namespace tarnvale
