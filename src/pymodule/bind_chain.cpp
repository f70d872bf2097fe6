/*
 * Registers the Python entry points for single-raster chains. A module-level open wraps a path in
 * a shared Chain, and the Chain class maps each method onto Chain's own, with keyword names and
 * defaults. get_info is served by a local helper that turns the chain's output grid into a plain
 * dict. The zonal statistics method is added onto the same class object from its own binding file.
 */
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "chain/chain.h"
#include "chain/output_grid.h"
#include "engine/raster_result.h"
#include "pymodule/bindings.h"

namespace py = pybind11;

namespace tarnvale {
namespace {

py::dict make_info_dict(const Chain& chain) {
    const RasterInfo grid = output_grid(chain);
    // The geotransform is copied into a Python list element by element, whatever its length.
    py::list geotransform;
    for (double value : grid.geotransform) {
        geotransform.append(value);
    }
    py::dict info;
    info["width"] = grid.width;
    info["height"] = grid.height;
    info["geotransform"] = geotransform;
    info["crs"] = py::str(grid.crs);
    return info;
}

} // namespace

void bind_open(py::module_& m) {
    // A shared_ptr is returned so that the new Chain matches the holder type the Chain class is
    // registered with.
    m.def(
        "open", [](const std::string& path) { return std::make_shared<Chain>(path); },
        py::arg("path"), "Open a GeoTIFF and return a lazy Chain.");
}

void bind_chain(py::module_& m) {
    py::class_<Chain, std::shared_ptr<Chain>> chain(m, "Chain");
    chain.def("algebra", &Chain::algebra, py::arg("expression"))
        .def("clip", &Chain::clip, py::arg("geojson"))
        .def("get_info", &make_info_dict)
        .def("reproject", &Chain::reproject, py::arg("target_crs"), py::arg("res_x") = 0.0,
             py::arg("res_y") = 0.0, py::arg("resampling") = "bilinear",
             py::arg("nodata") = -9999.0, py::arg("te_xmin") = 0.0, py::arg("te_ymin") = 0.0,
             py::arg("te_xmax") = 0.0, py::arg("te_ymax") = 0.0)
        .def("focal", &Chain::focal, py::arg("stat") = "mean", py::arg("radius") = 1,
             py::arg("shape") = "square", py::arg("clamp_border") = true,
             "Focal (neighborhood) statistics. stat: mean/sum/min/max/std/variance/median/range.")
        .def("terrain", &Chain::terrain, py::arg("metrics") = std::vector<std::string>{},
             py::arg("unit") = "degrees", py::arg("sun_azimuth") = 315.0,
             py::arg("sun_altitude") = 45.0, py::arg("method") = "horn",
             "Terrain analysis. metrics: "
             "slope/aspect/hillshade/tri/tpi/roughness/prof_curv/plan_curv.")
        .def("texture", &Chain::texture, py::arg("features") = std::vector<std::string>{},
             py::arg("window") = 11, py::arg("levels") = 32, py::arg("direction_mode") = "average",
             py::arg("log_scale") = false, py::arg("val_min") = 0.0f, py::arg("val_max") = 0.0f,
             "GLCM texture features. Returns 18-band raster with Haralick features.");
    // Zonal statistics are registered on this same class_ object, so Chain must already be
    // declared here; the method itself comes from bind_zonal.
    bind_chain_zonal_stats(chain);
    // Python's save_s3 calls Chain::write_s3.
    chain.def("save_local", &Chain::save_local, py::arg("path"), py::arg("verbose") = false)
        .def("save_s3", &Chain::write_s3, py::arg("s3_path"), py::arg("verbose") = false)
        .def("to_memory", &Chain::to_memory, py::arg("verbose") = false);
}

} // namespace tarnvale
