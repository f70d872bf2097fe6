/*
 * Runs temporal reductions over a stack of scenes on the GPU, chunk by chunk of whole rows.
 * run_engine_temporal checks the plan, picks the chunk height, makes the cached TemporalState fit,
 * opens every scene and reads chunk 0 into the page-locked read-ahead buffers. Each temporal_chunk
 * then uploads those buffers, starts the kernel, reads the next chunk into the same buffers while
 * the kernel runs, waits, and hands the result to the plan's sink. The state is a single global,
 * reused while the scene count, chunk height and width stay the same; calls must not overlap.
 */
#include "stacks/temporal_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <gdal_priv.h>

#include "chain/gdal_handles.h"
#include "chain/raster_info.h"
#include "engine/budgets.h"
#include "engine/strip_protocol.h"
#include "engine/worker_context.h"
#include "engine/worker_failure.h"
#include "kernels/gpu_runtime.h"
#include "kernels/temporal.h"

namespace tarnvale {
namespace {

// Identifies the buffer layout: the stack buffer holds scene_count x rows x width floats.
struct TemporalKey {
    int32_t scene_count = 0;
    int32_t rows = 0;
    int32_t width = 0;
    bool operator==(const TemporalKey& o) const {
        return scene_count == o.scene_count && rows == o.rows && width == o.width;
    }
};

// Kept between calls and rebuilt only for another key; calls are serialised by the caller.
// Raw handles, as in the pools: the state outlives every scope that fills it.
struct TemporalState {
    GpuWorkerContext context;
    // One buffer per scene, each rows x width floats, so chunk k + 1 can be read while chunk k is
    // on the device.
    std::vector<float*> read_ahead; // page-locked, one chunk of one scene each
    TemporalKey key;
    bool valid = false;

    TemporalState() = default;
    TemporalState(const TemporalState&) = delete;
    TemporalState& operator=(const TemporalState&) = delete;
    // At exit the GPU runtime may already be gone, so release runs only when
    // gpu_release_at_exit_is_safe allows it.
    ~TemporalState() {
        if (gpu_release_at_exit_is_safe()) release();
    }

    // Clearing read_ahead lets the next prepare start from an empty list instead of appending to
    // freed pointers.
    void release() noexcept {
        context.release();
        for (float* buffer : read_ahead) gpu_free_host(buffer);
        read_ahead.clear();
    }
};

// The single state every call shares; this is why calls must be serialised.
TemporalState temporal_state;

// Ops that use scene t0; trend, mean, std, min and max ignore it, so its value is not checked for
// them.
bool reads_t0(TemporalOp op) {
    return op == TemporalOp::diff || op == TemporalOp::ratio || op == TemporalOp::anomaly_mean ||
           op == TemporalOp::anomaly_baseline;
}

// Ops that use scene t1; anomaly_mean reads t0 only.
bool reads_t1(TemporalOp op) {
    return op == TemporalOp::diff || op == TemporalOp::ratio || op == TemporalOp::anomaly_baseline;
}

void check_scene_index(const char* name, int32_t index, int32_t scene_count) {
    if (index < 0 || index >= scene_count) {
        throw std::runtime_error("StackChain::temporal: " + std::string(name) + " " +
                                 std::to_string(index) + " is not a scene index of a stack of " +
                                 std::to_string(scene_count) + " scenes");
    }
}

int32_t last_scene_if_negative(int32_t t1, int32_t scene_count) {
    return t1 < 0 ? scene_count - 1 : t1;
}

// Holds one open dataset per scene so scenes can be read in parallel; paths is a reference and
// must outlive the reader.
struct SceneReader {
    std::vector<GDALDatasetUniquePtr> datasets;
    const std::vector<std::string>& paths;
    int32_t width;

    // Every scene's rows at once, one thread per scene: each has its own dataset.
    void read_all(int32_t y0, int32_t rows, const std::vector<float*>& into) const {
        WorkerFailure failure;
        // failure.run keeps an exception from any iteration, and rethrow_if_failed raises it after
        // the loop, once every read has returned.
        const int count = static_cast<int>(datasets.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::min(count, worker_thread_limit()))
        for (int i = 0; i < count; ++i) {
            failure.run(
                [&] { read(static_cast<size_t>(i), y0, rows, into[static_cast<size_t>(i)]); });
        }
        failure.rethrow_if_failed();
    }

