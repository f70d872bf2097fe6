#pragma once

#include <array>

#include "chain/gdal_handles.h"
#include "chain/raster_info.h"

namespace tarnvale {

// What a reprojection worker needs to map target pixel positions to source pixel positions.
// Each worker holds its own: a coordinate transformation is not shared between threads.
struct WarpTransform {
    CoordinateTransformationPtr target_to_source;
    std::array<double, 6> source_inverse_geotransform{};
    std::array<double, 6> target_geotransform{};
};

// Throws "Cannot create coordinate transformation for warp." when the target's reference
// system cannot be transformed into the source's, and an error naming the geotransform when
// the source's cannot be inverted.
WarpTransform make_warp_transform(const RasterInfo& source, const RasterInfo& target);

// Maps `count` target pixel positions (x[i], y[i]) in place to source pixel positions in one
// transformation call. A point that does not transform, or transforms to a non-finite value,
// gets NaN in both coordinates; returns how many points did transform.
int map_target_to_source(const WarpTransform& transform, double* x, double* y, int count);

} // namespace tarnvale
