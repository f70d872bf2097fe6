/*
 * Adds zonal_stats to the Chain class and registers ZoneResult, whose seven fields are read-only
 * attributes and can also be read all at once as a dict through to_dict.
 */
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "pymodule/bindings.h"
#include "zonal/zone_result.h"

namespace py = pybind11;

namespace tarnvale {
namespace {

// The keys equal the attribute names, so the dict and the object read the same way.
py::dict zone_result_to_dict(const ZoneResult& r) {
    py::dict d;
    d["zone_id"] = r.zone_id;
    d["mean"] = r.mean;
    d["min"] = r.min;
    d["max"] = r.max;
    d["std_dev"] = r.std_dev;
    d["count"] = r.count;
    d["sum"] = r.sum;
    return d;
}

} // namespace

// The docstring speaks of dicts; each returned ZoneResult gives its dict through to_dict().
void bind_chain_zonal_stats(py::class_<Chain, std::shared_ptr<Chain>>& chain) {
    // stats defaults to an empty list and band to 1.
    chain.def("zonal_stats", &Chain::zonal_stats, py::arg("geojson"),
              py::arg("stats") = std::vector<std::string>{}, py::arg("band") = 1,
              py::arg("verbose") = false,
              "Compute zonal statistics. Returns list of dicts with zone stats.");
}

void bind_zone_result(py::module_& m) {
    // No constructor is bound, so Python receives ZoneResult objects but cannot create them.
    py::class_<ZoneResult>(m, "ZoneResult")
        .def_readonly("zone_id", &ZoneResult::zone_id)
        .def_readonly("mean", &ZoneResult::mean)
        .def_readonly("min", &ZoneResult::min)
        .def_readonly("max", &ZoneResult::max)
        .def_readonly("std_dev", &ZoneResult::std_dev)
        .def_readonly("count", &ZoneResult::count)
        .def_readonly("sum", &ZoneResult::sum)
        .def("to_dict", &zone_result_to_dict);
}

} // namespace tarnvale
