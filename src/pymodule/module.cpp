#include <pybind11/pybind11.h>

#include <gdal.h>

#include "engine/budgets.h"

namespace py = pybind11;

PYBIND11_MODULE(tarnvale, m, py::multiple_interpreters::not_supported()) {
    GDALAllRegister();
    tarnvale::init_host_budget();
    (void)m;
}
