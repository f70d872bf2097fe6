#pragma once

#include <pybind11/pybind11.h>

namespace tarnvale {

// Each area registers its part of the module; the module body calls them in the order the
// surface is registered.
void bind_open(pybind11::module_& m);
void bind_chain(pybind11::module_& m);
void bind_raster_result(pybind11::module_& m);
// open_stack, and StackChain with its methods.
void bind_open_stack(pybind11::module_& m);
void bind_stack_chain(pybind11::module_& m);
// Chain.iter_begin and ChunkQueue.
void bind_stream(pybind11::module_& m);

} // namespace tarnvale
