#include "neighbourhood_kernel_runs.h"

#include <algorithm>

#include "kernels/focal.h"
#include "kernels/gpu_runtime.h"
#include "kernels/terrain.h"

namespace tarnvale::test {
namespace {

struct Buffers {
    PinnedBuffer<float> in;
    DeviceBuffer<float> out;
    std::size_t out_count;
    StreamHandle stream = make_stream();

    Buffers(const Grid& grid, std::size_t count)
        : in(make_pinned_buffer<float>(std::max<std::size_t>(grid.values.size(), 1),
                                       pinned_mapped_write_combined)),
          out(make_device_buffer<float>(std::max<std::size_t>(count, 1))), out_count(count) {
        std::copy(grid.values.begin(), grid.values.end(), in.get());
        const std::vector<float> fill(out_count, unwritten);
        gpu_memcpy(out.get(), fill.data(), out_count * sizeof(float), GpuCopyKind::host_to_device);
    }
    const float* in_dev() const { return gpu_device_alias(in.get()); }
    std::vector<float> result() const {
        gpu_stream_synchronize(stream.get());
        std::vector<float> values(out_count);
        gpu_memcpy(values.data(), out.get(), out_count * sizeof(float),
                   GpuCopyKind::device_to_host);
        return values;
    }
};

std::size_t pixels(int width, int height) {
    return static_cast<std::size_t>(std::max(width, 0)) *
           static_cast<std::size_t>(std::max(height, 0));
}

} // namespace

std::string way_name(KernelWay way) {
    switch (way) {
        case KernelWay::launcher:
            return gpu_backend() == GpuBackendKind::cuda ? "device" : "host_loops";
    }
    return "unknown";
}

std::vector<KernelWay> kernel_ways() {
    return {KernelWay::launcher};
}

std::vector<float> run_focal(KernelWay /*way*/, const Grid& in, int out_width, int out_height,
                             int radius, int stat, int shape) {
    const Buffers b(in, pixels(out_width, out_height));
    launch_focal_kernel(b.in_dev(), b.out.get(), in.width, in.height, out_width, out_height, radius,
                        stat, shape, b.stream.get());
    return b.result();
}

std::vector<float> run_terrain(KernelWay /*way*/, const Grid& in, int out_width, int out_height,
                               const TerrainRun& r) {
    const std::size_t plane = pixels(out_width, out_height);
    const Buffers b(in, plane * static_cast<std::size_t>(r.planes));
    launch_terrain_kernel(b.in_dev(), b.out.get(), in.width, in.height, out_width, out_height,
                          r.metric_mask, r.cell_size_x, r.cell_size_y, r.sun_azimuth,
                          r.sun_altitude, r.zevenbergen, r.unit, plane, b.stream.get());
    return b.result();
}

} // namespace tarnvale::test
