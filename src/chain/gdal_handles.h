#pragma once

// Owning handles for the GDAL/OGR objects that the system holds in a scope.

#include <memory>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

namespace tarnvale {

struct CoordinateTransformationDeleter {
    void operator()(OGRCoordinateTransformation* ct) const {
        OGRCoordinateTransformation::DestroyCT(ct);
    }
};
using CoordinateTransformationPtr =
    std::unique_ptr<OGRCoordinateTransformation, CoordinateTransformationDeleter>;

struct GeometryDeleter {
    void operator()(OGRGeometry* geometry) const { OGRGeometryFactory::destroyGeometry(geometry); }
};
using GeometryPtr = std::unique_ptr<OGRGeometry, GeometryDeleter>;

struct VsiFreeDeleter {
    void operator()(void* p) const { VSIFree(p); }
};
using VsiString = std::unique_ptr<char, VsiFreeDeleter>;

// Keeps GDAL's own error output quiet inside a scope where the system raises its own error.
using QuietGdalErrors = CPLErrorHandlerPusher;

} // namespace tarnvale