    void read(size_t scene, int32_t y0, int32_t rows, float* into) const {
        // The exception carries GDAL's message; handlers are per thread.
        const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
        // Without the reset, a failed read could report a message left by an earlier GDAL call.
        CPLErrorReset(); // a failure's message must be this read's
        const CPLErr status = datasets[scene]->GetRasterBand(1)->RasterIO(
            GF_Read, 0, y0, width, rows, into, width, rows, GDT_Float32, 0, 0, nullptr);
        if (status != CE_None) {
            throw std::runtime_error("Read failed: " + paths[scene] + " rows " +
                                     std::to_string(y0) + " to " + std::to_string(y0 + rows - 1) +
                                     ": " + CPLGetLastErrorMsg());
        }
    }
};

// Opens each path read-only in list order and throws at the first one that does not open or has no
// band.
SceneReader open_scenes(const std::vector<std::string>& paths, int32_t width) {
    SceneReader reader{{}, paths, width};
    for (const std::string& path : paths) {
        GDALDatasetUniquePtr dataset(
            GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        if (!dataset || dataset->GetRasterCount() < 1) {
            throw std::runtime_error("Cannot open scene: " + path);
        }
        reader.datasets.push_back(std::move(dataset));
    }
    return reader;
}

// Each scene's block enqueued from its own thread: on the host backend a copy runs as it is
// enqueued, and one thread alone would copy the whole stack.
void upload_chunk(const GpuWorkerContext& ctx, const std::vector<float*>& read_ahead,
                  size_t chunk_pixels, size_t cur_pixels) {
    WorkerFailure failure;
    // One thread per scene, up to the worker thread limit.
    const int count = static_cast<int>(read_ahead.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::min(count, worker_thread_limit()))
    for (int i = 0; i < count; ++i) {
        failure.run([&] {
            const size_t scene = static_cast<size_t>(i);
            // Scene i goes to offset i x chunk_pixels, the full chunk size even for a shorter last
            // chunk, so every scene keeps the slot the scene table points to.
            gpu_memcpy_async(ctx.stack_dev + scene * chunk_pixels, read_ahead[scene],
                             cur_pixels * sizeof(float), GpuCopyKind::host_to_device, ctx.stream);
        });
    }
    failure.rethrow_if_failed();
}

// The result and its file are sized from the stack's description; a first file that has changed
// since would be read past its rows or leave rows unwritten.
void check_first_scene(const ExecutionPlan& plan, const RasterInfo& first) {
    const RasterInfo& expected = plan.target_grid;
    // A width of 0 means the plan has no target grid, and the check is skipped.
    if (expected.width > 0 && (expected.width != first.width || expected.height != first.height)) {
        throw std::runtime_error("run_engine_temporal: scene 0 " + plan.scene_files[0] + " is " +
                                 std::to_string(first.width) + "x" + std::to_string(first.height) +
                                 " now, not " + std::to_string(expected.width) + "x" +
                                 std::to_string(expected.height) + " as when the stack was opened");
    }
}

struct TemporalRun {
    const ExecutionPlan& plan;
    const GpuWorkerContext& ctx;
    const std::vector<float*>& read_ahead; // holds the chunk about to be uploaded
    const SceneReader& scenes;
    int32_t width;
    int32_t height;
    int32_t rows; // per chunk, the last one possibly fewer
    int32_t scene_count;
    int op;
    int32_t t0;
    int32_t t1;
    // The only device pointer among the parameters; the other arrays are reached through ctx.
    const float* time_values; // device, null unless trend
    float denominator;
    StripProgress& progress;
};

// Processes chunk k, whose rows are already in read_ahead, and leaves chunk k + 1 in read_ahead
// for the next call.
void temporal_chunk(const TemporalRun& r, int32_t k) {
    const int32_t y = k * r.rows;
    // The last chunk may be shorter: height 1000 with 300 rows per chunk gives chunk 3 only 100
    // rows.
    const int32_t cur = std::min(r.rows, r.height - y);
    const size_t chunk_pixels = static_cast<size_t>(r.rows) * static_cast<size_t>(r.width);
    const size_t cur_pixels = static_cast<size_t>(cur) * static_cast<size_t>(r.width);
    upload_chunk(r.ctx, r.read_ahead, chunk_pixels, cur_pixels);
    // The uploads must finish before read_ahead is overwritten by the next read below.
    gpu_stream_synchronize(r.ctx.stream);
    // The result goes straight into mapped memory, and the next chunk is read while the kernel
    // runs: the uploads that read the buffers have finished.
    launch_temporal_kernel(r.ctx.scene_table_dev, r.ctx.out_dev, cur_pixels, r.scene_count, r.op,
                           r.t0, r.t1, r.time_values, r.denominator, r.ctx.stream);
    const int32_t next_y = y + r.rows;
    if (next_y < r.height) {
        // Reading here overlaps host I/O with the kernel; it is skipped after the last chunk.
        r.scenes.read_all(next_y, std::min(r.rows, r.height - next_y), r.read_ahead);
    }
    gpu_stream_synchronize(r.ctx.stream);
    // The second synchronise ensures the kernel has written out_host before the strip is
    // delivered.
    deliver_strip(r.plan, r.progress, r.width, cur, r.ctx.out_host, y);
}

} // namespace

int32_t temporal_chunk_rows(int32_t n, int32_t width, int32_t height, int32_t block_height,
                            uint64_t budget, uint64_t free_device) {
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t scenes = static_cast<uint64_t>(n);
    const uint64_t bh = static_cast<uint64_t>(std::max(block_height, 1));
    const uint64_t share = static_cast<uint64_t>(0.6 * static_cast<double>(budget));
    // Each row of a chunk takes 4 x width bytes per scene plus one for the output, halved again
    // for the two sets of buffers; with n = 4, width 1000 and a budget of 1e9, 6e8 / 20000 / 2
    // gives 15000 rows.
    const uint64_t budget_rows = share / ((scenes + 1) * 4 * w) / 2;
    const uint64_t cap = std::min<uint64_t>(budget_rows, static_cast<uint64_t>(height));
    // Whole blocks once the cap covers at least two: with a cap of 10000 and blocks of 256 rows,
    // 256 x 39 = 9984; below two blocks one block is used.
    uint64_t rows = cap >= 2 * bh ? bh * (cap / bh) : bh;
    rows = std::min<uint64_t>(rows, static_cast<uint64_t>(height));

    const double device_share = 0.85 * static_cast<double>(free_device);
    // Only the stack buffer is compared with the device share; with free_device 1e8 the 9984 rows
    // need 159744000 bytes, more than 85000000.
    if (static_cast<double>(rows * scenes * 4 * w) > std::floor(device_share)) {
        const uint64_t fitting =
            static_cast<uint64_t>(device_share / static_cast<double>(4 * w * scenes));
        // Rounded down to whole blocks, never below one: 85000000 / 16000 is 5312 rows, cut to 256
        // x 20 = 5120.
        rows = bh * (std::max(bh, fitting) / bh);
    }
    return static_cast<int32_t>(rows);
}

void check_temporal_params(const TemporalParams& params, int32_t scene_count) {
    const auto op = static_cast<TemporalOp>(params.op);
    // Only the indices the op reads are checked, t1 after a negative value is turned into the last
    // scene.
    if (reads_t0(op)) check_scene_index("t0", params.t0, scene_count);
    if (reads_t1(op))
        check_scene_index("t1", last_scene_if_negative(params.t1, scene_count), scene_count);
    // An empty list is accepted for every op; a non-empty one must have exactly one value per
    // scene.
    if (!params.time_values.empty() &&
        params.time_values.size() != static_cast<size_t>(scene_count)) {
        throw std::runtime_error(
            "StackChain::temporal: " + std::to_string(params.time_values.size()) +
            " time values for a stack of " + std::to_string(scene_count) + " scenes");
    }
}

std::vector<float> trend_time_axis(const std::vector<float>& time_values, int32_t scene_count) {
    // Given values are returned unchanged; the count check belongs to check_temporal_params.
    if (!time_values.empty()) return time_values;
    // A negative scene count gives an empty axis rather than a bad vector size.
    std::vector<float> axis(static_cast<size_t>(std::max(scene_count, 0)));
    for (size_t k = 0; k < axis.size(); ++k) axis[k] = static_cast<float>(k);
    return axis;
}

float trend_denominator(const std::vector<float>& time_axis, int32_t scene_count) {
    float sx = 0.0f;
    float sxx = 0.0f;
    for (float x : time_axis) {
        sx += x;
        sxx += x * x;
    }
    const float sx_squared = sx * sx;
    // fma keeps n x Sxx in full precision before Sx squared is subtracted; for the default axis
    // 0..3 with n = 4, 4 x 14 - 36 = 20.
    const float d = std::fma(static_cast<float>(scene_count), sxx, -sx_squared);
    // A near-zero value, as for a single scene or identical times, falls back to 1.0 so the kernel
    // never divides by zero.
    return std::fabs(d) > 1e-10f ? d : 1.0f;
}

void prepare_temporal_buffers(int32_t scene_count, int32_t rows, int32_t width) {
    TemporalState& state = temporal_state;
    const TemporalKey key{scene_count, rows, width};
    // An unchanged key reuses every buffer, including the read-ahead buffers.
    if (state.valid && state.key == key) return;
    // Marked invalid before freeing, so an allocation failure below leaves a state that the next
    // call rebuilds.
    state.valid = false;
    state.release();

    const size_t pixels = static_cast<size_t>(rows) * static_cast<size_t>(width);
    GpuWorkerContext& c = state.context;
    init_worker_context(c, pixels * sizeof(float));
    // All scenes' chunks share one allocation of scene_count x pixels floats.
    c.stack_dev = gpu_malloc_n<float>(static_cast<size_t>(scene_count) * pixels);
    std::vector<float*> table(static_cast<size_t>(scene_count));
    // The device table points each scene at its slot in the stack buffer, pixels floats apart, and
    // is copied once per key.
    for (size_t i = 0; i < table.size(); ++i) table[i] = c.stack_dev + i * pixels;
    c.scene_table_dev = gpu_malloc_n<float*>(table.size());
    gpu_memcpy(c.scene_table_dev, table.data(), table.size() * sizeof(float*),
               GpuCopyKind::host_to_device);
    c.scene_count = scene_count;
    c.stack_pixels = pixels;
    for (int32_t i = 0; i < scene_count; ++i) {
        // One page-locked buffer of a full chunk per scene.
        state.read_ahead.push_back(gpu_host_alloc_n<float>(pixels, pinned_plain));
    }
    state.key = key;
    state.valid = true;
}

void run_engine_temporal(const ExecutionPlan& plan, int32_t chunk_rows) {
    const CPLErrorHandlerPusher quiet_gdal(CPLQuietErrorHandler); // the exceptions carry them
    const int32_t n = static_cast<int32_t>(plan.scene_files.size());
    if (n == 0) throw std::runtime_error("run_engine_temporal: empty scene list");
    // The size is taken from scene 0 as it is now, not from the plan, after check_first_scene has
    // compared the two.
    const RasterInfo first = load_raster_info(plan.scene_files[0]);
    check_first_scene(plan, first);
    check_temporal_params(plan.temporal, n);
    const int32_t w = first.width;
    const int32_t h = first.height;
    // A positive chunk_rows is used as is, capped at the height; otherwise the budgets decide.
    const int32_t rows = chunk_rows > 0 ? std::min(chunk_rows, h)
                                        : temporal_chunk_rows(n, w, h, first.block_height,
                                                              host_budget(), gpu_free_memory());
    // Buffers are made to fit before the scenes are opened, so their size follows the chosen rows.
    prepare_temporal_buffers(n, rows, w);
    const SceneReader scenes = open_scenes(plan.scene_files, w);

    const auto op = static_cast<TemporalOp>(plan.temporal.op);
    float denominator = plan.temporal.trend_denominator;
    DeviceBuffer<float> time_values_dev;
    if (op == TemporalOp::trend) {
        const std::vector<float> axis = trend_time_axis(plan.temporal.time_values, n);
        // A denominator of exactly 1.0 is recomputed here from the axis.
        if (denominator == 1.0f) denominator = trend_denominator(axis, n);
        // The time axis is uploaded for trend only; for other ops time_values_dev stays null.
        time_values_dev = make_device_buffer<float>(axis.size());
        gpu_memcpy(time_values_dev.get(), axis.data(), axis.size() * sizeof(float),
                   GpuCopyKind::host_to_device);
    }

    StripProgress quiet;
    const TemporalRun run{plan,
                          temporal_state.context,
                          temporal_state.read_ahead,
                          scenes,
                          w,
                          h,
                          rows,
                          n,
                          static_cast<int>(op),
                          plan.temporal.t0,
                          last_scene_if_negative(plan.temporal.t1, n),
                          time_values_dev.get(),
                          denominator,
                          quiet};
    // Primes read_ahead with chunk 0, which the first temporal_chunk uploads.
    scenes.read_all(0, std::min(rows, h), run.read_ahead);
    // Ceiling division: height 1000 with 300 rows gives 4 chunks.
    const int32_t chunks = (h + rows - 1) / rows;
    for (int32_t k = 0; k < chunks; ++k) temporal_chunk(run, k);
}

} // namespace tarnvale
