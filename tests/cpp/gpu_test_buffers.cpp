/*
 * Stages inputs for the algebra and mask launchers and reads their results back. Bands, rows and
 * output go into mapped pinned buffers that the launchers reach through gpu_device_alias, while
 * the band table and program are copied to device buffers. Each run makes its own stream, launches
 * on it and synchronises that stream before reading the pinned output, so every buffer lives until
 * after the synchronise.
 */
#include "gpu_test_buffers.h"

#include <algorithm>
#include <cstring>

#include "kernels/algebra_mask.h"
#include "kernels/gpu_runtime.h"

namespace tarnvale::test {
namespace {

// Capacity is raised to at least 1 so an empty vector still gets a buffer to alias; values must
// fit in capacity, and floats past values.size() are not written here.
template <class T>
PinnedBuffer<T> mapped_copy(const std::vector<T>& values, std::size_t capacity) {
    PinnedBuffer<T> buffer =
        make_pinned_buffer<T>(std::max<std::size_t>(capacity, 1), pinned_mapped);
    std::copy(values.begin(), values.end(), buffer.get());
    return buffer;
}

template <class T>
DeviceBuffer<T> device_copy(const std::vector<T>& values) {
    // An empty vector gives a null buffer rather than a zero-size allocation, so the launcher gets
    // a null table or program pointer.
    if (values.empty()) return nullptr;
    DeviceBuffer<T> buffer = make_device_buffer<T>(values.size());
    gpu_memcpy(buffer.get(), values.data(), values.size() * sizeof(T), GpuCopyKind::host_to_device);
    return buffer;
}

} // namespace

std::vector<float> packed_bands(const std::vector<std::vector<float>>& bands,
                                std::size_t band_stride) {
    // Floats between one band's end and the next band's start stay zero: two bands of 3 with
    // stride 4 give a,a,a,0,b,b,b,0. Each band must hold at most band_stride values.
    std::vector<float> packed(bands.size() * band_stride);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        std::copy(bands[i].begin(), bands[i].end(), packed.begin() + i * band_stride);
    }
    return packed;
}

std::vector<float> run_algebra(const std::vector<Instruction>& program,
                               const std::vector<std::vector<float>>& bands,
                               unsigned long pixel_count, std::size_t capacity,
                               std::size_t band_stride) {
    std::vector<PinnedBuffer<float>> band_buffers;
    std::vector<const float*> band_table;
    if (band_stride > 0) {
        const std::vector<float> packed = packed_bands(bands, band_stride);
        band_buffers.push_back(mapped_copy(packed, packed.size()));
        for (std::size_t i = 0; i < bands.size(); ++i) {
            // Each table entry is the alias of band i's start inside the one packed buffer, so the
            // launcher sees the stride only through these pointers.
            band_table.push_back(gpu_device_alias(band_buffers.back().get() + i * band_stride));
        }
    } else {
        for (const std::vector<float>& band : bands) {
            band_buffers.push_back(mapped_copy(band, band.size()));
            band_table.push_back(gpu_device_alias(band_buffers.back().get()));
        }
    }
    const DeviceBuffer<const float*> table_dev = device_copy(band_table);
    const DeviceBuffer<Instruction> program_dev = device_copy(program);
    // Filling with untouched lets a test tell which floats past pixel_count the launch wrote.
    const PinnedBuffer<float> out = mapped_copy(std::vector<float>(capacity, untouched), capacity);
    const StreamHandle stream = make_stream();

    launch_raster_algebra(program_dev.get(), static_cast<int>(program.size()), table_dev.get(),
                          gpu_device_alias(out.get()), pixel_count, stream.get());
    // The kernel writes the mapped output on the stream, so the copy below is only complete after
    // this synchronise.
    gpu_stream_synchronize(stream.get());
    return std::vector<float>(out.get(), out.get() + capacity);
}

std::vector<float> run_mask(std::vector<float> data, unsigned long pixel_count, int width,
                            const std::vector<GpuSpanRow>& rows) {
    const PinnedBuffer<float> buffer = mapped_copy(data, data.size());
    const PinnedBuffer<GpuSpanRow> row_buffer = mapped_copy(rows, rows.size());
    const StreamHandle stream = make_stream();

    launch_apply_mask(gpu_device_alias(buffer.get()), pixel_count, width,
                      rows.empty() ? nullptr : gpu_device_alias(row_buffer.get()), stream.get());
    gpu_stream_synchronize(stream.get());
    // The launcher masked the pinned copy in place; copying it into the by-value data leaves the
    // caller's vector unchanged.
    std::copy(buffer.get(), buffer.get() + data.size(), data.begin());
    return data;
}

} // namespace tarnvale::test
