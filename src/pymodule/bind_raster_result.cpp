#include <algorithm>
#include <memory>

#include <pybind11/numpy.h>

#include "engine/raster_result.h"
#include "pymodule/bindings.h"

namespace py = pybind11;

namespace tarnvale {
namespace {

// The copy into a fresh array is bound by first touches of its pages; spread them.
void copy_pixels_parallel(const float* from, int64_t count, float* to) {
    constexpr int64_t chunk = 1 << 20;
#pragma omp parallel for schedule(static)
    for (int64_t begin = 0; begin < count; begin += chunk) {
        std::copy(from + begin, from + std::min(begin + chunk, count), to + begin);
    }
}

} // namespace

void bind_raster_result(py::module_& m) {
    py::class_<RasterResult, std::shared_ptr<RasterResult>>(m, "RasterResult")
        .def_readonly("width", &RasterResult::width)
        .def_readonly("height", &RasterResult::height)
        .def_readonly("proj", &RasterResult::proj)
        .def("data", [](const RasterResult& result) {
            // A fresh copy each call: the array is the caller's to change.
            py::array_t<float> array(
                {static_cast<py::ssize_t>(result.height), static_cast<py::ssize_t>(result.width)});
            copy_pixels_parallel(result.data.data(),
                                 static_cast<int64_t>(result.width) * result.height,
                                 array.mutable_data());
            return array;
        });
}

} // namespace tarnvale
