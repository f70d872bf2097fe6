/*
 * Initialises GDAL's drivers and the host budget, then binds each area; bind_stream comes last
 * because it looks up the already registered Chain class.
 */
#include <pybind11/pybind11.h>

#include <gdal.h>

#include "engine/budgets.h"
#include "pymodule/bindings.h"

PYBIND11_MODULE(tarnvale, m) {
    GDALAllRegister();
    tarnvale::init_host_budget();
    tarnvale::bind_open(m);
    tarnvale::bind_open_stack(m);
    tarnvale::bind_chain(m);
    tarnvale::bind_stack_chain(m);
    tarnvale::bind_raster_result(m);
    tarnvale::bind_zone_result(m);
    tarnvale::bind_stream(m);
}
