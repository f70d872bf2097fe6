/*
 * Exposes RasterResult to Python with read-only size and projection fields, and a data method that
 * copies the pixels into a new height by width float array.
 */
#include <algorithm>
#include <memory>

#include <pybind11/numpy.h>

#include "engine/raster_result.h"
#include "pymodule/bindings.h"

namespace py = pybind11;

namespace tarnvale {

void bind_raster_result(py::module_& m) {
    py::class_<RasterResult, std::shared_ptr<RasterResult>>(m, "RasterResult")
        .def_readonly("width", &RasterResult::width)
        .def_readonly("height", &RasterResult::height)
        .def_readonly("proj", &RasterResult::proj)
        .def("data", [](const RasterResult& result) {
            // A fresh copy each call: the array is the caller's to change.
            py::array_t<float> array(
                {static_cast<py::ssize_t>(result.height), static_cast<py::ssize_t>(result.width)});
            const float* from = result.data.data();
            float* to = array.mutable_data();
            // The pixel count is formed in 64 bits, so 50000 by 50000 gives 2.5e9 rather than
            // overflowing an int; each chunk copies only its own [begin, end) slice.
            for_pixel_chunks(static_cast<int64_t>(result.width) * result.height,
                             [from, to](int64_t begin, int64_t end) {
                                 std::copy(from + begin, from + end, to + begin);
                             });
            return array;
        });
}

} // namespace tarnvale
