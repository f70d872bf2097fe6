#pragma once

// Small GeoTIFFs written by GDAL for the tests, in a fresh temporary directory per process.

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvale::test {

struct TestRasterSpec {
    int width = 64;
    int height = 48;
    int bands = 1;
    int data_type = 6;                // GDT_Float32
    std::vector<std::string> options; // GTiff creation options, NAME=VALUE
    bool georeferenced = true;
    std::string srs = "EPSG:32633";
    double geotransform[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
};

// Writes the raster with pixel value (band + 1) * 1000 + row * width + column, returns its path.
std::string write_test_raster(const std::string& name, const TestRasterSpec& spec);

std::string temp_dir();

// WKT of an EPSG reference system.
std::string wkt_of_epsg(int code);

// Message of the runtime error that `call` throws, or "" when it throws none.
template <class Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace tarnvale::test
