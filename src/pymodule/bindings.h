#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "chain/chain.h"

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

// Zonal statistics: the Chain method and the ZoneResult class.
void bind_chain_zonal_stats(pybind11::class_<Chain, std::shared_ptr<Chain>>& chain);
void bind_zone_result(pybind11::module_& m);

} // namespace tarnvale
