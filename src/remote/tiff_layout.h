#pragma once

#include <string>

#include <gdal_priv.h>

#include "chain/raster_info.h"

namespace tarnvale {

// The path GDAL opens for a source: "s3://bucket/key" as "/vsis3/bucket/key", any other path
// unchanged.
std::string gdal_path_of(const std::string& path);

// Fills the tile or strip offset and byte-count lists of `info` (already described from
// `dataset`) from the first image of a GeoTIFF, in the order of its offset tags, and records its
// byte order. Leaves the lists empty for anything the remote reader cannot decode: another
// format, or samples that are not whole bytes.
void fill_tiff_layout(GDALDataset& dataset, const std::string& gdal_path, RasterInfo& info);

} // namespace tarnvale
