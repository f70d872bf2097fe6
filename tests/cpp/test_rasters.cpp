/*
 * Helpers that write small GeoTIFFs for the tests. temp_dir creates one directory per process on
 * its first call, and every file goes there. write_test_raster creates the file with the GTiff
 * driver and the spec's creation options. When georeferenced, it sets the geotransform and
 * reference system, then fills each band with a value that encodes band and pixel index.
 * wkt_of_epsg exports an EPSG system as WKT.
 */
#include "test_rasters.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <unistd.h>

namespace tarnvale::test {

// The static is initialised once, on first use, and mkdtemp replaces the XXXXXX in place, so every
// later call returns the same directory.
std::string temp_dir() {
    static const std::string dir = [] {
        std::string pattern = "/tmp/tarnvale-cpp-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }();
    return dir;
}

std::string wkt_of_epsg(int code) {
    OGRSpatialReference srs;
    srs.importFromEPSG(code);
    char* raw = nullptr;
    // exportToWkt allocates the text; it is copied, or replaced by an empty string when null,
    // before CPLFree releases it.
    srs.exportToWkt(&raw);
    const std::string wkt = raw != nullptr ? raw : "";
    CPLFree(raw);
    return wkt;
}

std::string write_test_raster(const std::string& name, const TestRasterSpec& spec) {
    // Registers GDAL's drivers so the GTiff lookup below can find one.
    GDALAllRegister();
    const std::string path = temp_dir() + "/" + name;
    CPLStringList options;
    for (const std::string& option : spec.options) {
        options.AddString(option.c_str());
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // Creation options such as TILED, BLOCKYSIZE, COMPRESS or INTERLEAVE pass through unchanged to
    // the driver.
    GDALDatasetUniquePtr dataset(driver->Create(path.c_str(), spec.width, spec.height, spec.bands,
                                                static_cast<GDALDataType>(spec.data_type),
                                                options.List()));
    if (!dataset) {
        throw std::runtime_error("cannot write test raster " + path);
    }
    if (spec.georeferenced) {
        double gt[6];
        std::copy(spec.geotransform, spec.geotransform + 6, gt);
        dataset->SetGeoTransform(gt);
        OGRSpatialReference srs;
        // The srs text is parsed by SetFromUserInput, so forms like the default EPSG:32633 are
        // accepted.
        srs.SetFromUserInput(spec.srs.c_str());
        dataset->SetSpatialRef(&srs);
    }
    // Pixels are always supplied as Float32 and GDAL converts them to the band's type on write.
    std::vector<float> pixels(static_cast<size_t>(spec.width) * spec.height);
    for (int b = 0; b < spec.bands; ++b) {
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Index i is row * width + column, so in the default 64-wide raster band 2, row 1,
            // column 3 holds 2000 + 67 = 2067.
            pixels[i] = static_cast<float>((b + 1) * 1000 + static_cast<int>(i));
        }
        if (dataset->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, spec.width, spec.height,
                                                    pixels.data(), spec.width, spec.height,
                                                    GDT_Float32, 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("cannot write pixels of " + path);
        }
    }
    // The dataset closes as it goes out of scope here, flushing the file before the caller opens
    // it.
    return path;
}

} // namespace tarnvale::test
