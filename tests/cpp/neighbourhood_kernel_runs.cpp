/*
 * Runs the focal and terrain kernels either through their launchers on a GPU stream or as their
 * own device code on the emulated device, so tests can compare the ways on the same input. A
 * launcher run builds a Buffers, which puts the grid into mapped pinned memory and prefills device
 * output with `unwritten`. It passes the input alias and the output to the launcher, then
 * synchronises the stream and copies the output back. An emulated run prefills a host vector the
 * same way and launches with focal_geometry or terrain_geometry. For focal it picks a
 * radius-specialised tiled kernel when one exists.
 */
#include "neighbourhood_kernel_runs.h"

#include <algorithm>

#include "emulation/cuda_emulation.h"
#include "kernels/focal.h"
#include "kernels/focal_kernels.cuh"
#include "kernels/gpu_runtime.h"
#include "kernels/terrain.h"
#include "kernels/terrain_kernels.cuh"

namespace tarnvale::test {
namespace {

// Memory for one launcher run; each instance creates its own stream, so result() waits only for
// the work queued on that stream.
struct Buffers {
    PinnedBuffer<float> in;
    DeviceBuffer<float> out;
    std::size_t out_count;
    StreamHandle stream = make_stream();

    // Both allocations ask for at least one element, so an empty grid or an empty output still
    // gets a buffer, while out_count keeps the real count; a 0x0 output allocates one float and
    // copies zero bytes.
    Buffers(const Grid& grid, std::size_t count)
        : in(make_pinned_buffer<float>(std::max<std::size_t>(grid.values.size(), 1),
                                       pinned_mapped_write_combined)),
          out(make_device_buffer<float>(std::max<std::size_t>(count, 1))), out_count(count) {
        // The grid is written straight into pinned host memory; the kernel reads it through the
        // device alias from in_dev(), with no explicit upload.
        std::copy(grid.values.begin(), grid.values.end(), in.get());
        // Prefilling the output lets tests find pixels the kernel never wrote, since those still
        // hold `unwritten` after the copy back.
        const std::vector<float> fill(out_count, unwritten);
        gpu_memcpy(out.get(), fill.data(), out_count * sizeof(float), GpuCopyKind::host_to_device);
    }
    const float* in_dev() const { return gpu_device_alias(in.get()); }
    std::vector<float> result() const {
        // The launch is asynchronous on this stream, so the copy must wait until the kernel's
        // writes have finished.
        gpu_stream_synchronize(stream.get());
        std::vector<float> values(out_count);
        gpu_memcpy(values.data(), out.get(), out_count * sizeof(float),
                   GpuCopyKind::device_to_host);
        return values;
    }
};

// Negative sizes count as zero, so a negative width gives an empty output instead of wrapping to a
// huge size_t.
std::size_t pixels(int width, int height) {
    return static_cast<std::size_t>(std::max(width, 0)) *
           static_cast<std::size_t>(std::max(height, 0));
}

// Fixes the radius at compile time for the tiled kernel with the focal block sizes, so the switch
// below can choose one instantiation per supported radius.
template <int R>
void emulate_tiled(const LaunchGeometry& g, const Grid& in, float* out, int out_width,
                   int out_height, int stat, int shape) {
    emu::launch(g, kernel_focal<R, focal_block_width, focal_block_height>, in.values.data(), out,
                in.width, in.height, out_width, out_height, stat, shape);
}

std::vector<float> emulate_focal(const Grid& in, int out_width, int out_height, int radius,
                                 int stat, int shape) {
    std::vector<float> out(pixels(out_width, out_height), unwritten);
    const LaunchGeometry g = focal_geometry(out_width, out_height, radius);
    const auto tiled = [&](auto emulate) {
        emulate(g, in, out.data(), out_width, out_height, stat, shape);
    };
    // Only radii 1, 2, 3, 5, 7, 10 and 15 have tiled instantiations here; any other value goes to
    // the generic kernel, which takes the radius at run time.
    switch (radius) {
        case 1: tiled(emulate_tiled<1>); break;
        case 2: tiled(emulate_tiled<2>); break;
        case 3: tiled(emulate_tiled<3>); break;
        case 5: tiled(emulate_tiled<5>); break;
        case 7: tiled(emulate_tiled<7>); break;
        case 10: tiled(emulate_tiled<10>); break;
        case 15: tiled(emulate_tiled<15>); break;
        default:
            emu::launch(g, kernel_focal_generic, in.values.data(), out.data(), in.width, in.height,
                        out_width, out_height, radius, stat, shape);
    }
    return out;
}

std::vector<float> emulate_terrain(const Grid& in, int out_width, int out_height,
                                   const TerrainRun& r) {
    const std::size_t plane = pixels(out_width, out_height);
    // Holds r.planes planes of out_width x out_height, the same size run_terrain allocates; a 4x3
    // output with 9 planes gives 108 floats.
    std::vector<float> out(plane * static_cast<std::size_t>(r.planes), unwritten);
    const LaunchGeometry g = terrain_geometry(out_width, out_height);
    // The last argument is the plane size, which the kernel gets as the distance between output
    // planes.
    emu::launch(g, kernel_terrain, in.values.data(), out.data(), in.width, in.height, out_width,
                out_height, r.s.metric_mask, r.s.cell_size_x, r.s.cell_size_y, r.s.sun_azimuth,
                r.s.sun_altitude, r.s.zevenbergen, r.s.unit, static_cast<unsigned long>(plane));
    return out;
}

} // namespace

std::vector<float> run_focal(KernelWay way, const Grid& in, int out_width, int out_height,
                             int radius, int stat, int shape) {
    if (way == KernelWay::emulated_device)
        return emulate_focal(in, out_width, out_height, radius, stat, shape);
    // The buffers live until this function returns, after result() has copied the output back.
    const Buffers b(in, pixels(out_width, out_height));
    launch_focal_kernel(b.in_dev(), b.out.get(), in.width, in.height, out_width, out_height, radius,
                        stat, shape, b.stream.get());
    return b.result();
}

std::vector<float> run_terrain(KernelWay way, const Grid& in, int out_width, int out_height,
                               const TerrainRun& r) {
    if (way == KernelWay::emulated_device) return emulate_terrain(in, out_width, out_height, r);
    const std::size_t plane = pixels(out_width, out_height);
    // Allocates every plane, even the ones that metric_mask leaves unwritten, so both ways return
    // vectors of the same length.
    const Buffers b(in, plane * static_cast<std::size_t>(r.planes));
    launch_terrain_kernel(b.in_dev(), b.out.get(), in.width, in.height, out_width, out_height,
                          r.s.metric_mask, r.s.cell_size_x, r.s.cell_size_y, r.s.sun_azimuth,
                          r.s.sun_altitude, r.s.zevenbergen, r.s.unit, plane, b.stream.get());
    return b.result();
}

} // namespace tarnvale::test
