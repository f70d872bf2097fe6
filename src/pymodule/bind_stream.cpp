#include <memory>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>

#include "chain/chain.h"
#include "engine/chunk_queue.h"
#include "engine/streaming.h"
#include "pymodule/bindings.h"

namespace py = pybind11;

namespace tarnvale {
namespace {

void free_chunk_buffer(void* buffer) {
    delete static_cast<std::vector<float>*>(buffer);
}

// The array takes over the chunk's pixels: the capsule that owns them is the array's base,
// so they live exactly as long as the array and its views.
py::array chunk_array(std::vector<float>&& pixels, int32_t width, int32_t height) {
    auto owner = std::make_unique<std::vector<float>>(std::move(pixels));
    float* data = owner->data();
    py::capsule base(owner.get(), &free_chunk_buffer);
    owner.release(); // the capsule frees it from here on
    return py::array_t<float>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)},
                              data, base);
}

// Waits with the interpreter lock held: the producer never needs it.
py::object next_chunk_dict(ChunkQueue& queue) {
    std::optional<Chunk> chunk = next_chunk(queue);
    if (!chunk) {
        return py::none();
    }
    py::dict result;
    result["y_offset"] = chunk->y_offset;
    result["width"] = chunk->width;
    result["height"] = chunk->height;
    result["data"] = chunk_array(std::move(chunk->data), chunk->width, chunk->height);
    return result;
}

} // namespace

void bind_stream(py::module_& m) {
    py::class_<ChunkQueue, std::shared_ptr<ChunkQueue>>(m, "ChunkQueue")
        .def("next", &next_chunk_dict,
             "Return the next chunk dict {y_offset, width, height, data} or None at EOF.");
    auto chain = py::reinterpret_borrow<py::class_<Chain, std::shared_ptr<Chain>>>(m.attr("Chain"));
    chain.def("iter_begin", &Chain::iter_begin, py::arg("buf_chunks") = 4);
    // Streams still producing when the interpreter exits are ended first.
    py::module_::import("atexit").attr("register")(py::cpp_function(&end_streams));
}

} // namespace tarnvale
