/*
 * Registers open_stack and the StackChain class, whose algebra, reproject and temporal methods map
 * onto StackChain's own with keyword names and defaults.
 */
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "chain/chain.h"
#include "pymodule/bindings.h"
#include "stacks/open_stack.h"

namespace py = pybind11;

namespace tarnvale {

void bind_open_stack(py::module_& m) {
    m.def("open_stack", &open_stack, py::arg("files"),
          "Open multiple co-registered GeoTIFFs as a StackChain.");
}

void bind_stack_chain(py::module_& m) {
    // StackChain is held by shared_ptr, the holder that open_stack's result must match. Unlike
    // Chain.reproject, this reproject takes no te_ extent arguments.
    py::class_<StackChain, std::shared_ptr<StackChain>>(m, "StackChain")
        .def("algebra", &StackChain::algebra, py::arg("expression"))
        .def("reproject", &StackChain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0,
             py::arg("res_y") = 0.0, py::arg("resampling") = "bilinear",
             py::arg("nodata") = -9999.0)
        .def("temporal", &StackChain::temporal, py::arg("op"), py::arg("t0") = 0,
             py::arg("t1") = -1, py::arg("baseline") = "mean",
             py::arg("time_values") = std::vector<float>{},
             "Reduce the scene stack to a single output via a temporal operation.\n"
             "op: diff, ratio, anomaly_mean, trend, mean, std, min, max");
}

} // namespace tarnvale
