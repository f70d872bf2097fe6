/*
 * Reads each block's file offset and byte count from a GeoTIFF through GDAL's "TIFF" metadata
 * domain, so the remote reader can fetch blocks by byte range. It also takes the byte order from
 * the file's first two bytes. Results go into the RasterInfo as tile or strip lists. For other
 * formats, or for samples that are not whole bytes, the lists stay empty.
 */
#include "remote/tiff_layout.h"

#include <cstdlib>
#include <vector>

#include <cpl_vsi.h>

namespace tarnvale {
namespace {

// "II" or "MM" at the start of the file; absent means little-endian.
bool file_is_big_endian(const std::string& gdal_path) {
    // Opened through GDAL's virtual file layer, so a /vsis3/ path works too; a file that does not
    // open reads as little-endian.
    VSILFILE* file = VSIFOpenL(gdal_path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[2] = {0, 0};
    const size_t got = VSIFReadL(magic, 1, 2, file);
    VSIFCloseL(file);
    return got == 2 && magic[0] == 'M' && magic[1] == 'M';
}

// A block GDAL does not list (a sparse file) gets offset and size 0: nothing is fetched for it.
uint64_t block_item(GDALRasterBand& band, const char* item, int x, int y) {
    // Items are named by column then row, e.g. "BLOCK_OFFSET_3_1" for column 3, row 1.
    const std::string name = std::string(item) + "_" + std::to_string(x) + "_" + std::to_string(y);
    const char* value = band.GetMetadataItem(name.c_str(), "TIFF");
    // Parsed as base 10; text that does not parse also gives 0.
    return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
}

} // namespace

std::string gdal_path_of(const std::string& path) {
    return path.rfind("s3://", 0) == 0 ? "/vsis3/" + path.substr(5) : path;
}

void fill_tiff_layout(GDALDataset& dataset, const std::string& gdal_path, RasterInfo& info) {
    GDALDriver* driver = dataset.GetDriver();
    // Returning here leaves the lists empty, which prepare_remote_source refuses. NBITS set means
    // the samples are not whole bytes.
    if (driver == nullptr || std::string(driver->GetDescription()) != "GTiff" ||
        dataset.GetMetadataItem("NBITS", "IMAGE_STRUCTURE") != nullptr) {
        return;
    }
    const int across = (info.width + info.block_width - 1) / info.block_width;
    const int down = (info.height + info.block_height - 1) / info.block_height;
    const bool chunky = info.interleave == "PIXEL";
    // Separate planes read each band's blocks in turn, giving the plane-first order
    // window_requests indexes by. Pixel-interleaved files take band 1's blocks, which hold every
    // band.
    const int planes = chunky ? 1 : info.band_count;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> counts;
    offsets.reserve(static_cast<size_t>(planes) * across * down);
    counts.reserve(offsets.capacity());
    for (int plane = 0; plane < planes; ++plane) {
        GDALRasterBand* band = dataset.GetRasterBand(plane + 1);
        for (int y = 0; y < down; ++y) {
            for (int x = 0; x < across; ++x) {
                offsets.push_back(block_item(*band, "BLOCK_OFFSET", x, y));
                counts.push_back(block_item(*band, "BLOCK_SIZE", x, y));
            }
        }
    }
    info.big_endian = file_is_big_endian(gdal_path);
    if (info.tiled) {
        info.tile_offsets = std::move(offsets);
        info.tile_byte_counts = std::move(counts);
    } else {
        info.strip_offsets = std::move(offsets);
        info.strip_byte_counts = std::move(counts);
    }
}

} // namespace tarnvale
