/*
 * Runs the warp kernel launcher once for a WarpLaunch. Each band is copied into an array behind a
 * texture object, and the textures' ids form a table in device memory. The lattices and an output
 * buffer filled with warp_untouched also go to device memory, and the whole output is read back
 * after the stream synchronizes.
 */
#include "warp_test_runs.h"

#include "kernels/warp.h"

namespace tarnvale::test {
namespace {

template <class T>
DeviceBuffer<T> device_copy(const std::vector<T>& values) {
    // Allocates at least one element, so an empty vector still gives a buffer; the copy then moves
    // zero bytes.
    DeviceBuffer<T> buffer = make_device_buffer<T>(values.size() > 0 ? values.size() : 1);
    gpu_memcpy(buffer.get(), values.data(), values.size() * sizeof(T), GpuCopyKind::host_to_device);
    return buffer;
}

} // namespace

std::vector<float> run_warp_launcher(const WarpLaunch& launch) {
    const StreamHandle stream = make_stream();
    std::vector<ArrayHandle> arrays;
    std::vector<TextureHandle> textures;
    std::vector<GpuTexture> table;
    const std::size_t pitch = static_cast<std::size_t>(launch.src_width) * sizeof(float);
    for (const std::vector<float>& band : launch.bands) {
        arrays.push_back(make_array(launch.src_width, launch.src_height));
        gpu_memcpy_to_array_async(arrays.back().get(), band.data(), pitch, pitch, launch.src_height,
                                  stream.get());
        textures.push_back(make_texture(arrays.back().get(), launch.filter));
        table.push_back(textures.back().get().id);
    }
    // A plane_stride of 0 packs the planes back to back: with dst 5 x 3, each plane holds 15
    // floats.
    const unsigned long stride =
        launch.plane_stride != 0 ? launch.plane_stride
                                 : static_cast<unsigned long>(launch.dst_width) * launch.dst_height;
    const std::size_t out_floats = launch.bands.size() * stride;
    const DeviceBuffer<GpuTexture> table_dev = device_copy(table);
    const DeviceBuffer<float> grid_x = device_copy(launch.grid_x);
    const DeviceBuffer<float> grid_y = device_copy(launch.grid_y);
    const DeviceBuffer<float> out = device_copy(std::vector<float>(out_floats, warp_untouched));

    // A band_count of -1 passes every band. Any other count is passed as it stands, while the
    // output still holds bands.size() planes.
    launch_warp_kernel(grid_x.get(), grid_y.get(), table_dev.get(), out.get(), launch.src_width,
                       launch.src_height, launch.dst_width, launch.dst_height,
                       launch.band_count < 0 ? static_cast<int>(launch.bands.size())
                                             : launch.band_count,
                       launch.nodata, stride, stream.get());
    // Waits for the async band copies and the launch on this stream before the output is read
    // back.
    gpu_stream_synchronize(stream.get());
    std::vector<float> result(out_floats);
    gpu_memcpy(result.data(), out.get(), out_floats * sizeof(float), GpuCopyKind::device_to_host);
    return result;
}

} // namespace tarnvale::test
